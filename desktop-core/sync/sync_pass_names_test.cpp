// Names a Linux folder treats differently from the catalogue's rules: two
// spellings of one path key, names over 255 bytes from another computer, and
// a server list written in another order than its keys.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "desktop-core/catalog/catalog_validation.h"
#include "desktop-core/paths/path_rules.h"
#include "desktop-core/paths/temp_file.h"
#include "desktop-core/sync/local_operations.h"
#include "desktop-core/sync/sync_pass_test_fixture.h"
#include "desktop-core/transfer/catalog_store.h"

namespace sc {
namespace {

using Files = std::map<std::string, std::string>;

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

class SyncNamesTest : public SyncPassTest {
 public:
  Catalog current(SyncComputer& computer) {
    auto head = fetch_head(computer.context);
    EXPECT_TRUE(head.has_value());
    auto catalog = fetch_catalog(computer.context, *head, members);
    EXPECT_TRUE(catalog.has_value());
    return catalog ? *catalog : Catalog{};
  }

  // Publishes the current catalogue changed by `change`, as another computer
  // of the account would.
  void publish_changed(SyncComputer& computer, const std::function<void(Catalog&)>& change,
                       const HeadChange& head_change = {}) {
    auto head = fetch_head(computer.context);
    ASSERT_TRUE(head.has_value());
    auto catalog = fetch_catalog(computer.context, *head, members);
    ASSERT_TRUE(catalog.has_value());
    change(*catalog);
    catalog->version = head->version + 1;
    auto id = new_object_id(computer.context.random);
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(store_catalog(computer.context, *catalog, *id).has_value());
    ASSERT_TRUE(publish_head(computer.context, head->version, *id, head_change).has_value());
  }

  Result<Catalog> pass_reporting(SyncComputer& computer, std::vector<SkippedEntry>& skipped) {
    return copied(sync_pass(computer.root, computer.context, members, {}, computer.clock, {}, &skipped,
                            &computer.memory));
  }
};

void sort_by_key(std::vector<Entry>& files) {
  std::sort(files.begin(), files.end(), [](const Entry& x, const Entry& y) {
    return *sanitize_path_component(x.path) < *sanitize_path_component(y.path);
  });
}

TEST_F(SyncNamesTest, DeletedFileWithACaseTwinGoesToTheTrashAndRestores) {
  put(*a, "x.txt", "the synchronised file");
  ASSERT_TRUE(converge());
  const Catalog first = current(*a);
  ASSERT_EQ(first.files.size(), 1u);
  const std::string part = first.files[0].parts[0].id;

  // A second name of the same key is skipped while the first is there.
  put(*a, "X.txt", "another file, other content");
  std::vector<SkippedEntry> skipped;
  ASSERT_TRUE(pass_reporting(*a, skipped).has_value());
  EXPECT_EQ(skipped, (std::vector<SkippedEntry>{{"X.txt", SkipReason::SameKey}}));

  // Deleting the first is a deletion, not a new version under its key.
  std::filesystem::remove(a->at("x.txt"));
  ASSERT_TRUE(pass(*a).has_value());
  const Catalog after = current(*a);
  ASSERT_EQ(after.trash.size(), 1u);
  EXPECT_EQ(after.trash[0].entry.path, "x.txt");
  EXPECT_EQ(service.object_status(user_id, part), "trashed");
  ASSERT_EQ(after.files.size(), 1u);
  EXPECT_EQ(after.files[0].path, "X.txt");
  ASSERT_TRUE(converge());
  EXPECT_EQ(snapshot(*b), (Files{{"X.txt", "another file, other content"}}));

  // The deleted file comes back byte for byte, beside its twin.
  const std::vector<std::string> ids{trash_id(after.trash[0])};
  ASSERT_TRUE(change_trash(a->root, a->context, members, ids, true, a->clock).has_value());
  ASSERT_TRUE(converge());
  const Files expected{{"X.txt", "another file, other content"},
                       {"x.txt (конфликт 2026-03-09 1)", "the synchronised file"}};
  EXPECT_EQ(snapshot(*a), expected);
  EXPECT_EQ(snapshot(*b), expected);
  EXPECT_EQ(server_files(*a), hashes(expected));
}

// b's user made a second spelling of a synchronised file's name beside it (a
// twin, which the scan skips and reports), and then a renamed the file to
// that spelling. b's next pass places the server's file under its name,
// keeps the twin (as a conflict copy when it holds other bytes; one holding
// the server's bytes already is the server's file), removes the old spelling
// for good and publishes b's other new file; both computers end equal to
// the service.
TEST_F(SyncNamesTest, RenameOntoACaseTwinKeepsTheTwinAndTheRestSyncs) {
  struct Case {
    std::string from;
    std::string to;
    std::string twin;  // what b's user wrote under `to`
  };
  const Case cases[] = {
      {"one/F.txt", "one/f.txt", "twin of b"},
      {"two/f.txt", "two/F.txt", "twin of b"},
      {"three/F.txt", "three/f.txt", "synchronised"},
  };
  Files expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " renamed to " + c.to + ", b's twin holding \"" + c.twin + "\"");
    const std::string folder = c.from.substr(0, c.from.find('/') + 1);
    put(*a, c.from, "synchronised");
    ASSERT_TRUE(converge());
    put(*b, c.to, c.twin);
    std::vector<SkippedEntry> skipped;
    ASSERT_TRUE(pass_reporting(*b, skipped).has_value());
    EXPECT_EQ(skipped, (std::vector<SkippedEntry>{{c.to, SkipReason::SameKey}}));

