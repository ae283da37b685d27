#pragma once
// The JSON records of the server's catalogue world: the catalogue with its
// file entries, parts and trash entries, the storage-class change of a part,
// the folder head and the reply record of an object reservation.
//
// Readers take the object form (members in any order, each at most once) or
// the array form (values in field order). They check form and integer widths
// only; hex forms, lengths and path rules are the catalogue validation's.
// Writers give the one compact form, keys in field order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace sc {

// The only catalogue format.
inline constexpr std::uint32_t kCatalogFormat = 1;
// Plaintext bytes of every part of a file but its last.
inline constexpr std::uint64_t kPartBytes = 67'108'864;
// Largest file the catalogue holds.
inline constexpr std::uint64_t kMaxFileBytes = 20'000'000'000;

struct Part {
  std::string id;  // 32 lower-case hex characters
  std::uint64_t size = 0;
  bool operator==(const Part&) const = default;
};

struct Entry {
  std::string path;  // relative, '/' separated
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex characters
  std::uint64_t modified = 0;  // whole UNIX seconds
  std::string signer;  // Ed25519 public key, 64 lower-case hex characters
  std::vector<Part> parts;
  bool operator==(const Entry&) const = default;
};

struct TrashEntry {
  Entry entry;
  std::uint64_t deleted_at = 0;  // UNIX seconds
  bool operator==(const TrashEntry&) const = default;
};

struct Catalog {
  std::uint32_t format = kCatalogFormat;
  std::uint64_t version = 0;
  std::vector<Entry> files;
  std::vector<TrashEntry> trash;
  bool operator==(const Catalog&) const = default;
};

// A part object's storage class after its file moved into (always) or out of
// the folder «Всегда доступно».
struct Mark {
  std::string id;
  bool always = false;
  bool operator==(const Mark&) const = default;
};

// The folder head: its version and the current catalogue object, if any.
struct Head {
  std::uint64_t version = 0;
  std::optional<std::string> object;
  bool operator==(const Head&) const = default;
};

// One element of an object reservation reply.
struct Reserved {
  std::string id;
  std::string status;  // "protected", "uploading" or "reserved"
  bool operator==(const Reserved&) const = default;
};

// The number of parts of a file of `size` bytes: max(1, ceil(size / part)).
[[nodiscard]] std::uint64_t part_count(std::uint64_t size);
// The plaintext bytes of part `index` of a file of `size` bytes.
[[nodiscard]] std::uint64_t part_size(std::uint64_t size, std::uint64_t index);

// ---- Readers --------------------------------------------------------------

[[nodiscard]] json::JsonResult<Part> read_part(const json::Value& value);
[[nodiscard]] json::JsonResult<Entry> read_entry(const json::Value& value);
[[nodiscard]] json::JsonResult<TrashEntry> read_trash_entry(const json::Value& value);
[[nodiscard]] json::JsonResult<Catalog> read_catalog(const json::Value& value);
[[nodiscard]] json::JsonResult<Mark> read_mark(const json::Value& value);
[[nodiscard]] json::JsonResult<Head> read_head(const json::Value& value);
[[nodiscard]] json::JsonResult<Reserved> read_reserved(const json::Value& value);
[[nodiscard]] json::JsonResult<std::vector<Reserved>> read_reserved_list(const json::Value& value);

// Parse a whole text and read it as the record.
[[nodiscard]] json::JsonResult<Catalog> parse_catalog(std::string_view text);
[[nodiscard]] json::JsonResult<Head> parse_head(std::string_view text);

// ---- Writers --------------------------------------------------------------

// Append the record as one value to a writer (for records that embed it).
void write_part(json::Writer& writer, const Part& part);
void write_entry(json::Writer& writer, const Entry& entry);
void write_trash_entry(json::Writer& writer, const TrashEntry& trash);
// "trash" is written only when the trash is not empty.
void write_catalog(json::Writer& writer, const Catalog& catalog);
void write_mark(json::Writer& writer, const Mark& mark);

[[nodiscard]] std::string write_entry_json(const Entry& entry);
[[nodiscard]] std::string write_trash_entry_json(const TrashEntry& trash);
[[nodiscard]] std::string write_catalog_json(const Catalog& catalog);
// "id" then "always", as the journal keeps it.
[[nodiscard]] std::string write_mark_json(const Mark& mark);
// The mark as a generic value; a generic writer puts "always" before "id".
[[nodiscard]] json::Value mark_to_value(const Mark& mark);

}  // namespace sc
