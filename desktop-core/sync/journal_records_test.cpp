/*
 * Checks the JSON form of the journal and of the intake file by round trips, by fixed texts and by
 * texts that must be refused. The journal tests build a Journal or a literal, hand the readers a
 * writable copy, and compare the result with the expected value or error. The intake tests pass
 * their text straight in, since that reader takes read-only text. No test depends on another: the
 * constants and helpers below hold no changing state.
 */
#include "desktop-core/sync/journal_records.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

namespace sc {
namespace {

// These have the full lengths of a digest and of an object id. The readers do not insist on them:
// other tests here have "x" accepted in both places.
const std::string kSha(64, 'c');
const std::string kId(32, 'd');

// The journal readers parse the caller's writable plaintext in place; each
// test text is given as a copy of its own.
json::JsonResult<Journal> parse_copy(std::string text) { return parse_journal(text); }
json::JsonResult<Journal> parse_rest_copy(std::string text) { return parse_journal_after_baseline(text); }

// Every member of the journal and of its operation gets a value other than its default, so a
// member lost by the writer or the reader makes the comparison in RoundTrip fail. The Cyrillic
// paths take multi-byte UTF-8 through the same trip.
Journal full_journal() {
  Journal journal;
  Entry entry{"Всегда доступно/a.txt", 3, kSha, 10, std::string(64, 'e'), {Part{kId, 3}}};
  journal.baseline = Catalog{1, 4, {entry}, {TrashEntry{entry, 9}}};
  Operation operation;
  operation.previous = 4;
  operation.catalog_id = std::string(32, 'f');
  operation.catalog = Catalog{1, 5, {entry}, {}};
  operation.uploads = {entry};
  operation.trash = {std::string(32, '1')};
  operation.purge = {std::string(32, '2')};
  operation.marks = {Mark{kId, true}};
  operation.moves = {Move{"a.txt", "Всегда доступно/a.txt", kSha}};
  journal.operation = operation;
  // The keys go in against their order: "Б" begins with byte 0xD0 and "A" is 0x41, so the map must
  // put "A.TXT" first. 999'999'999 is the largest nanosecond part short of a full second.
  journal.fingerprints["Б.TXT"] = Fingerprint{"б.txt", 3, 1'700'000'000, 999'999'999, kSha};
  journal.fingerprints["A.TXT"] = Fingerprint{"a.txt", 0, 0, 0, kSha};
  journal.folder = FolderIdentity{7, 8};
  return journal;
}

TEST(JournalRecords, RoundTrip) {
  const Journal journal = full_journal();
  const std::string text = write_journal_json(journal);
  auto read = parse_copy(text);
  ASSERT_TRUE(read) << text;
  EXPECT_EQ(*read, journal);
  // Fingerprints in ascending byte order of their keys; the stamp as a pair.
  EXPECT_LT(text.find("\"A.TXT\""), text.find("\"Б.TXT\""));
  EXPECT_NE(text.find(R"("stamp":[1700000000,999999999])"), std::string::npos);
  // All eight operation keys, in order.
  const std::string keys[] = {"\"previous\"", "\"catalog_id\"", "\"catalog\"", "\"uploads\"",
                              "\"trash\"",    "\"purge\"",      "\"marks\"",   "\"moves\""};
  // The search starts at the operation because the baseline before it has a "trash" member too.
  // Each key is then looked for from the previous one on, so "trash" is found after "uploads" and
  // not inside the operation's own catalogue. The closing quote keeps "catalog" from matching
  // "catalog_id".
  std::size_t at = text.find("\"operation\"");
  for (const auto& key : keys) {
    const std::size_t next = text.find(key, at);
    ASSERT_NE(next, std::string::npos) << key;
    at = next;
  }
}

TEST(JournalRecords, EmptyJournal) {
  // No member is required on reading, while the writer puts out the three fields even when they
  // are empty and leaves out only the unknown folder.
  auto journal = parse_copy("{}");
  ASSERT_TRUE(journal);
  EXPECT_EQ(*journal, Journal{});
  EXPECT_EQ(write_journal_json(Journal{}), R"({"baseline":null,"operation":null,"fingerprints":{}})");
  // Unknown members are skipped, so older readers skip "folder" too.
  EXPECT_TRUE(parse_copy(R"({"later":[1,{"x":2}],"fingerprints":{}})"));
}

TEST(JournalRecords, OperationFields) {
  Operation base;
  base.catalog_id = kId;
  json::Writer writer;
  write_operation(writer, base);
  std::string text = writer.take();
  // The parsed document is a temporary that lives until read_operation has returned, so the root
  // passed to it stays valid for the whole call.
  auto read_text = [](const std::string& t) { return read_operation(json::parse(t).value().root()); };
  ASSERT_TRUE(read_text(text));

  const std::string without_marks_and_moves =
      R"({"previous":1,"catalog_id":"x","catalog":{"format":1,"version":2,"files":[]},"uploads":[],"trash":[],"purge":[]})";
  // A missing "marks" or "moves" reads as an empty list. A missing "purge", as in the next text,
  // refuses the whole operation.
  auto read = read_text(without_marks_and_moves);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->marks.empty());
  EXPECT_TRUE(read->moves.empty());
  EXPECT_FALSE(read_text(R"({"previous":1,"catalog_id":"x","catalog":{"format":1,"version":2,"files":[]},)"
                         R"("uploads":[],"trash":[]})"));
  // A move is an array of exactly three strings (from, to, digest), so two and four are both
  // refused.
  EXPECT_FALSE(read_text(R"({"previous":1,"catalog_id":"x","catalog":{"format":1,"version":2,"files":[]},)"
                         R"("uploads":[],"trash":[],"purge":[],"moves":[["a","b"]]})"));
  EXPECT_FALSE(read_text(R"({"previous":1,"catalog_id":"x","catalog":{"format":1,"version":2,"files":[]},)"
                         R"("uploads":[],"trash":[],"purge":[],"moves":[["a","b","c","d"]]})"));
}

TEST(JournalRecords, FingerprintStamps) {
  auto journal_with_stamp = [](std::string_view stamp) {
    return parse_copy(R"({"fingerprints":{"A":{"path":"a","size":1,"stamp":)" + std::string(stamp) +
                         R"(,"sha256":"x"}}})");
  };
  EXPECT_TRUE(journal_with_stamp("[1,2]"));
  EXPECT_FALSE(journal_with_stamp("[1,2,3]"));
  EXPECT_FALSE(journal_with_stamp("[1]"));
  EXPECT_FALSE(journal_with_stamp("[-1,2]"));
  // 4294967296 is 2^32, one more than the 32-bit nanosecond field holds. Cut down to 32 bits it
  // would become 0 and pass for a valid stamp, so it has to be refused.
  EXPECT_FALSE(journal_with_stamp("[1,4294967296]"));
}

// A repeated key inside "fingerprints" is no error: the second record replaces the first as a
// whole, path and size alike.
TEST(JournalRecords, LaterFingerprintWins) {
  auto journal = parse_copy(
      R"({"fingerprints":{"A":{"path":"a","size":1,"stamp":[1,1],"sha256":"x"},)"
      R"("A":{"path":"A","size":2,"stamp":[2,2],"sha256":"y"}}})");
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->fingerprints.size(), 1u);
  EXPECT_EQ(journal->fingerprints.at("A").path, "A");
  EXPECT_EQ(journal->fingerprints.at("A").size, 2u);
}

TEST(JournalRecords, RestAfterATakenBaselineHasNoSecondOne) {
  const std::string rest = R"({"operation":null,"fingerprints":{}})";
  auto journal = parse_rest_copy(rest);
  ASSERT_TRUE(journal);
  EXPECT_EQ(*journal, Journal{});
  // The repeat is refused even though its value is null and it comes last: the member's name alone
  // decides.
  EXPECT_EQ(parse_rest_copy(R"({"operation":null,"fingerprints":{},"baseline":null})").error(),
            json::JsonError::Duplicate);
  EXPECT_EQ(parse_rest_copy(R"([null,null,{}])").error(), json::JsonError::WrongType);
}

// Inside the requires-expression `text` is an lvalue of the given type, so each concept asks
// whether a variable of that type converts to the reader's std::span<char>. A type that does not
// convert makes the concept false instead of stopping the build.
template <typename Text>
concept ReadAsJournal = requires(Text text) { parse_journal(text); };
template <typename Text>
concept ReadAsJournalRest = requires(Text text) { parse_journal_after_baseline(text); };

// The journal readers may overwrite the plaintext they are given (wiping the
// document, that of a failed parse too, reaches the bytes it borrowed):
// they take a writable buffer only, so text that may only be read, such as
// a literal, does not compile.
TEST(JournalRecords, ReadersTakeOnlyWritablePlaintext) {
  static_assert(!ReadAsJournal<std::string_view> && !ReadAsJournalRest<std::string_view>);
  static_assert(!ReadAsJournal<const char*> && !ReadAsJournalRest<const char*>);
  static_assert(!ReadAsJournal<const std::string&> && !ReadAsJournalRest<const std::string&>);
  static_assert(ReadAsJournal<std::string&> && ReadAsJournalRest<std::string&>);
  static_assert(ReadAsJournal<std::span<char>> && ReadAsJournalRest<std::span<char>>);
  // A text that fails after a borrowed value has been read.
  std::string damaged = R"({"a":0}x)";
  EXPECT_FALSE(parse_journal(damaged));
  // The 1 stands where a fingerprint object is expected, so this text is sound JSON and fails only
  // while the journal is being read.
  std::string rest = R"({"operation":null,"fingerprints":{"A":1}})";
  EXPECT_FALSE(parse_journal_after_baseline(rest));
}

TEST(JournalRecords, IntakeRoundTrip) {
  const Entry entry{"d/f.txt", 3, kSha, 10, std::string(64, 'e'), {Part{kId, 3}}};
  // The five records cover a download and a deletion with nothing known of what stood there, a
  // download over a known file, a download where nothing stood, and a deletion already seen.
  // StoodThere{} is a known "nothing" and is written as null, while an unset `before` is left out,
  // so the two must stay distinct through the trip.
  const Intake intake{.journal = std::string(32, 'a'),
                      .files = {IntakeRecord{"d/f.txt", kSha, entry},
                                IntakeRecord{"Б.txt", std::string(64, '0'), {}},
                                IntakeRecord{.path = "d/f.txt",
                                             .sha256 = kSha,
                                             .entry = entry,
                                             .before = StoodThere{FileIdentity{2049, 77, 1'700'000'000, 999'999'999}}},
                                IntakeRecord{.path = "new.txt", .sha256 = kSha, .entry = entry, .before = StoodThere{}},
                                IntakeRecord{.path = "gone.txt", .sha256 = kSha, .seen = true}}};
  const std::string text = write_intake_json(intake);
  EXPECT_TRUE(text.starts_with(R"({"journal":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","files":[{"path":"d/f.txt","sha256":)"))
      << text;
  auto read = parse_intake(text);
  ASSERT_TRUE(read) << text;
  EXPECT_EQ(*read, intake);
  // What stood there and whether a pass saw it happen are written only when
  // known, so records without them read as before.
  EXPECT_NE(text.find(R"("before":{"device":2049,"inode":77,"changed":[1700000000,999999999]})"), std::string::npos);
  EXPECT_NE(text.find(R"("path":"new.txt","sha256":")" + kSha + R"(","entry":)"), std::string::npos);
  EXPECT_NE(text.find(R"("before":null})"), std::string::npos);
  EXPECT_NE(text.find(R"("entry":null,"seen":true})"), std::string::npos);
  // Both searches must stop at the same place: the record for "Б.txt" then closes right after its
  // entry, with no "before" or "seen" member. If the longer text were absent, its search would
  // give npos and differ.
  EXPECT_EQ(text.find(R"("path":"Б.txt","sha256":")" + std::string(64, '0') + R"(","entry":null})"),
            text.find(R"("path":"Б.txt")"));
  // No journal yet, no file.
  EXPECT_EQ(write_intake_json(Intake{}), R"({"journal":null,"files":[]})");
  // A missing "journal" reads like null, but "files" is required, as the first refused text below
  // shows.
  EXPECT_EQ(parse_intake(R"({"files":[]})").value(), Intake{});
}

TEST(JournalRecords, IntakeRefusals) {
  // Each text is well-formed JSON, so it is the shape that gets it refused. In the two longer
  // "before" texts one has a single number for the change time and the other lacks the inode.
  const char* const refused[] = {
      R"({"journal":null})",                                               // no files
      R"({"journal":7,"files":[]})",                                       // journal not a string
      R"({"journal":null,"files":[{"path":"a"}]})",                        // no content
      R"({"journal":null,"files":[{"sha256":"x","entry":null}]})",         // no path
      R"({"journal":null,"files":[{"path":"a","sha256":"x","entry":1}]})",  // entry not an entry
      R"({"journal":null,"files":{}})",                                    // files not a list
      R"({"journal":null,"files":[{"path":"a","sha256":"x","before":1}]})",  // before not a file
      R"({"journal":null,"files":[{"path":"a","sha256":"x","before":{"device":1,"inode":2,"changed":[3]}}]})",
      R"({"journal":null,"files":[{"path":"a","sha256":"x","before":{"device":1,"changed":[3,4]}}]})",
      R"({"journal":null,"files":[{"path":"a","sha256":"x","seen":"yes"}]})",  // seen not a truth value
  };
  for (const char* text : refused) EXPECT_FALSE(parse_intake(text)) << text;
  // A record without "entry" is accepted and reads as a deletion, and the unknown member "later"
  // is skipped.
  EXPECT_TRUE(parse_intake(R"({"journal":null,"files":[{"path":"a","sha256":"x"}],"later":1})"));
}

}  // namespace
}  // namespace sc