    std::filesystem::rename(a->at(c.from), a->at(c.to));
    ASSERT_TRUE(pass(*a).has_value());
    put(*b, folder + "g.txt", "new on b");
    ASSERT_TRUE(pass_reporting(*b, skipped).has_value());
    EXPECT_TRUE(skipped.empty());
    expected[c.to] = "synchronised";
    expected[folder + "g.txt"] = "new on b";
    if (c.twin != "synchronised") expected[c.to + " (конфликт 2026-03-09 1)"] = c.twin;
    EXPECT_EQ(snapshot(*b), expected);
    EXPECT_EQ(server_files(*a), hashes(expected));
    ASSERT_TRUE(converge());
    EXPECT_EQ(snapshot(*a), expected);
    EXPECT_EQ(snapshot(*b), expected);
  }
}

// a takes in b's edit of c.txt, and a's user then makes C.txt beside it.
// The walk keeps the spelling the journal names for the downloaded file and
// skips the twin: the service keeps c.txt with b's edit, and the twin stays
// on a, unsynced, instead of c.txt going to the trash.
TEST_F(SyncNamesTest, ACaseTwinMadeBesideAFileJustTakenInIsTheOneSkipped) {
  put(*a, "Папка/c.txt", "one");
  ASSERT_TRUE(converge());
  put(*b, "Папка/c.txt", "two, from b");
  ASSERT_TRUE(pass(*b).has_value());
  ASSERT_TRUE(pass(*a).has_value());
  ASSERT_EQ(get(*a, "Папка/c.txt"), "two, from b");
  put(*a, "Папка/C.txt", "twin on a");
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(pass(*a).has_value());
    ASSERT_TRUE(pass(*b).has_value());
  }
  EXPECT_EQ(server_files(*a), hashes({{"Папка/c.txt", "two, from b"}}));
  EXPECT_EQ(snapshot(*a), (Files{{"Папка/C.txt", "twin on a"}, {"Папка/c.txt", "two, from b"}}));
  EXPECT_EQ(snapshot(*b), (Files{{"Папка/c.txt", "two, from b"}}));
}

// a renames a folder changing only the letter case of its name. b takes
// each file in under the new spelling and removes the old one; the old
// folder, emptied, goes with its last file, so no second spelling of the
// folder is left for a later walk to keep instead of the new one (which
// would send every file of the folder to the trash). The files stay on
// both computers and on the service under the new spelling.
TEST_F(SyncNamesTest, FolderRenamedInLetterCaseKeepsItsFilesEverywhere) {
  put(*a, "Docs/x.txt", "x");
  put(*a, "Docs/Sub/y.txt", "y");
  ASSERT_TRUE(converge());
  std::filesystem::rename(a->at("Docs"), a->at("docs"));
  ASSERT_TRUE(pass(*a).has_value());
  ASSERT_TRUE(converge());
  const Files expected{{"docs/Sub/y.txt", "y"}, {"docs/x.txt", "x"}};
  EXPECT_EQ(snapshot(*a), expected);
  EXPECT_EQ(snapshot(*b), expected);
  EXPECT_EQ(server_files(*a), hashes(expected));
  EXPECT_FALSE(std::filesystem::exists(b->at("Docs")));
}

