/*
 * Turns catalogue records into JSON and back. Reading goes from json::parse to a root value, which
 * bind_record matches against a table of field names; the fields are then read by position, and
 * nested records go through their own reader. The first failure ends the read and its error is
 * returned unchanged. Writing streams the fields into a json::Writer in the order of the same
 * tables, so field order is shared knowledge: a table, its reader's indices and its writer have to
 * change together.
 */
#include "desktop-core/catalog/catalog_records.h"

#include <array>

namespace sc {

using json::Field;
using json::JsonError;
using json::JsonResult;
using json::Presence;
using json::UnknownMembers;
using json::Value;

namespace {

// Reads `field` of a bound record with `reader` into `out`; gives false and
// keeps the error on failure.
template <typename T, typename Reader>
bool take(const Value& value, Reader reader, T& out, JsonError& error) {
  auto read = reader(value);
  if (!read) {
    error = read.error();
    return false;
  }
  // Reached only after a successful read, so on failure `out` keeps its former value and the
  // caller returns `error` instead of the half-filled record.
  out = std::move(*read);
  return true;
}

// The position of a name in these tables is the index the readers pass to at(), get() or raw(),
// and also the place of its value in the array form. Swapping two names would change the accepted
// array form and make the readers take the wrong field.
constexpr std::array<Field, 2> kPartFields{{{"id"}, {"size"}}};
constexpr std::array<Field, 6> kEntryFields{
    {{"path"}, {"size"}, {"sha256"}, {"modified"}, {"signer"}, {"parts"}}};
constexpr std::array<Field, 2> kTrashFields{{{"entry"}, {"deleted_at"}}};
// Trash is the one field that may be left off: [1,0,[]] reads as format 1, version 0 and no files,
// while [1,0] is refused.
constexpr std::array<Field, 4> kCatalogFields{
    {{"format"}, {"version"}, {"files"}, {"trash", Presence::Trailing}}};
constexpr std::array<Field, 2> kMarkFields{{{"id"}, {"always"}}};
constexpr std::array<Field, 2> kHeadFields{{{"version"}, {"object", Presence::Optional}}};
constexpr std::array<Field, 2> kReservedFields{{{"id"}, {"status"}}};

}  // namespace

// Rounds up by adding one for a remainder, which cannot overflow as adding kPartBytes - 1 to a
// size near the top of the range would. A size of 67,108,865 gives 1 + 1 = 2 parts and 67,108,864
// gives 1 + 0 = 1. An empty file still has one part.
std::uint64_t part_count(std::uint64_t size) {
  if (size == 0) return 1;
  return size / kPartBytes + (size % kPartBytes != 0 ? 1 : 0);
}

std::uint64_t part_size(std::uint64_t size, std::uint64_t index) {
  const std::uint64_t start = index * kPartBytes;
  // Covers an index past the last part and also part 0 of an empty file, and keeps the subtraction
  // below from wrapping around. For 67,108,865 bytes, part 1 starts at 67,108,864 and holds the
  // remaining 1 byte; part 2 starts beyond the end and gives 0.
  if (start >= size) return 0;
  return std::min(size - start, kPartBytes);
}

namespace {

// Unknown members are refused here, in entries and in the catalogue itself, whereas trash entries,
// marks, heads and reservations skip them.
JsonResult<Part> part_from(const Value& value) {
  auto record = json::bind_record(value, kPartFields, UnknownMembers::Refuse);
  if (!record) return std::unexpected(record.error());
  Part out;
  JsonError error{};
  if (!take(record->at(0), json::read_string, out.id, error)) return std::unexpected(error);
  if (!take(record->at(1), json::read_u64, out.size, error)) return std::unexpected(error);
  return out;
}

// Only form and integer width are checked: that the part sizes add up to `size`, or that the hash
// has its 64 characters, is not looked at here.
JsonResult<Entry> entry_from(const Value& value) {
  auto record = json::bind_record(value, kEntryFields, UnknownMembers::Refuse);
  if (!record) return std::unexpected(record.error());
  Entry out;
  JsonError error{};
  if (!take(record->at(0), json::read_string, out.path, error)) return std::unexpected(error);
  if (!take(record->at(1), json::read_u64, out.size, error)) return std::unexpected(error);
  if (!take(record->at(2), json::read_string, out.sha256, error)) return std::unexpected(error);
  if (!take(record->at(3), json::read_u64, out.modified, error)) return std::unexpected(error);
  if (!take(record->at(4), json::read_string, out.signer, error)) return std::unexpected(error);
  // Parts are a list of records, so part_from is handed over as the element reader; a part may
  // itself be in object or array form.
  auto parts = json::read_list<Part>(record->at(5), part_from);
  if (!parts) return std::unexpected(parts.error());
  out.parts = std::move(*parts);
  return out;
}

// Skipping applies to this level only. The nested entry goes through entry_from, which still
// refuses a member it does not know.
JsonResult<TrashEntry> trash_entry_from(const Value& value) {
  auto record = json::bind_record(value, kTrashFields, UnknownMembers::Skip);
  if (!record) return std::unexpected(record.error());
  TrashEntry out;
  JsonError error{};
  if (!take(record->at(0), entry_from, out.entry, error)) return std::unexpected(error);
  if (!take(record->at(1), json::read_u64, out.deleted_at, error)) return std::unexpected(error);
  return out;
}

JsonResult<Catalog> catalog_from(const Value& value) {
  auto record = json::bind_record(value, kCatalogFields, UnknownMembers::Refuse);
  if (!record) return std::unexpected(record.error());
  Catalog out;
  JsonError error{};
  if (!take(record->at(0), json::read_u32, out.format, error)) return std::unexpected(error);
  if (!take(record->at(1), json::read_u64, out.version, error)) return std::unexpected(error);
  auto files = json::read_list<Entry>(record->at(2), entry_from);
  if (!files) return std::unexpected(files.error());
  out.files = std::move(*files);
  // Without trash the list stays empty, as Catalog starts it. This matches write_catalog, which
  // leaves the key out for an empty list, so such a catalogue survives a round trip unchanged.
  if (const Value* trash = record->raw(3)) {
    auto entries = json::read_list<TrashEntry>(*trash, trash_entry_from);
    if (!entries) return std::unexpected(entries.error());
    out.trash = std::move(*entries);
  }
  return out;
}

}  // namespace

// These give the file-local readers their public names; inside the file the readers are passed to
// take and read_list as callbacks.
JsonResult<Part> read_part(const Value& value) { return part_from(value); }
JsonResult<Entry> read_entry(const Value& value) { return entry_from(value); }
JsonResult<TrashEntry> read_trash_entry(const Value& value) { return trash_entry_from(value); }
JsonResult<Catalog> read_catalog(const Value& value) { return catalog_from(value); }

JsonResult<Mark> read_mark(const Value& value) {
  auto record = json::bind_record(value, kMarkFields, UnknownMembers::Skip);
  if (!record) return std::unexpected(record.error());
  Mark out;
  JsonError error{};
  if (!take(record->at(0), json::read_string, out.id, error)) return std::unexpected(error);
  if (!take(record->at(1), json::read_bool, out.always, error)) return std::unexpected(error);
  return out;
}

JsonResult<Head> read_head(const Value& value) {
  auto record = json::bind_record(value, kHeadFields, UnknownMembers::Skip);
  if (!record) return std::unexpected(record.error());
  Head out;
  JsonError error{};
  if (!take(record->at(0), json::read_u64, out.version, error)) return std::unexpected(error);
  // A missing object and an explicit null both leave `object` unset, so
  // {"version":4,"object":null} reads as version 4 without an object. Whether that pair makes
  // sense is for the code that uses the head to decide.
  if (const Value* object = record->get(1)) {
    auto id = json::read_string(*object);
    if (!id) return std::unexpected(id.error());
    out.object = std::move(*id);
  }
  return out;
}

JsonResult<Reserved> read_reserved(const Value& value) {
  auto record = json::bind_record(value, kReservedFields, UnknownMembers::Skip);
  if (!record) return std::unexpected(record.error());
  Reserved out;
  JsonError error{};
  if (!take(record->at(0), json::read_string, out.id, error)) return std::unexpected(error);
  if (!take(record->at(1), json::read_string, out.status, error)) return std::unexpected(error);
  return out;
}

JsonResult<std::vector<Reserved>> read_reserved_list(const Value& value) {
  return json::read_list<Reserved>(value, read_reserved);
}

// The parsed document ends with this function, which is fine because the records own their
// strings. Any 32-bit format and 64-bit version pass here; comparing the version with the head is
// a later step of the fetch.
JsonResult<Catalog> parse_catalog(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return std::unexpected(document.error());
  return read_catalog(document->root());
}

JsonResult<Head> parse_head(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return std::unexpected(document.error());
  return read_head(document->root());
}

void write_part(json::Writer& writer, const Part& part) {
  writer.begin_object().key("id").string(part.id).key("size").u64(part.size).end_object();
}

// Keys follow kEntryFields, and the array and object opened here are closed here, so the entry
// forms one complete value wherever the caller's writer stands.
void write_entry(json::Writer& writer, const Entry& entry) {
  writer.begin_object()
      .key("path")
      .string(entry.path)
      .key("size")
      .u64(entry.size)
      .key("sha256")
      .string(entry.sha256)
      .key("modified")
      .u64(entry.modified)
      .key("signer")
      .string(entry.signer)
      .key("parts")
      .begin_array();
  for (const auto& part : entry.parts) write_part(writer, part);
  writer.end_array().end_object();
}

// The key has to be written before write_entry, which supplies its value; the object stays open
// across that call so that deleted_at lands beside the entry and not inside it.
void write_trash_entry(json::Writer& writer, const TrashEntry& trash) {
  writer.begin_object().key("entry");
  write_entry(writer, trash.entry);
  writer.key("deleted_at").u64(trash.deleted_at).end_object();
}

void write_catalog(json::Writer& writer, const Catalog& catalog) {
  writer.begin_object().key("format").u64(catalog.format).key("version").u64(catalog.version).key("files");
  writer.begin_array();
  for (const auto& entry : catalog.files) write_entry(writer, entry);
  writer.end_array();
  // An empty trash leaves out the key altogether instead of writing an empty array, so a catalogue
  // has one text whichever way its trash became empty.
  if (!catalog.trash.empty()) {
    writer.key("trash").begin_array();
    for (const auto& trash : catalog.trash) write_trash_entry(writer, trash);
    writer.end_array();
  }
  writer.end_object();
}

void write_mark(json::Writer& writer, const Mark& mark) {
  writer.begin_object().key("id").string(mark.id).key("always").boolean(mark.always).end_object();
}

std::string write_entry_json(const Entry& entry) {
  json::Writer writer;
  write_entry(writer, entry);
  return writer.take();
}

std::string write_trash_entry_json(const TrashEntry& trash) {
  json::Writer writer;
  write_trash_entry(writer, trash);
  return writer.take();
}

std::string write_catalog_json(const Catalog& catalog) {
  json::Writer writer;
  write_catalog(writer, catalog);
  return writer.take();
}

std::string write_mark_json(const Mark& mark) {
  json::Writer writer;
  write_mark(writer, mark);
  return writer.take();
}

// Setting id first does not fix the output order: a generic writer still puts "always" first. Text
// that needs id first comes from write_mark_json.
Value mark_to_value(const Mark& mark) {
  Value value = Value::object();
  value.set("id", Value::string(mark.id));
  value.set("always", Value::boolean(mark.always));
  return value;
}

}  // namespace sc
