/*
 * Runs the folder scan against real directory trees under /tmp and checks which files it reports,
 * which entries it skips and for what reason, and when content is hashed again. Some tests call
 * the whole scan; others call the walk and the fingerprinting separately, so that the tree can be
 * altered between the two. The fault-injecting file system serves as a probe: it records what was
 * opened, fails a chosen call or runs a hook just before one. Expected results use two forms of a
 * name, the spelling on disk and the upper-case key under which a file is stored.
 */
#include "desktop-core/sync/local_scan.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/hex.h"
#include "core/sha256.h"
#include "desktop-core/paths/fault_injecting_file_system.h"

namespace sc {
namespace {

namespace fs = std::filesystem;
using testing::FaultInjectingFileSystem;
using testing::FsCall;

// Expected digests come from the same hash function the program uses, so the tests prove which
// bytes were hashed, not that the hash is right.
std::string sha_of(std::string_view text) { return hex_string(sha256(as_bytes(text))); }

class LocalScanTest : public ::testing::Test {
 protected:
  // The outside folder is a sibling of the scanned one, so anything of it that turns up in a scan
  // can only have come through a link. A failed assertion here keeps the test body from running.
  void SetUp() override {
    // mkdtemp writes the unique name over the X characters in place, so this has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/sc-scan-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }
  // The unmount comes first because a mount point cannot be removed while something is mounted on
  // it. In tests that mount nothing it fails, and its result is ignored. The error code overload
  // keeps a failed removal from throwing.
  void TearDown() override {
    std::error_code ec;
    ::umount2((root_ / "mounted").c_str(), MNT_DETACH);
    fs::remove_all(base_, ec);
  }
  // Creates missing parent folders and truncates a file that already exists, so a second write to
  // a path changes the content of the same file instead of putting a new one in its place.
  void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // The paths come in the container's order, not sorted by path, so the test that expects several
  // files sorts both sides before comparing.
  static std::vector<std::string> paths_of(const LocalScan& scan) {
    std::vector<std::string> out;
    for (const auto& [key, file] : scan.files) out.push_back(file.path);
    return out;
  }
  // Path and reason must both match: an entry skipped for a different reason counts as not found.
  static bool skipped(const LocalScan& scan, const std::string& path, SkipReason reason) {
    return std::find(scan.skipped.begin(), scan.skipped.end(), SkippedEntry{path, reason}) != scan.skipped.end();
  }
  fs::path base_;
  fs::path root_;
  fs::path outside_;
};

TEST_F(LocalScanTest, AwkwardFolderScansToTheRegularFilesAndReportsTheRest) {
  write(root_ / "a.txt", "alpha");
  write(root_ / "Dir" / "b.txt", "beta");
  write(root_ / "Dir" / "Sub" / "c.txt", "gamma");
  write(outside_ / "secret.txt", "outside");
  fs::create_directory_symlink(outside_, root_ / "link_out");
  fs::create_symlink(outside_ / "secret.txt", root_ / "Dir" / "link_file");
  // Opening a FIFO for reading normally blocks until a writer appears, so a scan that opened this
  // one could hang instead of failing.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = (root_ / "sock").string();
  // The comparison is strict to leave room for the terminating zero, which the zero-initialised
  // address already holds after the copied bytes.
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), address.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  write(root_ / "notes?.txt", "q");
  // The byte 0xFF cannot occur in UTF-8. The skipped entry is expected to carry the replacement
  // character U+FFFD (bytes EF BF BD) in its place, so the reported path is valid text but no
  // longer the name on disk.
  write(root_ / "bad\xFF.txt", "not utf-8");
  write(root_ / "con.txt", "device");
  write(root_ / "what?" / "inner.txt", "behind a bad folder name");
  // Both names have the key SAME.TXT and no spelling is given, so the byte-wise smaller one is
  // kept: at the second letter 'A' (0x41) sorts before 'a' (0x61), which leaves SAME.txt as the
  // file and Same.txt as the skipped twin.
  write(root_ / "Same.txt", "one");
  write(root_ / "SAME.txt", "two");
  write(root_ / "~$draft.docx", "ignored");
  write(root_ / "Dir" / "Thumbs.db", "ignored");
  // The prefix followed by 32 lower-case hex digits is the form of an unfinished download and must
  // not be reported. The next name lacks the dash and the digits, so it is an ordinary file.
  write(root_ / ".sorelind-download-0123456789abcdef0123456789abcdef", "in progress");
  write(root_ / ".sorelind-download", "scanned");

