// A pass killed outright (SIGKILL: no clean-up, no destructors, no flush) at
// a chosen point of its change: after the write-ahead, after the first part
// was stored, after publishing. The next pass, in a new process, finishes the
// change from the journal exactly once and loses no file. A pass killed
// while it places a download leaves its download file, which the next pass
// removes. A pass killed anywhere among its downloads and deletions leaves
// the next pass to take what it took in for the server's, not for local
// edits: no conflict copy, no deleted file back.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "core/hex.h"
#include "desktop-core/sync/local_operations.h"
#include "desktop-core/sync/sync_pass_kill_fixture.h"

namespace sc {
namespace {

class KilledPassTest : public SyncPassTest, public ::testing::WithParamInterface<FileStateKind> {};

TEST_P(KilledPassTest, NextPassCompletesTheChangeOnce) {
  put(*a, "one.txt", "first");
  put(*a, "two.txt", "second");
  const FileStateKind die_at = GetParam();

  KillOrder order{.base_url = service.base_url(),
                  .token = token,
                  .master_key = hex_string(master.view()),
                  .account_id = hex_string(account_id),
                  .signing_key = hex_string(a->signing_key.view()),
                  .sync_folder = a->root.root.string(),
                  .state_folder = a->state.path().string(),
                  .die_at = static_cast<int>(die_at)};
  for (const auto& member : members) order.members.push_back(hex_string(member));
  const ScratchFolder scratch;
  write_order(scratch.path() / "order", order);

  const int status = run_child(scratch.path() / "order");
  ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  const std::uint64_t published = head_version();
  EXPECT_EQ(published, die_at == FileStateKind::Protected ? 1u : 0u);
  auto journal = load_journal(a->root, a->context);
  ASSERT_TRUE(journal.has_value());
  ASSERT_TRUE(journal->operation.has_value());
  if (die_at == FileStateKind::Sent) {
    EXPECT_EQ(count_requests("PUT", "/v1/objects/"), 1u);
  }

  const std::size_t puts_before = count_requests("PUT", "/v1/objects/");
  ASSERT_TRUE(pass(*a).has_value());
  EXPECT_EQ(head_version(), 1u);
  EXPECT_EQ(service.folder_head(user_id).second, journal->operation->catalog_id);
  // Parts stored before the kill are not sent again; the catalogue object is
  // sent once, unless the killed pass had published it already.
  const std::size_t file_parts_left = die_at == FileStateKind::Uploading ? 2u : die_at == FileStateKind::Sent ? 1u : 0u;
  const std::size_t catalogues_left = die_at == FileStateKind::Protected ? 0u : 1u;
  EXPECT_EQ(count_requests("PUT", "/v1/objects/") - puts_before, file_parts_left + catalogues_left);
  ASSERT_TRUE(converge());
  EXPECT_EQ(head_version(), 1u);
  EXPECT_EQ(snapshot(*b), snapshot(*a));
  EXPECT_EQ(snapshot(*b).size(), 2u);
}

// The download files in and below a folder.
std::vector<std::filesystem::path> download_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
    if (item.path().filename().string().starts_with(kDownloadPrefix)) found.push_back(item.path());
  }
  return found;
}

