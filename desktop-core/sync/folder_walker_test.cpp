#include "desktop-core/sync/folder_walker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "desktop-core/paths/fault_injecting_file_system.h"

namespace sc {
namespace {

namespace fs = std::filesystem;
using testing::FaultInjectingFileSystem;
using testing::FsCall;

// Enough folders, two levels deep, that the listing helpers run ahead.
class FolderWalkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sc-walker-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    write(root_ / "top.txt");
    for (int i = 0; i < 40; ++i) {
      const fs::path folder = root_ / ("d" + std::to_string(i));
      for (const char* sub : {"s0", "S1"}) {
        write(folder / sub / "a.txt");
        write(folder / sub / "B.txt");
      }
      write(folder / "file.txt");
      fs::create_symlink("file.txt", folder / "link");
    }
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static void write(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << path.filename().string();
  }

  // What the walk should give: a folder's files in key order, then its
  // folders, the last key first, each depth first.
  static void expected_order(const fs::path& folder, const std::string& prefix, std::vector<std::string>& files,
                             std::vector<std::string>& links) {
    std::vector<std::pair<std::string, fs::directory_entry>> entries;
    for (const auto& entry : fs::directory_iterator(folder)) {
      std::string key = entry.path().filename().string();
      std::transform(key.begin(), key.end(), key.begin(), ::toupper);
      entries.emplace_back(key, entry);
    }
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (const auto& [key, entry] : entries)
      if (entry.is_symlink()) links.push_back(prefix + entry.path().filename().string());
    for (const auto& [key, entry] : entries)
      if (entry.is_regular_file() && !entry.is_symlink()) files.push_back(prefix + entry.path().filename().string());
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      if (it->second.is_directory() && !it->second.is_symlink())
        expected_order(it->second.path(), prefix + it->second.path().filename().string() + "/", files, links);
  }

  fs::path root_;
};

TEST_F(FolderWalkerTest, HandsOutFilesAndSkipsDepthFirstOnTheCallingThread) {
  std::vector<std::string> expected_files;
  std::vector<std::string> expected_links;
  expected_order(root_, "", expected_files, expected_links);
  ASSERT_EQ(expected_files.size(), 1u + 40 * 5);

  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> files;
    std::vector<SkippedEntry> skipped;
    bool other_thread = false;
    const auto caller = std::this_thread::get_id();
    const FileVisitor collect = [&](const FoundFile& found) -> Status {
      other_thread |= std::this_thread::get_id() != caller;
      files.push_back(found.path);
      return {};
    };
    ASSERT_TRUE(walk_folder_tree(root_, system_file_system(), {}, skipped, collect));
    EXPECT_FALSE(other_thread);
    EXPECT_EQ(files, expected_files);
    std::vector<std::string> links;
    for (const auto& entry : skipped) {
      EXPECT_EQ(entry.reason, SkipReason::Link);
      links.push_back(entry.path);
    }
    // The links of each folder come when the walk takes that folder.
    std::vector<std::string> links_in_walk_order;
    for (const auto& file : expected_files) {
      const std::string link = file.substr(0, file.rfind('/') + 1) + "link";
      if (file.ends_with("/file.txt")) links_in_walk_order.push_back(link);
    }
    EXPECT_EQ(links, links_in_walk_order);
  }
}

TEST_F(FolderWalkerTest, ListingOrVisitorFailureEndsTheWalk) {
  // Every listing after the first few fails; the walk stops with Io and the
  // helpers are stopped and joined on the way out.
  for (std::size_t skip : {1u, 5u, 30u, 80u}) {
    FaultInjectingFileSystem faulty;
    faulty.fail(FsCall::ListDir, EIO, skip);
    std::vector<SkippedEntry> skipped;
    std::size_t visited = 0;
    const FileVisitor count = [&](const FoundFile&) -> Status {
      ++visited;
      return {};
    };
    EXPECT_EQ(walk_folder_tree(root_, faulty, {}, skipped, count).error(), ErrorCode::Io) << skip;
    EXPECT_LT(visited, 1u + 40 * 5);
  }
  // A visitor's failure ends it the same way.
  std::vector<SkippedEntry> skipped;
  std::size_t visited = 0;
  const FileVisitor stop_at_ten = [&](const FoundFile&) -> Status {
    if (++visited == 10) return std::unexpected(ErrorCode::Busy);
    return {};
  };
  EXPECT_EQ(walk_folder_tree(root_, system_file_system(), {}, skipped, stop_at_ten).error(), ErrorCode::Busy);
  EXPECT_EQ(visited, 10u);
}

TEST_F(FolderWalkerTest, FolderReplacedAfterItsParentWasListedIsIo) {
  // The sync folder is listed and d7 looked at; just before d7 is opened, it
  // is swapped for another folder of the same name. The open that asks for
  // d7 runs its hook after its name is recorded and waits for the swap, on
  // whichever thread the swap happens.
  FaultInjectingFileSystem faulty;
  std::mutex swap;
  bool swapped = false;
  faulty.before(FsCall::Open, [&] {
    std::lock_guard lock(swap);
    if (swapped) return;
    const auto names = faulty.opened_names();
    if (std::find(names.begin(), names.end(), "d7") == names.end()) return;
    fs::rename(root_ / "d7", root_ / "d7-old");
    fs::create_directories(root_ / "d7");
    swapped = true;
  });
  std::vector<SkippedEntry> skipped;
  const FileVisitor ignore = [](const FoundFile&) -> Status { return {}; };
  EXPECT_EQ(walk_folder_tree(root_, faulty, {}, skipped, ignore).error(), ErrorCode::Io);
  EXPECT_TRUE(swapped);
}

TEST_F(FolderWalkerTest, EntryRemovedBetweenListingAndItsLookIsAbsent) {
  // Once the sync folder is listed, a file and a folder of it are removed
  // before either is looked at: the walk goes on without them.
  FaultInjectingFileSystem faulty;
  std::atomic<bool> listed = false;
  std::atomic<bool> removed = false;
  faulty.before(FsCall::ListDir, [&] { listed = true; });
  faulty.before(FsCall::Stat, [&] {
    if (!listed || removed.exchange(true)) return;
    fs::remove(root_ / "top.txt");
    fs::remove_all(root_ / "d3");
  });
  std::vector<SkippedEntry> skipped;
  std::vector<std::string> files;
  const FileVisitor collect = [&](const FoundFile& found) -> Status {
    files.push_back(found.path);
    return {};
  };
  ASSERT_TRUE(walk_folder_tree(root_, faulty, {}, skipped, collect));
  EXPECT_TRUE(removed.load());
  EXPECT_EQ(files.size(), 40u * 5 - 5);
  for (const auto& file : files) EXPECT_TRUE(file != "top.txt" && !file.starts_with("d3/")) << file;
}

}  // namespace
}  // namespace sc