  FaultInjectingFileSystem faulty;
  auto scan = scan_local_tree(root_, {}, {}, faulty);
  ::close(sock);
  ASSERT_TRUE(scan) << static_cast<int>(scan.error());

  std::vector<std::string> expected{".sorelind-download", "a.txt", "Dir/b.txt", "Dir/Sub/c.txt", "SAME.txt"};
  std::vector<std::string> found = paths_of(*scan);
  std::sort(expected.begin(), expected.end());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, expected);
  EXPECT_EQ(scan->files.at("A.TXT").sha256, sha_of("alpha"));
  EXPECT_EQ(scan->files.at("DIR/SUB/C.TXT").sha256, sha_of("gamma"));
  EXPECT_EQ(scan->files.at("SAME.TXT").sha256, sha_of("two"));
  EXPECT_EQ(scan->files.at("A.TXT").size, 5u);

  EXPECT_TRUE(skipped(*scan, "link_out", SkipReason::Link));
  EXPECT_TRUE(skipped(*scan, "Dir/link_file", SkipReason::Link));
  EXPECT_TRUE(skipped(*scan, "pipe", SkipReason::NotRegularFile));
  EXPECT_TRUE(skipped(*scan, "sock", SkipReason::NotRegularFile));
  EXPECT_TRUE(skipped(*scan, "notes?.txt", SkipReason::BreaksPathRules));
  EXPECT_TRUE(skipped(*scan, "con.txt", SkipReason::BreaksPathRules));
  EXPECT_TRUE(skipped(*scan, "what?", SkipReason::BreaksPathRules));
  EXPECT_TRUE(skipped(*scan, "bad\xEF\xBF\xBD.txt", SkipReason::NotUnicode));
  EXPECT_TRUE(skipped(*scan, "Same.txt", SkipReason::SameKey));
  // The total shows what leaves no entry at all: the ignored names, the unfinished download, and
  // inner.txt, which is covered by the single entry for its folder "what?".
  EXPECT_EQ(scan->skipped.size(), 9u);

  // Nothing outside was followed and no FIFO, socket or link was opened.
  for (const auto& name : faulty.opened_names()) {
    EXPECT_EQ(name.find("outside"), std::string::npos) << name;
    // Whole names are compared here. A file in a subfolder is opened by its last component, so
    // link_file is listed without Dir.
    for (std::string_view never : {"pipe", "sock", "link_out", "link_file", "secret.txt", "notes?.txt"})
      EXPECT_NE(name, never);
  }
}

// Spellings passed by the caller override the byte-wise rule, which would have kept SAME.txt and
// DOCS. Naming docs/x.txt also settles the spelling of its folder, and the losing folder is
// skipped as one entry.
TEST_F(LocalScanTest, SameKeyKeepsTheSpellingOfTheBaselineOrServer) {
  write(root_ / "Same.txt", "one");
  write(root_ / "SAME.txt", "two");
  write(root_ / "docs" / "x.txt", "lower folder");
  write(root_ / "DOCS" / "x.txt", "upper folder");
  auto scan = scan_local_tree(root_, {}, {"Same.txt", "docs/x.txt"});
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->files.at("SAME.TXT").path, "Same.txt");
  EXPECT_EQ(scan->files.at("DOCS/X.TXT").path, "docs/x.txt");
  EXPECT_TRUE(skipped(*scan, "SAME.txt", SkipReason::SameKey));
  EXPECT_TRUE(skipped(*scan, "DOCS", SkipReason::SameKey));

