#include "desktop-core/catalog/catalog_validation.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/hex.h"
#include "desktop-core/paths/path_rules.h"

namespace sc {
namespace {

constexpr std::size_t kDigestHexChars = 64;
constexpr std::size_t kIdHexChars = 32;

// A part id as the two halves of its 16 bytes, which sort and compare faster
// than its text (which is canonical, so equal ids have equal values).
using PartIdValue = std::array<std::uint64_t, 2>;

PartIdValue part_id_value(std::string_view hex) {
  PartIdValue value{};
  for (std::size_t i = 0; i < kIdHexChars; ++i) {
    const char c = hex[i];
    const auto digit = static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    value[i / 16] = value[i / 16] << 4 | digit;
  }
  return value;
}

// The checks one entry passes on its own; its part ids join `part_ids`
// (checked for repeats once all are collected). Gives the entry's path key.
Result<std::string> check_entry(const Entry& entry, std::vector<PartIdValue>& part_ids) {
  auto key = sanitize_path_component(entry.path);
  if (!key) return std::unexpected(ErrorCode::Trust);
  if (entry.size > kMaxFileBytes) return std::unexpected(ErrorCode::Trust);
  if (!is_canonical_hex(entry.sha256, kDigestHexChars)) return std::unexpected(ErrorCode::Trust);
  if (!is_canonical_hex(entry.signer, kDigestHexChars)) return std::unexpected(ErrorCode::Trust);
  if (entry.parts.size() != part_count(entry.size)) return std::unexpected(ErrorCode::Trust);
  for (std::size_t i = 0; i < entry.parts.size(); ++i) {
    const Part& part = entry.parts[i];
    if (!is_canonical_hex(part.id, kIdHexChars)) return std::unexpected(ErrorCode::Trust);
    if (part.size != part_size(entry.size, i)) return std::unexpected(ErrorCode::Trust);
    part_ids.push_back(part_id_value(part.id));
  }
  return key;
}

// Sorts (unless already sorted, as a catalogue's files usually are) and
// looks for two equal neighbours.
template <typename T>
bool has_repeat(std::vector<T>& values) {
  if (!std::is_sorted(values.begin(), values.end())) std::sort(values.begin(), values.end());
  return std::adjacent_find(values.begin(), values.end()) != values.end();
}

std::string_view folder_of(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : key.substr(0, slash);
}

}  // namespace

// Every failure is Trust, so the checks may run in any order: the repeats
// of part ids and path keys are found by sorting once all are collected.
Result<std::vector<std::string>> validate_catalog_keys(const Catalog& catalog, std::uint64_t expected_version) {
  if (catalog.format != kCatalogFormat || catalog.version != expected_version) {
    return std::unexpected(ErrorCode::Trust);
  }
  if (catalog.files.size() > kMaxCatalogEntries || catalog.trash.size() > kMaxCatalogEntries - catalog.files.size()) {
    return std::unexpected(ErrorCode::Trust);
  }
  std::vector<PartIdValue> part_ids;
  part_ids.reserve(catalog.files.size() + catalog.trash.size());
  std::vector<std::string> file_keys;
  file_keys.reserve(catalog.files.size());
  for (const Entry& entry : catalog.files) {
    auto key = check_entry(entry, part_ids);
    if (!key) return std::unexpected(key.error());
    file_keys.push_back(std::move(*key));
  }
  for (const TrashEntry& trashed : catalog.trash) {
    auto key = check_entry(trashed.entry, part_ids);
    if (!key) return std::unexpected(key.error());
  }
  // Files and trash share one set of part ids.
  if (has_repeat(part_ids)) return std::unexpected(ErrorCode::Trust);
  std::vector<std::string_view> sorted_keys(file_keys.begin(), file_keys.end());
  if (has_repeat(sorted_keys)) return std::unexpected(ErrorCode::Trust);
  // No file may sit where another file's folder is: every folder prefix of a
  // file's key must not itself be a file's key. Neighbours in key order
  // mostly share their folder, which is then checked once.
  std::string_view checked_folder;
  for (std::string_view key : sorted_keys) {
    const std::string_view folder = folder_of(key);
    if (folder.empty() || folder == checked_folder) continue;
    for (std::size_t slash = key.find('/'); slash != std::string_view::npos; slash = key.find('/', slash + 1)) {
      if (std::binary_search(sorted_keys.begin(), sorted_keys.end(), key.substr(0, slash)))
        return std::unexpected(ErrorCode::Trust);
    }
    checked_folder = folder;
  }
  return file_keys;
}

Status validate_catalog(const Catalog& catalog, std::uint64_t expected_version) {
  auto keys = validate_catalog_keys(catalog, expected_version);
  if (!keys) return std::unexpected(keys.error());
  return {};
}

Result<std::map<std::string, Entry>> index_catalog_files(const Catalog& catalog) {
  std::map<std::string, Entry> index;
  for (const Entry& entry : catalog.files) {
    auto key = sanitize_path_component(entry.path);
    if (!key) return std::unexpected(key.error());
    index.insert_or_assign(std::move(*key), entry);
  }
  return index;
}

}  // namespace sc