TEST_F(SyncNamesTest, NamesTooLongForThisComputerAreSkippedAndTheRestSyncs) {
  // 150 Cyrillic letters: 154 UTF-16 units, which the rules allow, but 304
  // bytes, which Linux does not.
  const std::string long_file = repeated("Я", 150) + ".txt";
  const std::string long_folder = repeated("Ж", 150) + "/inner.txt";
  put(*a, "one.txt", "a file another computer names at length");
  put(*a, "two.txt", "a file in a folder with a long name");
  put(*a, "keep.txt", "kept");
  ASSERT_TRUE(converge());
  publish_changed(*a, [&](Catalog& catalog) {
    for (Entry& entry : catalog.files) {
      if (entry.path == "one.txt") entry.path = long_file;
      if (entry.path == "two.txt") entry.path = long_folder;
    }
    sort_by_key(catalog.files);
  });
  ASSERT_FALSE(HasFatalFailure());
  const Catalog published = current(*a);
  std::vector<std::string> long_parts;
  for (const Entry& entry : published.files) {
    if (entry.path != "keep.txt") long_parts.push_back(entry.parts[0].id);
  }
  ASSERT_EQ(long_parts.size(), 2u);

  for (SyncComputer* computer : {a.get(), b.get()}) {
    std::vector<SkippedEntry> skipped;
    ASSERT_TRUE(pass_reporting(*computer, skipped).has_value());
    EXPECT_EQ(skipped, (std::vector<SkippedEntry>{{long_folder, SkipReason::NameTooLong},
                                                  {long_file, SkipReason::NameTooLong}}));
  }
  put(*a, "from-a.txt", "added on a");
  put(*b, "from-b.txt", "added on b");
  ASSERT_TRUE(converge());
  const Files expected{{"keep.txt", "kept"}, {"from-a.txt", "added on a"}, {"from-b.txt", "added on b"}};
  EXPECT_EQ(snapshot(*a), expected);
  EXPECT_EQ(snapshot(*b), expected);
  // The long names stay in the catalogue with their parts.
  const auto on_server = server_files(*a);
  EXPECT_EQ(on_server.size(), 5u);
  EXPECT_TRUE(on_server.contains(long_file));
  EXPECT_TRUE(on_server.contains(long_folder));
  EXPECT_TRUE(current(*a).trash.empty());
  for (const std::string& id : long_parts) EXPECT_EQ(service.object_status(user_id, id), "protected");
}

TEST_F(SyncNamesTest, LongNameRestoredFromTheTrashIsLeftToComputersThatHoldIt) {
  const std::string long_file = repeated("Я", 150) + ".txt";
  put(*a, "one.txt", "deleted on a computer that holds long names");
  put(*a, "keep.txt", "kept");
  ASSERT_TRUE(converge());
  // Another computer renamed it and then deleted it.
  std::string part;
  for (const Entry& entry : current(*a).files) {
    if (entry.path == "one.txt") part = entry.parts[0].id;
  }
  ASSERT_FALSE(part.empty());
  publish_changed(
      *a,
      [&](Catalog& catalog) {
        auto found = std::find_if(catalog.files.begin(), catalog.files.end(),
                                  [](const Entry& entry) { return entry.path == "one.txt"; });
        ASSERT_NE(found, catalog.files.end());
        Entry entry = *found;
        catalog.files.erase(found);
        entry.path = long_file;
        catalog.trash.push_back(TrashEntry{entry, 1'773'014'400});
      },
      HeadChange{.trash = {part}});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(converge());
  EXPECT_EQ(snapshot(*a), (Files{{"keep.txt", "kept"}}));

  // Nothing can hold the name here, so it is free: the entry is restored
  // under it, and the passes leave it alone.
  const std::vector<std::string> ids{part};
  ASSERT_TRUE(change_trash(a->root, a->context, members, ids, true, a->clock).has_value());
  EXPECT_TRUE(server_files(*a).contains(long_file));
  std::vector<SkippedEntry> skipped;
  ASSERT_TRUE(pass_reporting(*b, skipped).has_value());
  EXPECT_EQ(skipped, (std::vector<SkippedEntry>{{long_file, SkipReason::NameTooLong}}));
  ASSERT_TRUE(converge());
  EXPECT_EQ(snapshot(*a), (Files{{"keep.txt", "kept"}}));
  EXPECT_EQ(snapshot(*b), (Files{{"keep.txt", "kept"}}));
  EXPECT_EQ(service.object_status(user_id, part), "protected");
}

TEST_F(SyncNamesTest, ServerListOutOfKeyOrderIsNoChange) {
  put(*a, "a.txt", "a");
  put(*a, "B.txt", "b");
  put(*a, "dir/c.txt", "c");
  ASSERT_TRUE(converge());
  publish_changed(*a, [](Catalog& catalog) { std::reverse(catalog.files.begin(), catalog.files.end()); });
  ASSERT_FALSE(HasFatalFailure());
  const auto head = service.folder_head(user_id);
  ASSERT_EQ(current(*a).files.front().path, "dir/c.txt");
  for (SyncComputer* computer : {a.get(), b.get()}) {
    ASSERT_TRUE(pass(*computer).has_value());
    ASSERT_TRUE(pass(*computer).has_value());
  }
  EXPECT_EQ(service.folder_head(user_id), head);
  // A real change still publishes, in key order.
  put(*b, "d.txt", "d");
  ASSERT_TRUE(converge());
  std::vector<std::string> paths;
  for (const Entry& entry : current(*a).files) paths.push_back(entry.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "B.txt", "d.txt", "dir/c.txt"}));
}

}  // namespace
}  // namespace sc