  // The previous scan's spelling counts when the caller names none.
  std::map<std::string, Fingerprint> previous{{"SAME.TXT", Fingerprint{"Same.txt", 3, 0, 0, sha_of("one")}}};
  // The zero stamp in this fingerprint does not match the file just written, so only its spelling
  // can have an effect here.
  auto again = scan_local_tree(root_, previous);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->files.at("SAME.TXT").path, "Same.txt");
}

// The fingerprints are handed over through a callback so that a walk can begin before they are
// loaded. Calling it without need would make the walk wait for them, hence the count.
TEST_F(LocalScanTest, WalkAsksForThePreviousFingerprintsOnlyWhenNamesClash) {
  write(root_ / "a.txt", "alpha");
  write(root_ / "Dir" / "b.txt", "beta");
  const std::map<std::string, Fingerprint> previous{
      {"DIR/B.TXT", Fingerprint{"Dir/b.txt", 4, 0, 0, sha_of("beta")}}};
  int asked = 0;
  const PreviousFingerprints source = [&]() -> const std::map<std::string, Fingerprint>& {
    ++asked;
    return previous;
  };
  auto walk = walk_local_tree(root_, source);
  ASSERT_TRUE(walk);
  EXPECT_EQ(asked, 0);
  ASSERT_EQ(walk->files.size(), 2u);

  write(root_ / "DIR" / "b.txt", "other");
  write(root_ / "A.TXT", "other");
  auto clashing = walk_local_tree(root_, source);
  ASSERT_TRUE(clashing);
  // Two pairs clash, Dir with DIR and a.txt with A.TXT, yet the source is called once for the
  // whole walk.
  EXPECT_EQ(asked, 1);
  auto scan = fingerprint_walk(std::move(*clashing), previous);
  ASSERT_TRUE(scan);
  // The byte-wise smallest would be DIR, so this spelling can only come from the previous
  // fingerprints.
  EXPECT_EQ(scan->files.at("DIR/B.TXT").path, "Dir/b.txt");
  EXPECT_EQ(scan->files.at("A.TXT").path, "A.TXT");  // no spelling known: the byte-wise smallest
}

// What the walk saw is what gets hashed: a file or a folder put in another's
// place between the walk and the hashing is not taken for it.
TEST_F(LocalScanTest, FingerprintingRefusesWhatWasReplacedAfterTheWalk) {
  write(root_ / "Dir" / "b.txt", "beta");
  write(root_ / "a.txt", "alpha");
  // The control case: on an untouched tree, walking and then fingerprinting must give the same
  // files as the scan in one call. Without it, the refusals below could come from a split that
  // never works.
  const auto same_result = [&] {
    auto walk = walk_local_tree(root_, {});
    auto scan = walk ? fingerprint_walk(std::move(*walk), {}) : Result<LocalScan>(std::unexpected(walk.error()));
    auto whole = scan_local_tree(root_, {});
    return scan && whole && scan->files == whole->files;
  };
  EXPECT_TRUE(same_result());

  // A new file renamed over a.txt, keeping its size and stamp.
  auto walk = walk_local_tree(root_, {});
  ASSERT_TRUE(walk);
  struct stat before {};
  ASSERT_EQ(::stat((root_ / "a.txt").c_str(), &before), 0);
  // The new file is written while a.txt still exists, so the two cannot share an inode number. Its
  // text is also five bytes long, which leaves the size unchanged.
  write(root_ / "a.new", "ALPHA");
  const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "a.new").c_str(), times, 0), 0);
  fs::rename(root_ / "a.new", root_ / "a.txt");
  // Size and modification time both match what the walk saw, so the refusal has to rest on the
  // identity of the file itself.
  EXPECT_EQ(fingerprint_walk(std::move(*walk), {}).error(), ErrorCode::Busy);

  // Another folder put where Dir was.
  walk = walk_local_tree(root_, {});
  ASSERT_TRUE(walk);
  // The old folder is moved away and not deleted, so its inode stays in use and the new Dir cannot
  // be given the same number.
  fs::rename(root_ / "Dir", outside_ / "Dir");
  write(root_ / "Dir" / "b.txt", "beta");
  // A replaced folder ends in Io, where a replaced file ends in Busy.
  EXPECT_EQ(fingerprint_walk(std::move(*walk), {}).error(), ErrorCode::Io);
}

