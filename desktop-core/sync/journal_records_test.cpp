#include "desktop-core/sync/journal_records.h"

#include <gtest/gtest.h>

namespace sc {
namespace {

const std::string kSha(64, 'c');
const std::string kId(32, 'd');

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
  journal.fingerprints["Б.TXT"] = Fingerprint{"б.txt", 3, 1'700'000'000, 999'999'999, kSha};
  journal.fingerprints["A.TXT"] = Fingerprint{"a.txt", 0, 0, 0, kSha};
  journal.folder = FolderIdentity{7, 8};
  return journal;
}

TEST(JournalRecords, RoundTrip) {
  const Journal journal = full_journal();
  const std::string text = write_journal_json(journal);
  auto read = parse_journal(text);
  ASSERT_TRUE(read) << text;
  EXPECT_EQ(*read, journal);
  // Fingerprints in ascending byte order of their keys; the stamp as a pair.
  EXPECT_LT(text.find("\"A.TXT\""), text.find("\"Б.TXT\""));
  EXPECT_NE(text.find(R"("stamp":[1700000000,999999999])"), std::string::npos);
  // All eight operation keys, in order.
  const std::string keys[] = {"\"previous\"", "\"catalog_id\"", "\"catalog\"", "\"uploads\"",
                              "\"trash\"",    "\"purge\"",      "\"marks\"",   "\"moves\""};
  std::size_t at = text.find("\"operation\"");
  for (const auto& key : keys) {
    const std::size_t next = text.find(key, at);
    ASSERT_NE(next, std::string::npos) << key;
    at = next;
  }
}

TEST(JournalRecords, EmptyJournal) {
  auto journal = parse_journal("{}");
  ASSERT_TRUE(journal);
  EXPECT_EQ(*journal, Journal{});
  EXPECT_EQ(write_journal_json(Journal{}), R"({"baseline":null,"operation":null,"fingerprints":{}})");
  // Unknown members are skipped, so older readers skip "folder" too.
  EXPECT_TRUE(parse_journal(R"({"later":[1,{"x":2}],"fingerprints":{}})"));
}

TEST(JournalRecords, OperationFields) {
  Operation base;
  base.catalog_id = kId;
  json::Writer writer;
  write_operation(writer, base);
  std::string text = writer.take();
  auto read_text = [](const std::string& t) { return read_operation(json::parse(t).value().root()); };
  ASSERT_TRUE(read_text(text));

  const std::string without_marks_and_moves =
      R"({"previous":1,"catalog_id":"x","catalog":{"format":1,"version":2,"files":[]},"uploads":[],"trash":[],"purge":[]})";
  auto read = read_text(without_marks_and_moves);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->marks.empty());
  EXPECT_TRUE(read->moves.empty());
  EXPECT_FALSE(read_text(R"({"previous":1,"catalog_id":"x","catalog":{"format":1,"version":2,"files":[]},)"
                         R"("uploads":[],"trash":[]})"));
  EXPECT_FALSE(read_text(R"({"previous":1,"catalog_id":"x","catalog":{"format":1,"version":2,"files":[]},)"
                         R"("uploads":[],"trash":[],"purge":[],"moves":[["a","b"]]})"));
  EXPECT_FALSE(read_text(R"({"previous":1,"catalog_id":"x","catalog":{"format":1,"version":2,"files":[]},)"
                         R"("uploads":[],"trash":[],"purge":[],"moves":[["a","b","c","d"]]})"));
}

TEST(JournalRecords, FingerprintStamps) {
  auto journal_with_stamp = [](std::string_view stamp) {
    return parse_journal(R"({"fingerprints":{"A":{"path":"a","size":1,"stamp":)" + std::string(stamp) +
                         R"(,"sha256":"x"}}})");
  };
  EXPECT_TRUE(journal_with_stamp("[1,2]"));
  EXPECT_FALSE(journal_with_stamp("[1,2,3]"));
  EXPECT_FALSE(journal_with_stamp("[1]"));
  EXPECT_FALSE(journal_with_stamp("[-1,2]"));
  EXPECT_FALSE(journal_with_stamp("[1,4294967296]"));
}

TEST(JournalRecords, LaterFingerprintWins) {
  auto journal = parse_journal(
      R"({"fingerprints":{"A":{"path":"a","size":1,"stamp":[1,1],"sha256":"x"},)"
      R"("A":{"path":"A","size":2,"stamp":[2,2],"sha256":"y"}}})");
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->fingerprints.size(), 1u);
  EXPECT_EQ(journal->fingerprints.at("A").path, "A");
  EXPECT_EQ(journal->fingerprints.at("A").size, 2u);
}

TEST(JournalRecords, RestAfterATakenBaselineHasNoSecondOne) {
  const std::string rest = R"({"operation":null,"fingerprints":{}})";
  auto journal = parse_journal_after_baseline(rest);
  ASSERT_TRUE(journal);
  EXPECT_EQ(*journal, Journal{});
  EXPECT_EQ(parse_journal_after_baseline(R"({"operation":null,"fingerprints":{},"baseline":null})").error(),
            json::JsonError::Duplicate);
  EXPECT_EQ(parse_journal_after_baseline(R"([null,null,{}])").error(), json::JsonError::WrongType);
}

TEST(JournalRecords, IntakeRoundTrip) {
  const Entry entry{"d/f.txt", 3, kSha, 10, std::string(64, 'e'), {Part{kId, 3}}};
  const Intake intake{.journal = std::string(32, 'a'),
                      .files = {IntakeRecord{"d/f.txt", kSha, entry},
                                IntakeRecord{"Б.txt", std::string(64, '0'), {}}}};
  const std::string text = write_intake_json(intake);
  EXPECT_TRUE(text.starts_with(R"({"journal":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","files":[{"path":"d/f.txt","sha256":)"))
      << text;
  auto read = parse_intake(text);
  ASSERT_TRUE(read) << text;
  EXPECT_EQ(*read, intake);
  // No journal yet, no file.
  EXPECT_EQ(write_intake_json(Intake{}), R"({"journal":null,"files":[]})");
  EXPECT_EQ(parse_intake(R"({"files":[]})").value(), Intake{});
}

TEST(JournalRecords, IntakeRefusals) {
  const char* const refused[] = {
      R"({"journal":null})",                                               // no files
      R"({"journal":7,"files":[]})",                                       // journal not a string
      R"({"journal":null,"files":[{"path":"a"}]})",                        // no content
      R"({"journal":null,"files":[{"sha256":"x","entry":null}]})",         // no path
      R"({"journal":null,"files":[{"path":"a","sha256":"x","entry":1}]})",  // entry not an entry
      R"({"journal":null,"files":{}})",                                    // files not a list
  };
  for (const char* text : refused) EXPECT_FALSE(parse_intake(text)) << text;
  EXPECT_TRUE(parse_intake(R"({"journal":null,"files":[{"path":"a","sha256":"x"}],"later":1})"));
}

}  // namespace
}  // namespace sc