TEST_F(SyncPassTest, DownloadFileOfAKilledPassIsRemovedByTheNext) {
  const Bytes content = pattern_bytes(300'000);
  std::filesystem::create_directories(b->at("Папка"));
  write_file(b->at("Папка/report.bin"), content);
  ASSERT_TRUE(pass(*b).has_value());

  KillOrder order{.base_url = service.base_url(),
                  .token = token,
                  .master_key = hex_string(master.view()),
                  .account_id = hex_string(account_id),
                  .signing_key = hex_string(a->signing_key.view()),
                  .sync_folder = a->root.root.string(),
                  .state_folder = a->state.path().string(),
                  .die_at = kDieAtDownloadPlacement};
  for (const auto& member : members) order.members.push_back(hex_string(member));
  const ScratchFolder scratch;
  write_order(scratch.path() / "order", order);
  const int status = run_child(scratch.path() / "order");
  ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
  ASSERT_EQ(WTERMSIG(status), SIGKILL);
  ASSERT_EQ(download_files(a->root.root).size(), 1u);  // complete, never placed
  EXPECT_FALSE(std::filesystem::exists(a->at("Папка/report.bin")));

  ASSERT_TRUE(pass(*a).has_value());
  EXPECT_TRUE(download_files(a->root.root).empty());
  EXPECT_EQ(read_file(a->at("Папка/report.bin")), content);
}

// Two computers of a fresh account, as SetUp makes them, for each round of
// a sweep that needs the world from the start again.
class KilledAmongDownloadsTest : public SyncPassTest {
 public:
  void start_over(std::size_t round) {
    user_id = service.create_account("anna+" + std::to_string(round) + "@example.org", "correct horse");
    token = service.create_session(user_id);
    service.set_device_status(user_id, kDeviceId, "active");
    service.set_device_reserve(user_id, kDeviceId, true);
    master = TestComputer::random_key();
    ASSERT_TRUE(system_random().fill(account_id));
    a = std::make_unique<SyncComputer>(service.base_url(), token, master, account_id);
    b = std::make_unique<SyncComputer>(service.base_url(), token, master, account_id);
    members = {a->public_key(), b->public_key()};
  }

  bool killed_pass(const SyncComputer& computer, std::size_t point, const std::vector<testing::FsCall>& calls) {
    return sc::killed_pass(*this, computer, point, calls);
  }

  void diverge();
  void edit_again_and_restore();
  void expect_taken_in(const std::map<std::string, std::string>& latest);
};

// The sweeps over every kill point are long: each runs as a few shards,
// which ctest runs side by side. Shard k of n takes the kill points
// k + 1, k + 1 + n, k + 1 + 2n, ... up to the first the pass outlives.
constexpr std::size_t kSweepShards = 4;

class KilledAmongDownloadsSweep : public KilledAmongDownloadsTest,
                                  public ::testing::WithParamInterface<std::size_t> {};

bool names_a_conflict_copy(const std::string& path) { return path.find("(конфликт ") != std::string::npos; }

// The kill points of the sweeps below: the calls that change the disk
// (moves, removals, flushes), or with SC_KILLED_PASS_EVERY_CALL=1 every call
// of the file-system layer (far more rounds).
std::vector<testing::FsCall> kill_points() {
  if (std::getenv("SC_KILLED_PASS_EVERY_CALL") == nullptr) {
    return {testing::FsCall::Rename, testing::FsCall::Unlink, testing::FsCall::Sync};
  }
  std::vector<testing::FsCall> calls;
  for (std::size_t kind = 0; kind < testing::kFsCallCount; ++kind) calls.push_back(static_cast<testing::FsCall>(kind));
  return calls;
}

constexpr std::size_t kMostKillPoints = 400;
const Bytes kZOne = pattern_bytes(70'000, 1);
const Bytes kZTwo = pattern_bytes(70'000, 2);
const Bytes kZThree = pattern_bytes(70'000, 3);

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The first steps of the sweeps: both computers in step with f.txt, d/m.txt,
// g.txt and z.bin; then a edits f.txt, moves d/m.txt to e/m.txt, deletes
// g.txt and rewrites z.bin, and publishes.
void KilledAmongDownloadsTest::diverge() {
  put(*a, "f.txt", "f one");
  put(*a, "d/m.txt", "m one");
  put(*a, "g.txt", "g one");
  write_file(a->at("z.bin"), kZOne);
  ASSERT_TRUE(converge());
  put(*a, "f.txt", "f two");
  std::filesystem::create_directories(a->at("e"));
  std::filesystem::rename(a->at("d/m.txt"), a->at("e/m.txt"));
  std::filesystem::remove(a->at("g.txt"));
  write_file(a->at("z.bin"), kZTwo);
  ASSERT_TRUE(pass(*a).has_value());
}

// a edits f.txt and e/m.txt again, publishes, and brings g.txt back from the
// trash: the same entry as before its deletion.
void KilledAmongDownloadsTest::edit_again_and_restore() {
  put(*a, "f.txt", "f three");
  put(*a, "e/m.txt", "m two");
  ASSERT_TRUE(pass(*a).has_value());
  auto head = fetch_head(a->context);
  ASSERT_TRUE(head.has_value());
  auto catalog = fetch_catalog(a->context, *head, members);
  ASSERT_TRUE(catalog.has_value());
  std::vector<std::string> restored;
  for (const TrashEntry& item : catalog->trash) {
    if (item.entry.path == "g.txt") restored.push_back(trash_id(item));
  }
  ASSERT_EQ(restored.size(), 1u);
  ASSERT_TRUE(change_trash(a->root, a->context, members, restored, true, a->clock).has_value());
}

// b's next pass leaves b with exactly `latest` and publishes nothing else (no
// conflict copy, nothing deleted brought back); then both converge on it.
void KilledAmongDownloadsTest::expect_taken_in(const std::map<std::string, std::string>& latest) {
  ASSERT_TRUE(pass(*b).has_value());
  for (const auto& [path, sha256] : hashes(snapshot(*b))) EXPECT_FALSE(names_a_conflict_copy(path)) << path;
  EXPECT_EQ(hashes(snapshot(*b)), hashes(latest));
  EXPECT_EQ(server_files(*a), hashes(latest));
  ASSERT_TRUE(converge());
  EXPECT_EQ(hashes(snapshot(*a)), hashes(latest));
  EXPECT_EQ(hashes(snapshot(*b)), hashes(latest));
}

// b's pass takes in a's edit of f.txt, its move of d/m.txt to e/m.txt, its
// deletion of g.txt and its new z.bin, and is killed at every point it
// reaches: before and after each write of the record of what it takes in,
// each download's flush and move, each deletion, the folders' flushes and
// the journal's save. Then a edits f.txt and e/m.txt again and restores
// g.txt from the trash, and b's next pass, in a new process, must take all
// of it in as a completed pass would have: no conflict copy, every file at
// a's latest version, neither d/m.txt nor any other deleted file back. The
// pass ending before its last call is the completed pass itself.
TEST_P(KilledAmongDownloadsSweep, NextPassTakesInWhatAKilledPassDownloadedOrDeleted) {
  const std::map<std::string, std::string> latest{
      {"e/m.txt", "m two"}, {"f.txt", "f three"}, {"g.txt", "g one"}, {"z.bin", text_of(kZTwo)}};
  bool killed = true;
  for (std::size_t point = GetParam() + 1; killed && point <= kMostKillPoints; point += kSweepShards) {
    SCOPED_TRACE("killed before call " + std::to_string(point));
    if (point > kSweepShards) start_over(point);
    diverge();
    killed = killed_pass(*b, point, kill_points());
    edit_again_and_restore();
    expect_taken_in(latest);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_FALSE(killed) << "the pass still had calls left after " << kMostKillPoints << " kill points";
}

// The same with the next pass killed too, at every point it reaches, after
// the first was killed once everything was taken in but before its journal
// was in place (its fifth rename: the record, three downloads, then the
// journal). The second pass must record again what the first took in
// beside what it takes in itself: a third pass, after a has changed z.bin
// (taken in by the first pass only) and f.txt once more, still finds no
// conflict.
TEST_P(KilledAmongDownloadsSweep, PassKilledAgainKeepsWhatTheKilledOneBeforeItTookIn) {
  const std::map<std::string, std::string> latest{
      {"e/m.txt", "m two"}, {"f.txt", "f four"}, {"g.txt", "g one"}, {"z.bin", text_of(kZThree)}};
  const std::map<std::string, std::string> all_taken_in{
      {"e/m.txt", "m one"}, {"f.txt", "f two"}, {"z.bin", text_of(kZTwo)}};
  bool killed = true;
  for (std::size_t point = GetParam() + 1; killed && point <= kMostKillPoints; point += kSweepShards) {
    SCOPED_TRACE("second pass killed before call " + std::to_string(point));
    if (point > kSweepShards) start_over(point);
    diverge();
    ASSERT_TRUE(killed_pass(*b, 5, {testing::FsCall::Rename}));
    ASSERT_EQ(snapshot(*b), all_taken_in);
    edit_again_and_restore();
    killed = killed_pass(*b, point, kill_points());
    put(*a, "f.txt", "f four");
    write_file(a->at("z.bin"), kZThree);
    ASSERT_TRUE(pass(*a).has_value());
    expect_taken_in(latest);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_FALSE(killed) << "the pass still had calls left after " << kMostKillPoints << " kill points";
}

// Both computers hold f.txt = "one". a publishes "two" and b's pass is killed
// before or after it places the download; a publishes "three" and b's next
// pass is killed the same way. Then b's user writes nothing, or writes back
// "one", "two" or "three" (an editor's undo), in place. b's next pass must
// keep whatever the user wrote, in the folder or on the service, and a's
// "three" too; when the user wrote nothing, no conflict copy appears and b
// simply takes "three" in.
TEST_P(KilledAmongDownloadsSweep, AVersionWrittenBackAfterKilledPassesIsKeptAndNothingElseConflicts) {
  // The renames of a pass that downloads f.txt: the record of what it takes
  // in, the download's placement, the journal.
  constexpr std::size_t kBeforePlacement = 2;
  constexpr std::size_t kAfterPlacement = 3;
  const std::optional<std::string> writes[] = {std::nullopt, "one", "two", "three"};
  // The shard picks where each of the two passes is killed; its rounds are
  // what the user writes in between.
  static_assert(kSweepShards == 4);
  const std::size_t first = GetParam() / 2 == 0 ? kBeforePlacement : kAfterPlacement;
  const std::size_t second = GetParam() % 2 == 0 ? kBeforePlacement : kAfterPlacement;
  std::size_t round = 0;
  for (const std::optional<std::string>& written : writes) {
    SCOPED_TRACE("first pass killed before rename " + std::to_string(first) + ", second before rename " +
                 std::to_string(second) + ", the user writes " + written.value_or("nothing"));
    if (round++ > 0) start_over(round);
    put(*a, "f.txt", "one");
    ASSERT_TRUE(converge());
    put(*a, "f.txt", "two");
    ASSERT_TRUE(pass(*a).has_value());
    ASSERT_TRUE(killed_pass(*b, first, {testing::FsCall::Rename}));
    put(*a, "f.txt", "three");
    ASSERT_TRUE(pass(*a).has_value());
    ASSERT_TRUE(killed_pass(*b, second, {testing::FsCall::Rename}));
    const char* const holds = second == kAfterPlacement ? "three" : first == kAfterPlacement ? "two" : "one";
    ASSERT_EQ(get(*b, "f.txt"), holds);  // beside a download file never placed, when killed before
    if (written) write_in_place(b->at("f.txt"), *written);

    ASSERT_TRUE(pass(*b).has_value());
    std::set<std::string> kept;
    for (const auto& [path, sha256] : hashes(snapshot(*b))) kept.insert(sha256);
    for (const auto& [path, sha256] : server_files(*a)) kept.insert(sha256);
    if (written) {
      EXPECT_TRUE(kept.contains(sha256_hex(as_bytes(*written)))) << "the user's " << *written;
    }
    EXPECT_TRUE(kept.contains(sha256_hex(as_bytes(std::string_view("three"))))) << "a's three";
    if (!written) {
      EXPECT_EQ(snapshot(*b), (std::map<std::string, std::string>{{"f.txt", "three"}}));
      EXPECT_EQ(server_files(*a), hashes({{"f.txt", "three"}}));
    }
    EXPECT_FALSE(std::filesystem::exists(journal_sibling(b->root, "intake")));
    ASSERT_TRUE(converge());
    EXPECT_EQ(snapshot(*a), snapshot(*b));
    if (::testing::Test::HasFailure()) return;
  }
}

// Both computers hold f.txt and g.txt; a edits f.txt or deletes g.txt, and
// b's pass is killed once it has recorded what it takes in, before it
// places or removes anything. Then, before b's next pass, nothing happens,
// or the volume's device numbers change (as a reboot can renumber a btrfs
// subvolume, an LVM or dm-crypt volume or a removable disk), or the record
// loses what it says of the files it found (as one written before records
// said it). In every case b's next pass simply takes a's change in: no
// conflict copy, and the deleted g.txt stays deleted on both computers and
// on the service.
TEST_F(KilledAmongDownloadsTest, AKilledPassFollowedByARebootOrAnUpgradeTakesTheChangeInCleanly) {
  enum class Change { Edit, Deletion };
  enum class Between { Nothing, DevicesRenumbered, RecordWithoutWhatStoodThere };
  std::size_t round = 0;
  for (const Change change : {Change::Edit, Change::Deletion}) {
    for (const Between between :
         {Between::Nothing, Between::DevicesRenumbered, Between::RecordWithoutWhatStoodThere}) {
      SCOPED_TRACE(std::string(change == Change::Edit ? "edit" : "deletion") + ", then " +
                   (between == Between::Nothing             ? "nothing"
                    : between == Between::DevicesRenumbered ? "devices renumbered"
                                                            : "a record without what stood there"));
      if (round++ > 0) start_over(round);
      put(*a, "f.txt", "one");
      put(*a, "g.txt", "g");
      ASSERT_TRUE(converge());
      if (change == Change::Edit) {
        put(*a, "f.txt", "two");
      } else {
        std::filesystem::remove(a->at("g.txt"));
      }
      ASSERT_TRUE(pass(*a).has_value());
      // The first rename puts the record in place; the next rename or
      // removal would take the change in.
      ASSERT_TRUE(killed_pass(*b, 2, {testing::FsCall::Rename, testing::FsCall::Unlink}));
      ASSERT_TRUE(std::filesystem::exists(journal_sibling(b->root, "intake")));
      ASSERT_EQ(get(*b, "f.txt"), "one");  // beside the download file, never placed
      ASSERT_EQ(get(*b, "g.txt"), "g");

      if (between == Between::DevicesRenumbered) b->fs.set_device_offset(7);
      if (between == Between::RecordWithoutWhatStoodThere) {
        auto record = load_intake(b->root, b->context);
        ASSERT_TRUE(record.has_value() && record->has_value());
        Intake older = **record;
        for (IntakeRecord& file : older.files) {
          ASSERT_TRUE(file.before.has_value());
          file.before.reset();
        }
        ASSERT_TRUE(save_intake(b->root, b->context, older).has_value());
      }

      const std::map<std::string, std::string> latest =
          change == Change::Edit ? std::map<std::string, std::string>{{"f.txt", "two"}, {"g.txt", "g"}}
                                 : std::map<std::string, std::string>{{"f.txt", "one"}};
      ASSERT_TRUE(pass(*b).has_value());
      EXPECT_EQ(snapshot(*b), latest);
      EXPECT_EQ(server_files(*a), hashes(latest));
      EXPECT_FALSE(std::filesystem::exists(journal_sibling(b->root, "intake")));
      ASSERT_TRUE(converge());
      EXPECT_EQ(snapshot(*a), latest);
      EXPECT_EQ(snapshot(*b), latest);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// a renames a file changing only the letter case of its name, and b's pass
// is killed after it placed the new spelling and before it removed the old
// one: both spellings stand side by side in b's folder. Then a may edit the
// file again, and b's user may edit either spelling; b's user adds g.txt in
// any case. b's next pass finishes the rename: the old spelling goes for
// good, nothing b's user wrote is lost and all of it is published, and both
// computers end equal to the service. When b's user wrote nothing to the
// file, no conflict copy appears.
TEST_F(KilledAmongDownloadsTest, CaseOnlyRenameLeftHalfDoneByAKilledPassIsFinished) {
  using Files = std::map<std::string, std::string>;
  enum class BEdits { Nothing, NewSpelling, OldSpelling };
  struct Case {
    std::string from;
    std::string to;
    bool a_edits_again;
    BEdits b_edits;
  };
  const Case cases[] = {
      {"F.txt", "f.txt", false, BEdits::Nothing},     {"f.txt", "F.txt", false, BEdits::Nothing},
      {"F.txt", "f.txt", true, BEdits::Nothing},      {"f.txt", "F.txt", true, BEdits::Nothing},
      {"F.txt", "f.txt", false, BEdits::NewSpelling}, {"F.txt", "f.txt", false, BEdits::OldSpelling},
      {"f.txt", "F.txt", false, BEdits::OldSpelling},
  };
  std::size_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " renamed to " + c.to + (c.a_edits_again ? ", edited again on a" : "") +
                 ", b edits " + std::to_string(static_cast<int>(c.b_edits)));
    if (round++ > 0) start_over(round);
    put(*a, c.from, "one");
    ASSERT_TRUE(converge());
    std::filesystem::rename(a->at(c.from), a->at(c.to));
    ASSERT_TRUE(pass(*a).has_value());
    ASSERT_TRUE(killed_pass(*b, 1, {testing::FsCall::Unlink}));
    ASSERT_EQ(snapshot(*b), (Files{{c.from, "one"}, {c.to, "one"}}));

    const std::string latest = c.a_edits_again ? "two" : "one";
    if (c.a_edits_again) {
      put(*a, c.to, "two");
      ASSERT_TRUE(pass(*a).has_value());
    }
    Files expected{{c.to, latest}, {"g.txt", "new on b"}};
    if (c.b_edits == BEdits::NewSpelling) {
      put(*b, c.to, "edited on b");
      expected[c.to + " (конфликт 2026-03-09 1)"] = "edited on b";
    }
    if (c.b_edits == BEdits::OldSpelling) {
      put(*b, c.from, "edited on b");
      expected[c.from + " (конфликт 2026-03-09 1)"] = "edited on b";
    }
    put(*b, "g.txt", "new on b");

    ASSERT_TRUE(pass(*b).has_value());
    EXPECT_EQ(snapshot(*b), expected);
    EXPECT_EQ(server_files(*a), hashes(expected));
    ASSERT_TRUE(converge());
    EXPECT_EQ(snapshot(*a), expected);
    EXPECT_EQ(snapshot(*b), expected);
    if (::testing::Test::HasFailure()) return;
  }
}

// a renames a folder changing only the letter case of its name (Docs/ to
// docs/), and b's pass that takes the rename in is killed at every point it
// reaches: some files may stand under the new spelling, some under the old.
// b's next pass finishes the rename: every file under docs/ only (a download
// file left in docs/ aside), nothing sent to the trash. Once both computers
// are in step, they equal the service, and the emptied Docs/ is gone too.
TEST_P(KilledAmongDownloadsSweep, CaseOnlyFolderRenameLeftHalfDoneByAKilledPassIsFinished) {
  using Files = std::map<std::string, std::string>;
  const Files expected{{"docs/Sub/y.txt", "y"}, {"docs/w.txt", "w"}, {"docs/x.txt", "x"}};
  bool killed = true;
  for (std::size_t point = GetParam() + 1; killed && point <= kMostKillPoints; point += kSweepShards) {
    SCOPED_TRACE("killed before call " + std::to_string(point));
    if (point > kSweepShards) start_over(point);
    put(*a, "Docs/w.txt", "w");
    put(*a, "Docs/x.txt", "x");
    put(*a, "Docs/Sub/y.txt", "y");
    ASSERT_TRUE(converge());
    std::filesystem::rename(a->at("Docs"), a->at("docs"));
    ASSERT_TRUE(pass(*a).has_value());
    killed = killed_pass(*b, point, kill_points());

    ASSERT_TRUE(pass(*b).has_value());
    Files files = snapshot(*b);
    std::erase_if(files, [](const auto& file) { return file.first.find(kDownloadPrefix) != std::string::npos; });
    EXPECT_EQ(files, expected);
    EXPECT_EQ(server_files(*a), hashes(expected));
    ASSERT_TRUE(converge());
    EXPECT_EQ(snapshot(*a), expected);
    EXPECT_EQ(snapshot(*b), expected);
    EXPECT_FALSE(std::filesystem::exists(b->at("Docs")));
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_FALSE(killed) << "the pass still had calls left after " << kMostKillPoints << " kill points";
}

// a publishes e.txt, and b's pass that downloads it is killed once the file
// is in place, before its journal is saved; then a deletes e.txt, and b's
// user makes a second spelling of it (E.txt, or e.txt when the download took
// E.txt) with content of their own. b's next pass keeps the downloaded
// spelling, so it is the one a's deletion removes; the user's file is then
// published. Before, the walk kept whichever name sorts first, and the
// deleted file stayed on b beside the user's for good.
TEST_F(KilledAmongDownloadsTest, ASecondSpellingMadeAfterAKilledDownloadLeavesTheDownloadToTheDeletion) {
  constexpr std::size_t kBeforeTheJournal = 3;  // renames: the record, the download, the journal
  std::size_t round = 0;
  for (const auto& [downloaded, made] : {std::pair{"e.txt", "E.txt"}, std::pair{"E.txt", "e.txt"}}) {
    SCOPED_TRACE(std::string("downloaded ") + downloaded + ", the user makes " + made);
    if (round++ > 0) start_over(round);
    ASSERT_TRUE(pass(*b).has_value());
    put(*a, downloaded, "deleted on a");
    ASSERT_TRUE(pass(*a).has_value());
    ASSERT_TRUE(killed_pass(*b, kBeforeTheJournal, {testing::FsCall::Rename}));
    ASSERT_EQ(get(*b, downloaded), "deleted on a");
    std::filesystem::remove(a->at(downloaded));
    ASSERT_TRUE(pass(*a).has_value());
    put(*b, made, "the user's");

    const std::map<std::string, std::string> expected{{made, "the user's"}};
    ASSERT_TRUE(converge());
    EXPECT_EQ(snapshot(*b), expected);
    EXPECT_EQ(snapshot(*a), expected);
    EXPECT_EQ(server_files(*a), hashes(expected));
    if (::testing::Test::HasFailure()) return;
  }
}

// The record of what a pass was about to take in counts only for the journal
// save it names. Here b holds a's second version of f.txt as a killed pass
// would have left it, with a record naming either b's journal as it stands
// (the server's version is taken for the baseline's: no conflict), an older
// save or no journal at all (stale: the file is judged against the
// baseline, a local edit). Either way the record is gone after the pass.
TEST_F(SyncPassTest, RecordOfWhatWasTakenInCountsOnlyForTheJournalSaveItNames) {
  enum class Names { TheJournal, AnotherSave, NoJournal };
  for (const Names names : {Names::TheJournal, Names::AnotherSave, Names::NoJournal}) {
    SCOPED_TRACE(static_cast<int>(names));
    const std::string name = "f" + std::to_string(static_cast<int>(names)) + ".txt";
    put(*a, name, "one");
    ASSERT_TRUE(converge());
    put(*a, name, "two");
    ASSERT_TRUE(pass(*a).has_value());
    auto head = fetch_head(a->context);
    ASSERT_TRUE(head.has_value());
    auto catalog = fetch_catalog(a->context, *head, members);
    ASSERT_TRUE(catalog.has_value());
    const auto second = std::find_if(catalog->files.begin(), catalog->files.end(),
                                     [&](const Entry& entry) { return entry.path == name; });
    ASSERT_NE(second, catalog->files.end());

    auto journal = load_journal_beside(b->root, b->context, {});
    ASSERT_TRUE(journal.has_value());
    ASSERT_TRUE(journal->id.has_value());
    std::optional<std::string> named;
    if (names == Names::TheJournal) named = journal->id;
    if (names == Names::AnotherSave) named = std::string(32, 'e');
    put(*b, name, "two");
    ASSERT_TRUE(save_intake(b->root, b->context, Intake{named, {IntakeRecord{name, second->sha256, *second}}}));

    put(*a, name, "three");
    ASSERT_TRUE(pass(*a).has_value());
    ASSERT_TRUE(pass(*b).has_value());
    EXPECT_EQ(get(*b, name), "three");
    std::size_t copies = 0;
    for (const auto& [path, content] : snapshot(*b)) {
      if (path.find("(конфликт ") != std::string::npos) ++copies;
    }
    EXPECT_EQ(copies, names == Names::TheJournal ? 0u : 1u);
    EXPECT_FALSE(std::filesystem::exists(journal_sibling(b->root, "intake")));
    ASSERT_TRUE(converge());
    for (const auto& [path, content] : snapshot(*b)) {
      if (path.find("(конфликт ") != std::string::npos) std::filesystem::remove(b->at(path));
    }
    ASSERT_TRUE(converge());
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, KilledAmongDownloadsSweep, ::testing::Range<std::size_t>(0, kSweepShards));

INSTANTIATE_TEST_SUITE_P(Events, KilledPassTest,
                         ::testing::Values(FileStateKind::Uploading, FileStateKind::Sent, FileStateKind::Protected),
                         [](const auto& info) {
                           switch (info.param) {
                             case FileStateKind::Uploading: return std::string("AfterTheWriteAhead");
                             case FileStateKind::Sent: return std::string("AfterTheFirstPart");
                             default: return std::string("AfterPublishing");
                           }
                         });

}  // namespace
}  // namespace sc