// The byte-wise rule would choose the look-alike: the first letters are equal, then capital С (D0
// A1) sorts before small с (D1 81). The layout folder's own spelling therefore has to take
// precedence, even when the caller names none.
TEST_F(LocalScanTest, LayoutFolderKeepsItsSpellingAgainstALookAlike) {
  write(root_ / "Всегда доступно" / "a.txt", "real");
  write(root_ / "ВСЕГДА ДОСТУПНО" / "a.txt", "look-alike");
  auto scan = scan_local_tree(root_, {});
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->files.size(), 1u);
  EXPECT_EQ(scan->files.begin()->second.path, "Всегда доступно/a.txt");
  EXPECT_TRUE(skipped(*scan, "ВСЕГДА ДОСТУПНО", SkipReason::SameKey));
}

// Folders are never results in themselves: without a file inside, they appear neither among the
// files nor among the skipped entries.
TEST_F(LocalScanTest, EmptyFolderAndLayoutFoldersProduceNothing) {
  auto empty = scan_local_tree(root_, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->files.empty());
  fs::create_directories(root_ / "Всегда доступно" / "Документы");
  auto layout = scan_local_tree(root_, {});
  ASSERT_TRUE(layout);
  EXPECT_TRUE(layout->files.empty());
  EXPECT_TRUE(layout->skipped.empty());
}

TEST_F(LocalScanTest, UnchangedTreeIsNotReadAgain) {
  write(root_ / "a.txt", "alpha");
  write(root_ / "Dir" / "b.txt", "beta");
  write(root_ / "Dir" / "Sub" / "c.txt", "gamma");
  FaultInjectingFileSystem faulty;
  auto first = scan_local_tree(root_, {}, {}, faulty);
  ASSERT_TRUE(first);
  const auto previous = fingerprints_of(*first);

  // Drops the opens of the first scan, so the counts below belong to the second one alone.
  faulty.reset_counts();
  auto second = scan_local_tree(root_, previous, {}, faulty);
  ASSERT_TRUE(second);
  // The digests are equal although no file was read, because they are taken over from the previous
  // fingerprints.
  EXPECT_EQ(second->files, first->files);
  // Only the three folders were opened; no file at all.
  EXPECT_EQ(faulty.opens(), 3u);
  for (const auto& name : faulty.opened_names()) {
    EXPECT_NE(name, "a.txt");
    EXPECT_NE(name, "b.txt");
    EXPECT_NE(name, "c.txt");
  }

  // A changed size re-hashes exactly that file.
  write(root_ / "Dir" / "b.txt", "beta, longer");
  faulty.reset_counts();
  auto third = scan_local_tree(root_, previous, {}, faulty);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->files.at("DIR/B.TXT").sha256, sha_of("beta, longer"));
  const auto opened = faulty.opened_names();
  EXPECT_EQ(std::count(opened.begin(), opened.end(), "b.txt"), 1);
  EXPECT_EQ(std::count(opened.begin(), opened.end(), "a.txt"), 0);
  EXPECT_EQ(std::count(opened.begin(), opened.end(), "c.txt"), 0);
}

