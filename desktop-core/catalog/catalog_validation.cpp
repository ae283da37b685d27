#include "desktop-core/catalog/catalog_validation.h"

#include <set>

#include "core/bytes.h"
#include "core/hex.h"
#include "desktop-core/paths/path_rules.h"

namespace sc {
namespace {

constexpr std::size_t kDigestHexChars = 64;
constexpr std::size_t kIdHexChars = 32;

// The checks one entry passes on its own and against the part ids seen so
// far. Gives the entry's path key.
Result<std::string> check_entry(const Entry& entry, std::set<std::string>& part_ids) {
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
    if (!part_ids.insert(part.id).second) return std::unexpected(ErrorCode::Trust);
  }
  return key;
}

}  // namespace

Status validate_catalog(const Catalog& catalog, std::uint64_t expected_version) {
  if (catalog.format != kCatalogFormat || catalog.version != expected_version) {
    return std::unexpected(ErrorCode::Trust);
  }
  if (catalog.files.size() > kMaxCatalogEntries || catalog.trash.size() > kMaxCatalogEntries - catalog.files.size()) {
    return std::unexpected(ErrorCode::Trust);
  }
  std::set<std::string> part_ids;
  std::set<std::string> file_keys;
  for (const Entry& entry : catalog.files) {
    auto key = check_entry(entry, part_ids);
    if (!key) return std::unexpected(key.error());
    if (!file_keys.insert(std::move(*key)).second) return std::unexpected(ErrorCode::Trust);
  }
  for (const TrashEntry& trashed : catalog.trash) {
    auto key = check_entry(trashed.entry, part_ids);
    if (!key) return std::unexpected(key.error());
  }
  // No file may sit where another file's folder is: every folder prefix of a
  // file's key must not itself be a file's key.
  for (const std::string& key : file_keys) {
    for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
      if (file_keys.contains(key.substr(0, slash))) return std::unexpected(ErrorCode::Trust);
    }
  }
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
