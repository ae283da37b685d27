// Two computers of one account converging through the loopback service, one
// scenario per row: both folders and the server catalogue end up holding the
// expected files.
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "desktop-core/sync/local_operations.h"
#include "desktop-core/sync/sync_pass_test_fixture.h"

namespace sc {
namespace {

using Files = std::map<std::string, std::string>;

// One row of the table. Its change runs once, after both folders already hold the initial files,
// and the expected files are then checked against both folders and, as hashes, against the server
// catalogue.
struct Scenario {
  std::string name;
  // Test listings show the case by its name, not its bytes.
  friend void PrintTo(const Scenario& value, std::ostream* out) { *out << value.name; }
  Files initial;                                   // on computer a, synchronised to b first
  std::function<void(SyncPassTest&, SyncComputer&, SyncComputer&)> change;
  Files expected;                                  // both folders afterwards
};

class SyncScenarioTest : public SyncPassTest, public ::testing::WithParamInterface<Scenario> {
 public:
  // Applies one trash action to everything in the trash: true restores, false purges. The ids come
  // from a freshly fetched catalogue, so the deletion must already be published. A failed
  // assertion returns only from this method, so the caller has to look at HasFatalFailure.
  void change_trash_of(SyncComputer& computer, bool restore) {
    auto head = fetch_head(computer.context);
    ASSERT_TRUE(head.has_value());
    auto catalog = fetch_catalog(computer.context, *head, members);
    ASSERT_TRUE(catalog.has_value());
    std::vector<std::string> ids;
    for (const TrashEntry& item : catalog->trash) ids.push_back(trash_id(item));
    // An empty trash would turn the action into a call with no ids, and the row would prove
    // nothing.
    ASSERT_FALSE(ids.empty());
    ASSERT_TRUE(change_trash(computer.root, computer.context, members, ids, restore, computer.clock).has_value());
  }
};

// Must stay above kScenarios: both are initialised at run time in order of definition, and the
// rows below append file names to this string. The closing slash puts those names below the
// folder.
const std::string kAlways = "Всегда доступно/";

const Scenario kScenarios[] = {
    {"create", {}, [](auto&, auto& a, auto&) { SyncPassTest::put(a, "Новый файл.txt", "привет"); },
     {{"Новый файл.txt", "привет"}}},
    {"edit", {{"doc.txt", "one"}}, [](auto&, auto& a, auto&) { SyncPassTest::put(a, "doc.txt", "second version"); },
     {{"doc.txt", "second version"}}},
    {"delete", {{"doc.txt", "one"}, {"keep.txt", "k"}},
     [](auto&, auto& a, auto&) { std::filesystem::remove(a.at("doc.txt")); }, {{"keep.txt", "k"}}},
    {"move and rename", {{"dir/a.txt", "content"}},
     [](auto&, auto& a, auto&) {
       // A rename does not create the target's parent, so it is made first. The row that moves
       // into kAlways needs no such step because opening the sync root already created that
       // folder.
       std::filesystem::create_directories(a.at("other"));
       std::filesystem::rename(a.at("dir/a.txt"), a.at("other/b.txt"));
     },
     {{"other/b.txt", "content"}}},
    {"move into always available", {{"Отчёт.pdf", "report"}},
     [](auto&, auto& a, auto&) { std::filesystem::rename(a.at("Отчёт.pdf"), a.at(kAlways + "Отчёт.pdf")); },
     {{kAlways + "Отчёт.pdf", "report"}}},
    {"edit on both sides", {{"report.pdf", "v0"}},
     [](auto&, auto& a, auto& b) {
       // Neither side has synchronised when the second edit is made. converge passes on a first,
       // so a's text keeps the name and b's survives as a conflict copy dated by the test clock.
       SyncPassTest::put(a, "report.pdf", "edited on a");
       SyncPassTest::put(b, "report.pdf", "edited on b, longer");
     },
     {{"report.pdf", "edited on a"}, {"report.pdf (конфликт 2026-03-09 1)", "edited on b, longer"}}},
    {"delete on one, edit on the other", {{"f.txt", "v0"}},
     [](auto&, auto& a, auto& b) {
       // The deletion on a is passed first, yet b's edit is not lost: it ends up under the
       // conflict name while f.txt itself stays gone.
       std::filesystem::remove(a.at("f.txt"));
       SyncPassTest::put(b, "f.txt", "edited on b");
     },
     {{"f.txt (конфликт 2026-03-09 1)", "edited on b"}}},
    {"restore from trash", {{"gone.txt", "g"}},
     [](SyncPassTest& test, auto& a, auto&) {
       std::filesystem::remove(a.at("gone.txt"));
       // Publishes the deletion, which puts the file in the catalogue's trash; without this round
       // change_trash_of would find no ids.
       ASSERT_TRUE(test.converge());
       // The cast holds because these rows are run only by the SyncScenarioTest suite, though the
       // callback sees the object as its base class.
       static_cast<SyncScenarioTest&>(test).change_trash_of(a, true);
     },
     {{"gone.txt", "g"}}},
    {"purge from trash", {{"gone.txt", "g"}, {"stay.txt", "s"}},
     [](SyncPassTest& test, auto& a, auto&) {
       std::filesystem::remove(a.at("gone.txt"));
       ASSERT_TRUE(test.converge());
       static_cast<SyncScenarioTest&>(test).change_trash_of(a, false);
     },
     {{"stay.txt", "s"}}},
};

TEST_P(SyncScenarioTest, BothComputersConverge) {
  const Scenario& scenario = GetParam();
  for (const auto& [path, content] : scenario.initial) put(*a, path, content);
  ASSERT_TRUE(converge());
  // Confirms a common starting point, so a later difference comes from the change and not from the
  // first synchronisation.
  ASSERT_EQ(snapshot(*b), snapshot(*a));
  scenario.change(*this, *a, *b);
  // Assertions inside the callback end only the callback or its helper; this stops the test before
  // it converges on a half-made change.
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(converge());
  EXPECT_EQ(snapshot(*a), scenario.expected);
  EXPECT_EQ(snapshot(*b), scenario.expected);
  EXPECT_EQ(server_files(*a), hashes(scenario.expected));
}

INSTANTIATE_TEST_SUITE_P(Rows, SyncScenarioTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           std::string name;
                           // Test names may hold only ASCII letters, digits and underscores, so
                           // "move and rename" becomes "move_and_rename". Two rows whose names
                           // differ only in replaced characters would clash. The cast matters
                           // because isalnum is undefined for negative char values.
                           for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

TEST_F(SyncPassTest, PurgedTrashCannotBeRestored) {
  put(*a, "gone.txt", "g");
  ASSERT_TRUE(converge());
  auto catalog = pass(*a);
  ASSERT_TRUE(catalog.has_value());
  // Taken while the file is still listed. The same id is used below to select the trash entry and
  // to ask the service about the stored object.
  const std::string id = catalog->files.front().parts.front().id;
  std::filesystem::remove(a->at("gone.txt"));
  ASSERT_TRUE(converge());
  const std::vector<std::string> ids{id};
  ASSERT_TRUE(change_trash(a->root, a->context, members, ids, false, a->clock).has_value());
  EXPECT_EQ(service.object_status(user_id, id), "");
  // The same call with restore set must now fail, since the purge above has used up the entry.
  EXPECT_EQ(change_trash(a->root, a->context, members, ids, true, a->clock).error(), ErrorCode::Conflict);
}

TEST_F(SyncPassTest, ExpiredPartLeavesTheFileAloneUntilItIsUploadedAgain) {
  put(*a, "lost.txt", "lost content");
  ASSERT_TRUE(converge());
  auto catalog = pass(*a);
  ASSERT_TRUE(catalog.has_value());
  const std::string lost_part = catalog->files.front().parts.front().id;
  // Expired only after both computers hold the file, so the content still exists locally while the
  // published catalogue names a part that is gone.
  service.expire_parts(user_id, {lost_part});
  put(*a, "new.txt", "something else");
  // The pass that learns of the lost part publishes the other change and
  // leaves lost.txt on both computers.
  ASSERT_TRUE(pass(*a).has_value());
  EXPECT_EQ(get(*a, "lost.txt"), "lost content");
  ASSERT_TRUE(pass(*b).has_value());
  EXPECT_EQ(get(*b, "lost.txt"), "lost content");
  ASSERT_TRUE(converge());
  const Files expected{{"lost.txt", "lost content"}, {"new.txt", "something else"}};
  EXPECT_EQ(snapshot(*a), expected);
  EXPECT_EQ(snapshot(*b), expected);
  EXPECT_EQ(server_files(*a), hashes(expected));
  auto final_catalog = pass(*a);
  ASSERT_TRUE(final_catalog.has_value());
  // The repaired file must refer to newly uploaded parts; an entry still naming the lost one could
  // not be downloaded.
  for (const Entry& entry : final_catalog->files) {
    for (const Part& part : entry.parts) EXPECT_NE(part.id, lost_part);
  }
}

}  // namespace
}  // namespace sc