// A digest is reused only while size, stamp in seconds and nanoseconds, and spelling all agree
// with the fingerprint. Each step below changes one of these and leaves the others alone.
TEST_F(LocalScanTest, StampDecidesWhetherAFileIsReadAgain) {
  write(root_ / "a.txt", "alpha");
  auto first = scan_local_tree(root_, {});
  ASSERT_TRUE(first);
  const auto previous = fingerprints_of(*first);
  const auto& before = first->files.at("A.TXT");

  // Content changed, size and stamp restored: the old digest is taken over.
  write(root_ / "a.txt", "ALPHA");
  timespec times[2] = {{0, UTIME_OMIT},
                       {static_cast<time_t>(before.stamp_seconds), static_cast<long>(before.stamp_nanoseconds)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "a.txt").c_str(), times, 0), 0);
  auto restored = scan_local_tree(root_, previous);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->files.at("A.TXT").sha256, sha_of("alpha"));
  // Nothing the journal records changed, so it need not be saved.
  EXPECT_TRUE(same_fingerprints(*restored, previous));

  // Only the nanoseconds differ: hashed again.
  times[1].tv_nsec = (before.stamp_nanoseconds + 1) % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "a.txt").c_str(), times, 0), 0);
  auto touched = scan_local_tree(root_, previous);
  ASSERT_TRUE(touched);
  EXPECT_EQ(touched->files.at("A.TXT").sha256, sha_of("ALPHA"));
  EXPECT_FALSE(same_fingerprints(*touched, previous));
  EXPECT_TRUE(same_fingerprints(*touched, fingerprints_of(*touched)));

  // Another spelling of the same key in the fingerprint: hashed again.
  auto renamed = previous;
  renamed["A.TXT"].path = "A.txt";
  // Size and stamp now agree with the file on disk, which leaves the spelling, A.txt against
  // a.txt, as the only reason to open it.
  renamed["A.TXT"].stamp_nanoseconds = times[1].tv_nsec;
  EXPECT_FALSE(same_fingerprints(*touched, renamed));
  FaultInjectingFileSystem faulty;
  ASSERT_TRUE(scan_local_tree(root_, renamed, {}, faulty));
  const auto opened = faulty.opened_names();
  EXPECT_EQ(std::count(opened.begin(), opened.end(), "a.txt"), 1);
  // A fingerprint more or less than the scan found is a change too.
  auto more = fingerprints_of(*touched);
  more["B.TXT"] = more["A.TXT"];
  EXPECT_FALSE(same_fingerprints(*touched, more));
  EXPECT_FALSE(same_fingerprints(*touched, {}));
}

TEST_F(LocalScanTest, LockedOrChangingFileIsBusy) {
  write(root_ / "a.txt", "alpha");
  const int holder = ::open((root_ / "a.txt").c_str(), O_RDWR | O_CLOEXEC);
  // A flock lock belongs to the open file description, so the scan's own open conflicts with this
  // one even within the same process. The shared lock it asks for is refused while the exclusive
  // one is held.
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(scan_local_tree(root_, {}).error(), ErrorCode::Busy);
  ::close(holder);

  // Appended to while it is hashed.
  FaultInjectingFileSystem faulty;
  // The hook runs once the file is open but not yet locked, after the walk has noted its size. The
  // file grows from 5 to 9 bytes under the scan.
  faulty.before(FsCall::LockShared, [this] {
    std::ofstream(root_ / "a.txt", std::ios::app) << "more";
  });
  EXPECT_EQ(scan_local_tree(root_, {}, {}, faulty).error(), ErrorCode::Busy);
}

// A file that vanished is simply left out, unlike one that was replaced, which ends the
// fingerprinting with an error. The same holds for a whole folder that went with its files.
TEST_F(LocalScanTest, FileOrFolderRemovedAfterTheWalkIsAbsent) {
  write(root_ / "a.txt", "alpha");
  write(root_ / "Dir" / "b.txt", "beta");
  write(root_ / "Gone" / "c.txt", "gamma");
  auto walk = walk_local_tree(root_, {});
  ASSERT_TRUE(walk);
  fs::remove(root_ / "a.txt");
  fs::remove_all(root_ / "Gone");
  auto scan = fingerprint_walk(std::move(*walk), {});
  ASSERT_TRUE(scan) << static_cast<int>(scan.error());
  EXPECT_EQ(paths_of(*scan), (std::vector<std::string>{"Dir/b.txt"}));
}

