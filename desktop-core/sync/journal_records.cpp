/*
 * Turns journals, pending operations, fingerprints and intake records into JSON and back. The
 * object readers bind a value to a field table, take members by their position in it, and hand the
 * first error up, so a caller gets a whole record or none. The writers emit members in the order
 * of those tables, so a table, the indexes in its reader and its writer have to change together.
 * The parse functions build a document that is wiped when it goes, and the records returned own
 * their strings.
 */
#include "desktop-core/sync/journal_records.h"

#include <array>
#include <utility>

namespace sc {

using json::Field;
using json::JsonError;
using json::JsonResult;
using json::Presence;
using json::UnknownMembers;
using json::Value;

namespace {

// The reader addresses these by index: path is 0, size 1, stamp 2 and sha256 3. Reordering them
// here without changing fingerprint_from would read the wrong member.
constexpr std::array<Field, 4> kFingerprintFields{{{"path"}, {"size"}, {"stamp"}, {"sha256"}}};
// The first six are read with at(); marks and moves, at 6 and 7, are read with raw(), which may
// give no value, so an operation text without them still loads.
constexpr std::array<Field, 8> kOperationFields{{{"previous"},
                                                 {"catalog_id"},
                                                 {"catalog"},
                                                 {"uploads"},
                                                 {"trash"},
                                                 {"purge"},
                                                 {"marks", Presence::Trailing},
                                                 {"moves", Presence::Trailing}}};
// The folder member is not in this table: journal_from looks it up by name, and the binding skips
// it as unknown.
constexpr std::array<Field, 3> kJournalFields{
    {{"baseline", Presence::Optional}, {"operation", Presence::Optional}, {"fingerprints", Presence::Trailing}}};
constexpr std::array<Field, 2> kFolderFields{{{"volume"}, {"inode"}}};
constexpr std::array<Field, 2> kIntakeFields{{{"journal", Presence::Optional}, {"files"}}};
// The member before is read with raw(), not get(), because its null has a meaning of its own.
constexpr std::array<Field, 5> kIntakeRecordFields{
    {{"path"}, {"sha256"}, {"entry", Presence::Optional}, {"before", Presence::Trailing}, {"seen", Presence::Trailing}}};
constexpr std::array<Field, 3> kFileIdentityFields{{{"device"}, {"inode"}, {"changed"}}};
// The members after the three journal fields that this client knows.
constexpr std::string_view kFolderKey = "folder";

// A move is an array of exactly three strings in the order write_operation emits: from, to,
// sha256. Two or four items give BadLength, and a non-array gives WrongType.
JsonResult<Move> read_move(const Value& value) {
  if (!value.is_array()) return std::unexpected(JsonError::WrongType);
  if (value.items().size() != 3) return std::unexpected(JsonError::BadLength);
  std::array<std::string, 3> parts;
  for (std::size_t i = 0; i < 3; ++i) {
    auto text = json::read_string(value.items()[i]);
    if (!text) return std::unexpected(text.error());
    parts[i] = std::move(*text);
  }
  return Move{std::move(parts[0]), std::move(parts[1]), std::move(parts[2])};
}

// Volume and inode identify the folder only as a pair, so an error in either one fails the whole
// read.
JsonResult<FolderIdentity> read_folder(const Value& value) {
  auto record = json::bind_record(value, kFolderFields, UnknownMembers::Skip);
  if (!record) return std::unexpected(record.error());
  auto volume = json::read_u64(record->at(0));
  if (!volume) return std::unexpected(volume.error());
  auto inode = json::read_u64(record->at(1));
  if (!inode) return std::unexpected(inode.error());
  return FolderIdentity{*volume, *inode};
}

// A time as [seconds, nanoseconds], exactly two numbers.
JsonResult<std::pair<std::uint64_t, std::uint32_t>> read_stamp(const Value& stamp) {
  if (!stamp.is_array()) return std::unexpected(JsonError::WrongType);
  if (stamp.items().size() != 2) return std::unexpected(JsonError::BadLength);
  auto seconds = json::read_u64(stamp.items()[0]);
  if (!seconds) return std::unexpected(seconds.error());
  // Nanoseconds fit the narrower type: 999999999 is below the 32-bit limit of 4294967295, while
  // the seconds are read as 64 bits.
  auto nanoseconds = json::read_u32(stamp.items()[1]);
  if (!nanoseconds) return std::unexpected(nanoseconds.error());
  return std::pair{*seconds, *nanoseconds};
}

JsonResult<Fingerprint> fingerprint_from(const Value& value) {
  auto record = json::bind_record(value, kFingerprintFields, UnknownMembers::Skip);
  if (!record) return std::unexpected(record.error());
  Fingerprint out;
  auto path = json::read_string(record->at(0));
  if (!path) return std::unexpected(path.error());
  out.path = std::move(*path);
  auto size = json::read_u64(record->at(1));
  if (!size) return std::unexpected(size.error());
  out.size = *size;
  // The pair is split into two fields: a stamp of [12, 5] becomes stamp_seconds 12 and
  // stamp_nanoseconds 5.
  auto stamp = read_stamp(record->at(2));
  if (!stamp) return std::unexpected(stamp.error());
  out.stamp_seconds = stamp->first;
  out.stamp_nanoseconds = stamp->second;
  auto sha = json::read_string(record->at(3));
  if (!sha) return std::unexpected(sha.error());
  out.sha256 = std::move(*sha);
  return out;
}

}  // namespace

// Fills the result member by member and returns at the first error, so a half-read operation never
// reaches the caller. Also used by journal_from for the nested operation.
JsonResult<Operation> read_operation(const Value& value) {
  auto record = json::bind_record(value, kOperationFields, UnknownMembers::Skip);
  if (!record) return std::unexpected(record.error());
  Operation out;
  auto previous = json::read_u64(record->at(0));
  if (!previous) return std::unexpected(previous.error());
  out.previous = *previous;
  auto id = json::read_string(record->at(1));
  if (!id) return std::unexpected(id.error());
  out.catalog_id = std::move(*id);
  auto catalog = read_catalog(record->at(2));
  if (!catalog) return std::unexpected(catalog.error());
  out.catalog = std::move(*catalog);
  auto uploads = json::read_list<Entry>(record->at(3), read_entry);
  if (!uploads) return std::unexpected(uploads.error());
  out.uploads = std::move(*uploads);
  auto trash = json::read_list<std::string>(record->at(4), json::read_string);
  if (!trash) return std::unexpected(trash.error());
  out.trash = std::move(*trash);
  auto purge = json::read_list<std::string>(record->at(5), json::read_string);
  if (!purge) return std::unexpected(purge.error());
  out.purge = std::move(*purge);
  // An absent member leaves the list as Operation starts it. A present one, even null, goes to
  // read_list and has to pass as a list.
  if (const Value* marks = record->raw(6)) {
    auto read = json::read_list<Mark>(*marks, read_mark);
    if (!read) return std::unexpected(read.error());
    out.marks = std::move(*read);
  }
  if (const Value* moves = record->raw(7)) {
    auto read = json::read_list<Move>(*moves, read_move);
    if (!read) return std::unexpected(read.error());
    out.moves = std::move(*read);
  }
  return out;
}

namespace {

// The text written for an empty journal, with a null baseline, a null operation and an empty
// fingerprints object, comes back with none of the three set. An error in any nested record fails
// the whole journal.
JsonResult<Journal> journal_from(const Value& value) {
  auto record = json::bind_record(value, kJournalFields, UnknownMembers::Skip);
  if (!record) return std::unexpected(record.error());
  Journal out;
  // get() passes over a null, which is what write_journal emits for a journal without a baseline;
  // read_catalog therefore sees real values only.
  if (const Value* baseline = record->get(0)) {
    auto catalog = read_catalog(*baseline);
    if (!catalog) return std::unexpected(catalog.error());
    out.baseline = std::move(*catalog);
  }
  if (const Value* operation = record->get(1)) {
    auto read = read_operation(*operation);
    if (!read) return std::unexpected(read.error());
    out.operation = std::move(*read);
  }
  // raw() lets a null through, so a null here fails the object check with WrongType, while an
  // absent member leaves the map empty.
  if (const Value* fingerprints = record->raw(2)) {
    if (!fingerprints->is_object()) return std::unexpected(JsonError::WrongType);
    // A repeated key: the later member wins. Members are written in key
    // order, so each insertion is tried at the end first.
    for (const auto& member : fingerprints->members()) {
      auto fingerprint = fingerprint_from(member.value);
      if (!fingerprint) return std::unexpected(fingerprint.error());
      // The key is copied into its own string because the document it comes from is gone once
      // parsing returns.
      out.fingerprints.insert_or_assign(out.fingerprints.end(), std::string(member.key), std::move(*fingerprint));
    }
  }
  if (value.is_object()) {
    // A missing folder and a null one both leave out.folder unset; any other value has to read as
    // a full identity.
    if (const Value* folder = value.find(kFolderKey); folder != nullptr && !folder->is_null()) {
      auto identity = read_folder(*folder);
      if (!identity) return std::unexpected(identity.error());
      out.folder = *identity;
    }
  }
  return out;
}

// The change time uses the same two-number form as a fingerprint's stamp, so read_stamp serves
// both.
JsonResult<FileIdentity> file_identity_from(const Value& value) {
  auto record = json::bind_record(value, kFileIdentityFields, UnknownMembers::Skip);
  if (!record) return std::unexpected(record.error());
  FileIdentity out;
  auto device = json::read_u64(record->at(0));
  if (!device) return std::unexpected(device.error());
  out.device = *device;
  auto inode = json::read_u64(record->at(1));
  if (!inode) return std::unexpected(inode.error());
  out.inode = *inode;
  auto changed = read_stamp(record->at(2));
  if (!changed) return std::unexpected(changed.error());
  out.changed_seconds = changed->first;
  out.changed_nanoseconds = changed->second;
  return out;
}

JsonResult<IntakeRecord> intake_record_from(const Value& value) {
  auto record = json::bind_record(value, kIntakeRecordFields, UnknownMembers::Skip);
  if (!record) return std::unexpected(record.error());
  IntakeRecord out;
  auto path = json::read_string(record->at(0));
  if (!path) return std::unexpected(path.error());
  out.path = std::move(*path);
  auto sha = json::read_string(record->at(1));
  if (!sha) return std::unexpected(sha.error());
  out.sha256 = std::move(*sha);
  if (const Value* entry = record->get(2)) {
    auto read = read_entry(*entry);
    if (!read) return std::unexpected(read.error());
    out.entry = std::move(*read);
  }
  // Three cases are kept apart. No member leaves before unset, null sets it to an empty
  // StoodThere, and an object sets it to a StoodThere holding that identity. write_intake_json
  // makes the same distinction.
  if (const Value* before = record->raw(3)) {
    if (before->is_null()) {
      // This sets the outer optional and leaves the inner one empty. Clearing the outer one
      // instead would make the record look as if the member had been absent.
      out.before = StoodThere{};
    } else {
      auto identity = file_identity_from(*before);
      if (!identity) return std::unexpected(identity.error());
      out.before = StoodThere{*identity};
    }
  }
  // The writer emits this member only when it is true, so its absence is normal and keeps the
  // record's default.
  if (const Value* seen = record->get(4)) {
    auto flag = json::read_bool(*seen);
    if (!flag) return std::unexpected(flag.error());
    out.seen = *flag;
  }
  return out;
}

JsonResult<Intake> intake_from(const Value& value) {
  auto record = json::bind_record(value, kIntakeFields, UnknownMembers::Skip);
  if (!record) return std::unexpected(record.error());
  Intake out;
  if (const Value* journal = record->get(0)) {
    auto id = json::read_string(*journal);
    if (!id) return std::unexpected(id.error());
    out.journal = std::move(*id);
  }
  // One bad record fails the whole intake; no shortened list is returned.
  auto files = json::read_list<IntakeRecord>(record->at(1), intake_record_from);
  if (!files) return std::unexpected(files.error());
  out.files = std::move(*files);
  return out;
}

}  // namespace

JsonResult<Fingerprint> read_fingerprint(const Value& value) { return fingerprint_from(value); }

JsonResult<Journal> read_journal(const Value& value) { return journal_from(value); }

namespace {

// Shared by both journal parsers. With baseline_taken set, the caller has already dealt with the
// baseline, so the text may not carry that member again.
JsonResult<Journal> parse_journal_text(std::span<char> plaintext, bool baseline_taken, json::ArenaBlocks* blocks) {
  const std::string_view text(plaintext.data(), plaintext.size());
  json::ParseOptions options;
  options.wipe = true;
  options.blocks = blocks;
  // The text (the caller's plaintext, which it wipes) outlives the document.
  options.borrow_input = true;
  auto document = json::parse(text, options);
  if (!document) return std::unexpected(document.error());
  if (baseline_taken) {
    // Checked before find(), which looks up members of an object; an array or a number at the root
    // ends here with WrongType.
    if (!document->root().is_object()) return std::unexpected(JsonError::WrongType);
    // Even a null baseline counts as a second one, since find() returns the member whatever its
    // value.
    if (document->root().find("baseline") != nullptr) return std::unexpected(JsonError::Duplicate);
  }
  // The document is read once and wiped when it goes.
  return journal_from(document->root());
}

}  // namespace

JsonResult<Journal> parse_journal(std::span<char> plaintext, json::ArenaBlocks* blocks) {
  return parse_journal_text(plaintext, false, blocks);
}

// Unlike the journal parsers, this takes a read-only view and does not ask the parser to borrow
// it; the document is still wiped.
JsonResult<Intake> parse_intake(std::string_view text) {
  json::ParseOptions options;
  options.wipe = true;
  auto document = json::parse(text, options);
  if (!document) return std::unexpected(document.error());
  return intake_from(document->root());
}

// The returned journal has no baseline, because a text that carries one is refused. The caller has
// to supply it from what it took earlier.
JsonResult<Journal> parse_journal_after_baseline(std::span<char> plaintext, json::ArenaBlocks* blocks) {
  return parse_journal_text(plaintext, true, blocks);
}

// The stamp goes out as the two-item array read_stamp requires: 5 seconds and 6 nanoseconds become
// [5,6].
void write_fingerprint(json::Writer& writer, const Fingerprint& fingerprint) {
  writer.begin_object()
      .key("path")
      .string(fingerprint.path)
      .key("size")
      .u64(fingerprint.size)
      .key("stamp")
      .begin_array()
      .u64(fingerprint.stamp_seconds)
      .u64(fingerprint.stamp_nanoseconds)
      .end_array()
      .key("sha256")
      .string(fingerprint.sha256)
      .end_object();
}

// All eight members are written even when their lists are empty, including marks and moves, which
// the reader can do without.
void write_operation(json::Writer& writer, const Operation& operation) {
  writer.begin_object().key("previous").u64(operation.previous).key("catalog_id").string(operation.catalog_id);
  writer.key("catalog");
  write_catalog(writer, operation.catalog);
  writer.key("uploads").begin_array();
  for (const auto& entry : operation.uploads) write_entry(writer, entry);
  writer.end_array().key("trash").begin_array();
  for (const auto& id : operation.trash) writer.string(id);
  writer.end_array().key("purge").begin_array();
  for (const auto& id : operation.purge) writer.string(id);
  writer.end_array().key("marks").begin_array();
  for (const auto& mark : operation.marks) write_mark(writer, mark);
  writer.end_array().key("moves").begin_array();
  // Written by position without keys, so this order must stay the one read_move expects.
  for (const auto& move : operation.moves)
    writer.begin_array().string(move.from).string(move.to).string(move.sha256).end_array();
  writer.end_array().end_object();
}

// A missing baseline or operation is written as null and not left out, so these two members are
// present in each journal text written here.
void write_journal(json::Writer& writer, const Journal& journal) {
  writer.begin_object().key("baseline");
  if (journal.baseline) {
    write_catalog(writer, *journal.baseline);
  } else {
    writer.null();
  }
  writer.key("operation");
  if (journal.operation) {
    write_operation(writer, *journal.operation);
  } else {
    writer.null();
  }
  writer.key("fingerprints").begin_object();
  // The map's own order decides the member order, which the reader relies on for cheap insertion
  // at the end.
  for (const auto& [key, fingerprint] : journal.fingerprints) {
    writer.key(key);
    write_fingerprint(writer, fingerprint);
  }
  writer.end_object();
  // Left out entirely when unset, unlike the members above. It follows the three table fields and
  // is found again by name.
  if (journal.folder) {
    writer.key(kFolderKey)
        .begin_object()
        .key("volume")
        .u64(journal.folder->volume)
        .key("inode")
        .u64(journal.folder->inode)
        .end_object();
  }
  writer.end_object();
}

std::string write_journal_json(const Journal& journal) {
  json::Writer writer;
  write_journal(writer, journal);
  return writer.take();
}

// A missing journal id and a missing entry are written as null, which intake_from and
// intake_record_from read back as unset.
std::string write_intake_json(const Intake& intake) {
  json::Writer writer;
  writer.begin_object().key("journal");
  if (intake.journal) {
    writer.string(*intake.journal);
  } else {
    writer.null();
  }
  writer.key("files").begin_array();
  for (const IntakeRecord& record : intake.files) {
    writer.begin_object().key("path").string(record.path).key("sha256").string(record.sha256).key("entry");
    if (record.entry) {
      write_entry(writer, *record.entry);
    } else {
      writer.null();
    }
    // The outer test decides whether the member appears at all, the inner one whether it is an
    // object or null. Merging the two would lose the difference between an unset before and an
    // empty one.
    if (record.before) {
      writer.key("before");
      if (const auto& identity = *record.before) {
        writer.begin_object()
            .key("device")
            .u64(identity->device)
            .key("inode")
            .u64(identity->inode)
            .key("changed")
            .begin_array()
            .u64(identity->changed_seconds)
            .u64(identity->changed_nanoseconds)
            .end_array()
            .end_object();
      } else {
        writer.null();
      }
    }
    // A false flag is not written, so only records that were seen carry the extra member.
    if (record.seen) writer.key("seen").boolean(true);
    writer.end_object();
  }
  writer.end_array().end_object();
  return writer.take();
}

}  // namespace sc
