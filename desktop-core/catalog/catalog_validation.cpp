#include "desktop-core/catalog/catalog_validation.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/hex.h"
#include "desktop-core/paths/path_rules.h"

namespace sc {
namespace {

constexpr std::size_t kDigestHexChars = 64;
constexpr std::size_t kIdHexChars = 32;

// The checks one entry passes on its own; its part ids join `part_ids`
// (checked for repeats once all are collected). Gives the entry's path key.
Result<std::string> check_entry(const Entry& entry, std::vector<std::string_view>& part_ids) {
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
    part_ids.push_back(part.id);
  }
  return key;
}

bool has_repeat(std::vector<std::string_view>& sorted) {
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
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
  std::vector<std::string_view> part_ids;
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
  // file's key must not itself be a file's key.
  for (std::string_view key : sorted_keys) {
    for (std::size_t slash = key.find('/'); slash != std::string_view::npos; slash = key.find('/', slash + 1)) {
      if (std::binary_search(sorted_keys.begin(), sorted_keys.end(), key.substr(0, slash)))
        return std::unexpected(ErrorCode::Trust);
    }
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