TEST_F(LocalScanTest, ScanRemovesDownloadFilesLeftBehindAndNothingElse) {
  const std::string prefix = ".sorelind-download-";
  const std::string hex = "0123456789abcdef0123456789abcdef";
  write(root_ / (prefix + hex), "cut short");
  write(root_ / "Dir" / (prefix + "ffffffffffffffffffffffffffffffff"), "cut short");
  // Not exactly the download name, or not a regular file: left alone.
  const std::vector<fs::path> kept{root_ / (prefix + "0123456789ABCDEF0123456789ABCDEF"), root_ / (prefix + "x"),
                                   root_ / (prefix + hex + "0"), root_ / "Dir" / (prefix + "1" + hex.substr(1))};
  // Stops before the last element, which has a fully valid download name (the digit 1 and 31 more)
  // and is kept only because it is created as a folder.
  for (std::size_t i = 0; i + 1 < kept.size(); ++i) write(kept[i], "someone else's");
  fs::create_directories(kept.back());
  write(outside_ / "target", "outside");
  const fs::path link = root_ / (prefix + "22222222222222222222222222222222");
  fs::create_symlink(outside_ / "target", link);
  write(root_ / "a.txt", "alpha");

  // The listing for the shell removes nothing.
  ASSERT_TRUE(list_local_files(root_));
  EXPECT_TRUE(fs::exists(root_ / (prefix + hex)));

  auto scan = scan_local_tree(root_, {});
  ASSERT_TRUE(scan);
  // The look-alike files stay on disk but are not reported either, so leaving a name out of the
  // result and removing it are separate decisions.
  EXPECT_EQ(paths_of(*scan), (std::vector<std::string>{"a.txt"}));
  EXPECT_FALSE(fs::exists(root_ / (prefix + hex)));
  EXPECT_FALSE(fs::exists(root_ / "Dir" / (prefix + "ffffffffffffffffffffffffffffffff")));
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  // is_symlink looks at the link itself, while exists would follow it and say nothing about the
  // link when the target is gone.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(outside_ / "target"));
}

TEST_F(LocalScanTest, FailuresEndTheScan) {
  write(root_ / "Dir" / "a.txt", "alpha");
  // The injector is created anew for each call, so a failure set up for one does not carry over to
  // the next.
  for (FsCall call : {FsCall::ListDir, FsCall::Stat}) {
    FaultInjectingFileSystem faulty;
    faulty.fail(call, EIO, 1);
    EXPECT_EQ(scan_local_tree(root_, {}, {}, faulty).error(), ErrorCode::Io);
  }
  // A time before 1970.
  timespec times[2] = {{0, UTIME_OMIT}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "Dir" / "a.txt").c_str(), times, 0), 0);
  EXPECT_EQ(scan_local_tree(root_, {}).error(), ErrorCode::Invalid);
  auto listing = list_local_files(root_);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->files.size(), 1u);
  // The listing reports a time before 1970 as 0 and goes on, where the scan refuses the same file
  // with Invalid.
  EXPECT_EQ(listing->files[0].modified, 0u);
}

TEST_F(LocalScanTest, MountPointInsideIsSkipped) {
  fs::create_directories(root_ / "mounted");
  // Mounting needs privileges that a normal test run may lack, in which case the test is skipped
  // instead of failing.
  if (::mount("none", (root_ / "mounted").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  // Written after the mount so that it lands on the mounted file system. Written earlier, it would
  // be hidden beneath the mount and the test would prove nothing.
  write(root_ / "mounted" / "inner.txt", "on another file system");
  write(root_ / "a.txt", "alpha");
  auto scan = scan_local_tree(root_, {});
  ASSERT_TRUE(scan);
  EXPECT_EQ(paths_of(*scan), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(skipped(*scan, "mounted", SkipReason::MountPoint));
}

TEST_F(LocalScanTest, ListingIsOrderedByKeyAndReadsNoContent) {
  write(root_ / "b.txt", "bb");
  write(root_ / "A.txt", "a");
  write(root_ / "c" / "d.txt", "ddd");
  write(root_ / "x.tmp", "ignored");
  FaultInjectingFileSystem faulty;
  auto listing = list_local_files(root_, faulty);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->files.size(), 3u);
  EXPECT_EQ(listing->files[0].path, "A.txt");
  EXPECT_EQ(listing->files[1].path, "b.txt");
  EXPECT_EQ(listing->files[2].path, "c/d.txt");
  EXPECT_EQ(listing->files[2].size, 3u);
  EXPECT_EQ(faulty.opens(), 2u);  // the two folders
  write(root_ / "plain", "x");
  // A root that exists but is a file gives Invalid, and one that does not exist gives Io, so
  // callers can tell the two apart.
  EXPECT_EQ(list_local_files(root_ / "plain").error(), ErrorCode::Invalid);
  EXPECT_EQ(list_local_files(root_ / "missing").error(), ErrorCode::Io);
}

// Whatever order the walk takes folders and files in, the listing comes in
// byte order of path: folders whose files interleave with another folder's,
// a folder whose key order differs from its path order, names around '/'.
TEST_F(LocalScanTest, ListedWalkIsInPathOrderForAnyTree) {
  // In the first tree the order hangs on bytes around '/': space (0x20), '-' (0x2D), '/' (0x2F).
  // The result is c, "d e/y", d-/w, d/x, d/z, although the bare folder name d sorts before the
  // other two. In the third, A_/c comes first by path, while by key A/ sorts before A_/.
  const std::vector<std::vector<std::string>> trees = {
      {"d/x", "d e/y", "d/z", "d-/w", "c"},
      {"a/a", "a/c", "a/b/x", "a/b/y", "b"},
      {"a/B.txt", "a/a.txt", "A_/c", "z/Y", "z/x"},
      {"p/q/r/s", "p/q/t", "p/u", "p.txt", "p0/v"},
  };
  for (std::size_t i = 0; i < trees.size(); ++i) {
    const std::filesystem::path tree = root_ / ("tree" + std::to_string(i));
    for (const std::string& path : trees[i]) write(tree / path, path);
    auto listed = list_and_walk_local_files(tree);
    ASSERT_TRUE(listed);
    std::vector<std::string> paths;
    for (const LocalFile& file : listed->listing.files) paths.push_back(file.path);
    std::vector<std::string> expected = trees[i];
    // Strings compare byte by byte as unsigned values, which is the order the listing promises.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(paths, expected) << i;
    EXPECT_EQ(listed->walk.files.size(), expected.size()) << i;
  }
}

// The listing a cycle shows and the walk its pass takes come from one walk:
// the listing in byte order of path, the same files the walk holds; only a
// clash of names marks the walk as one the pass cannot take.
TEST_F(LocalScanTest, ListedWalkListsInPathOrderWhatItWalked) {
  write(root_ / "b.txt", "bb");
  write(root_ / "A.txt", "a");
  write(root_ / "a_b.txt", "under");
  write(root_ / "c" / "d.txt", "ddd");
  write(root_ / "x.tmp", "ignored");
  FaultInjectingFileSystem counting;
  auto listed = list_and_walk_local_files(root_, counting);
  ASSERT_TRUE(listed);
  std::vector<std::string> paths;
  for (const LocalFile& file : listed->listing.files) paths.push_back(file.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"A.txt", "a_b.txt", "b.txt", "c/d.txt"}));
  EXPECT_EQ(listed->listing.files[3].size, 3u);
  EXPECT_EQ(listed->walk.files.size(), 4u);
  // A pass accepts a walk made in advance only while this flag is false, because with clashing
  // names the choice of spelling depends on the journal.
  EXPECT_FALSE(listed->walk.spellings_asked);
  EXPECT_EQ(counting.opens(), 2u);  // the two folders, no file
  // Hashing this walk to the end shows that making the listing took nothing from it that the pass
  // needs.
  auto scan = fingerprint_walk(std::move(listed->walk), {});
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->files.at("C/D.TXT").sha256, sha_of("ddd"));

  write(root_ / "B.TXT", "clash");
  auto clashing = list_and_walk_local_files(root_);
  ASSERT_TRUE(clashing);
  EXPECT_TRUE(clashing->walk.spellings_asked);
  // Still four files: b.txt and B.TXT share a key, so one of them is dropped from the listing.
  EXPECT_EQ(clashing->listing.files.size(), 4u);

  write(root_ / "plain", "x");
  EXPECT_EQ(list_and_walk_local_files(root_ / "plain").error(), ErrorCode::Invalid);
  EXPECT_EQ(list_and_walk_local_files(root_ / "missing").error(), ErrorCode::Io);
}

}  // namespace
}  // namespace sc
