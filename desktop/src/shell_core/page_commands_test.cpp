/*
 * Drives the page commands by name and JSON arguments, against a real action channel, a shared
 * view, canned dialogs and a temporary folder. A typical test fills the view under its lock,
 * releases it, runs a command, compares the reply text byte for byte, then takes the resulting
 * action from the receiving end of the channel. Because taking an action removes it, a test drains
 * what it caused before it asserts that nothing more was sent. Refused calls are checked from both
 * sides: the rejection text, and the absence of any action, file or autostart call.
 */
#include "desktop/src/shell_core/page_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace sc::shell {
namespace {

namespace fs = std::filesystem;

// A parse failure is recorded without stopping the test, and an empty document comes back so that
// the caller still has something to inspect.
json::Document parse_json(std::string_view text) {
  auto document = json::parse(text);
  EXPECT_TRUE(document.has_value()) << text;
  return document ? std::move(*document) : json::Document{};
}

// Stands in for the native dialogs: it records the options it was asked with and answers at once
// from preset values. With nothing preset it gives an empty list or no path, which is exactly what
// a cancelled dialog gives, so cancellation is the default.
class FakeDialogs final : public FileDialogs {
 public:
  std::vector<fs::path> files;
  // One answer shared by the single-file, folder and save dialogs; only the multi-file dialog
  // answers from the list above.
  std::optional<fs::path> choice;
  // Options in the order of the calls, so a test can check by position which dialog a command
  // opened.
  std::vector<DialogOptions> asked;

  std::vector<fs::path> open_files(const DialogOptions& options) override {
    asked.push_back(options);
    return files;
  }
  std::optional<fs::path> open_file(const DialogOptions& options) override {
    asked.push_back(options);
    return choice;
  }
  std::optional<fs::path> pick_folder(const DialogOptions& options) override {
    asked.push_back(options);
    return choice;
  }
  std::optional<fs::path> save_file(const DialogOptions& options) override {
    asked.push_back(options);
    return choice;
  }
};

// Wires a command context to members of the fixture. The context holds plain pointers to the view
// holder and the dialogs, so those must live as long as it does; here they share the fixture's
// lifetime.
class PageCommandsTest : public ::testing::Test {
 protected:
  PageCommandsTest() : channel_(make_action_channel()) {
    ui_.sender = channel_.sender;
    ui_.view = std::make_shared<SharedView>();
    context_.ui = &ui_;
    context_.dialogs = &dialogs_;
    // The process id and the test name keep tests that run in parallel apart. Leftovers under the
    // same name are removed first, and the folder is not created here, so its existence later
    // shows that a command wrote something.
    folder_ = fs::temp_directory_path() /
              ("sc-commands-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    // Replaces the folders taken from the process environment by default, so that a test run does
    // not write into the real profile of whoever starts it.
    context_.folders = FolderEnvironment{.xdg_data_home = (folder_ / "data").string(),
                                         .home = (folder_ / "home").string()};
  }
  ~PageCommandsTest() override { fs::remove_all(folder_); }

  // Parses the arguments itself and enters at invoke_dispatch, past the text parsing of
  // invoke_dispatch_text; malformed argument text therefore has to be tested through the other
  // entry. The default is an object without keys. The document stays in a local for the whole
  // call.
  CommandOutcome call(std::string_view command, std::string_view arguments = "{}") {
    auto args = parse_json(arguments);
    return invoke_dispatch(context_, command, args.root());
  }
  // Resolved with this JSON text.
  void expect_reply(const CommandOutcome& outcome, std::string_view json) {
    EXPECT_EQ(outcome.status, CommandStatus::Resolved) << outcome.text.view();
    // An exact comparison: member order and the lack of whitespace are part of what is checked.
    EXPECT_EQ(outcome.text.view(), json);
  }
  void expect_rejected(const CommandOutcome& outcome, std::string_view text) {
    EXPECT_EQ(outcome.status, CommandStatus::Rejected);
    EXPECT_EQ(outcome.text.view(), text);
  }
  // Takes one action off the channel, or gives nothing when none is waiting. Actions come out one
  // per call, so a loop that sends one per case must also take one per case.
  std::optional<Action> next_action() {
    auto action = channel_.receiver.try_receive();
    if (!action) return std::nullopt;
    return std::move(*action);
  }
  void expect_nothing_sent() { EXPECT_FALSE(next_action().has_value()); }
  // Assigning an empty receiver drops the real one while the sender in the view holder remains,
  // which is how the commands see a worker that has gone away.
  void close_channel() { channel_.receiver = ActionReceiver(nullptr); }
  // Appends n rows with predictable contents: row 3 has id "id3" and size 3. The lock ends with
  // the function, before a command needs the same view.
  void add_trash_rows(std::size_t n) {
    auto locked = ui_.view->lock();
    for (std::size_t i = 0; i < n; ++i) {
      locked->trash_rows.push_back(TrashRow{.id = "id" + std::to_string(i), .path = "p", .size = i, .deleted = 7});
    }
  }

  // The messages are spelled out instead of being taken from the error table, so a change in the
  // wording the page receives makes these tests fail.
  static constexpr std::string_view kIo = "Не удалось прочитать или сохранить данные";
  static constexpr std::string_view kInvalid = "Это имя или содержимое не поддерживается";

  ActionChannel channel_;
  Ui ui_;
  FakeDialogs dialogs_;
  CommandContext context_;
  fs::path folder_;
};

TEST_F(PageCommandsTest, UnknownOrMiscasedCommandsAreNotHandled) {
  // Near misses in case, number and trailing space, plus the empty name: a name is matched whole,
  // with no trimming or folding.
  for (std::string_view name : {"Model", "models", "", "act "}) {
    EXPECT_EQ(call(name).status, CommandStatus::NotHandled) << name;
  }
}

TEST_F(PageCommandsTest, ModelReplyHasAll39MembersSortedWithNulls) {
  {
    // The inner block exists to release the view before the command reads it. One row is protected
    // and one is uploading, so a file count of 2 shows that both kinds are counted.
    auto locked = ui_.view->lock();
    locked->file_rows.push_back(row_status_text("a", 1, 2, FileState::protected_file()));
    locked->file_rows.push_back(row_status_text("b", 1, 2, FileState::uploading(5)));
    locked->trash_rows.push_back(TrashRow{.id = "x"});
    locked->last_catalog_version = 9;
  }
  auto outcome = call("model");
  ASSERT_EQ(outcome.status, CommandStatus::Resolved);
  auto reply = parse_json(outcome.text.view());
  const auto& members = reply.root().members();
  ASSERT_EQ(members.size(), 39u);
  // Strictly ascending keys prove the sort and rule out duplicates in one pass. The order is by
  // bytes: "invite_link" and "invite_site_missing" precede "invites" because the underscore (0x5F)
  // is lower than "s" (0x73).
  for (std::size_t i = 1; i < members.size(); ++i) EXPECT_LT(members[i - 1].key, members[i].key);
  const std::vector<std::string> expected = {
      "busy",          "bytes",          "checked",       "close_to_tray",    "confirm_again",  "default_folder",
      "devices",       "disk",           "disks",         "error",            "file_count",     "file_revision",
      "folder",        "invite_link",    "invite_site_missing", "invites",    "log_path",       "mass_count",
      "night_updates", "pair_code",      "pair_side",     "pair_text",        "pending",        "pending_bytes",
      "qr",            "quota",          "recovery_required", "sheet",        "status",         "status_text",
      "step",          "storage",        "trash_count",   "trash_revision",   "update_important", "update_notice",
      "update_ready",  "update_requested", "version"};
  std::vector<std::string> keys;
  for (const auto& m : members) keys.emplace_back(m.key);
  EXPECT_EQ(keys, expected);
  const auto& root = reply.root();
  EXPECT_EQ(root.find("version")->string_value(), "0.2.0");
  // Numbers are compared as the digits written in the reply, so a form such as 2.0 would fail.
  EXPECT_EQ(root.find("file_count")->number_token(), "2");
  EXPECT_TRUE(root.find("storage")->is_null());
  EXPECT_TRUE(root.find("checked")->is_null());
  EXPECT_TRUE(root.find("devices")->items().empty());
  EXPECT_EQ(root.find("step")->number_token(), "0");
  EXPECT_EQ(root.find("status")->string_value(), "");
  EXPECT_FALSE(root.find("update_requested")->bool_value());
  // The rows and the last catalogue version stay beside the reply.
  EXPECT_EQ(outcome.text.view().find("file_rows"), std::string_view::npos);
  EXPECT_EQ(outcome.text.view().find("last_catalog"), std::string_view::npos);
}

TEST_F(PageCommandsTest, ModelWritesRecordsWithEveryMember) {
  {
    auto locked = ui_.view->lock();
    // Six of the eleven members are given; the other five must still appear in the reply, as null.
    // The negative value checks that the sign survives.
    locked->storage = Storage{.used_bytes = 1, .quota_bytes = 2, .always_used_bytes = 3, .always_limit_bytes = 4,
                              .grace_until = -5, .warn_percent = 80};
    locked->devices.push_back(DeviceRow{.id = "d", .kind = "computer", .status = "active", .online = true});
    locked->disks.push_back(DiskChoice{.path = "/mnt/a", .free = 10});
    locked->invites.push_back(Invite{.id = "i", .revoked = true});
    locked->checked = 1700000000;
  }
  auto outcome = call("model");
  // This is a view into the outcome's text, so the outcome has to stay in a named local while the
  // searches run.
  const auto text = outcome.text.view();
  // Searching for a fragment pins the whole record, its sorted members and its nulls, without
  // tying the test to the rest of the reply.
  EXPECT_NE(text.find(R"("storage":{"always_limit_bytes":4,"always_used_bytes":3,"grace_until":-5,)"
                      R"("mass_delete_count":null,"mass_delete_seconds":null,"quota_bytes":2,"stop_percent":null,)"
                      R"("trash_bytes":null,"trash_days":null,"used_bytes":1,"warn_percent":80})"),
            std::string_view::npos)
      << text;
  EXPECT_NE(text.find(R"("devices":[{"id":"d","kind":"computer","last_seen_minutes":null,"name":null,)"
                      R"("online":true,"status":"active","this_device":false}])"),
            std::string_view::npos);
  EXPECT_NE(text.find(R"("disks":[{"free":10,"path":"/mnt/a"}])"), std::string_view::npos);
  EXPECT_NE(text.find(R"("invites":[{"id":"i","revoked":true,"used_by":null}])"), std::string_view::npos);
  EXPECT_NE(text.find(R"("checked":1700000000)"), std::string_view::npos);
}

TEST_F(PageCommandsTest, ProtectedAndIssueRows) {
  {
    auto locked = ui_.view->lock();
    for (int i = 0; i < 150; ++i) {
      // Adding 1000 keeps the numbers at four digits, so list order and alphabetical order agree
      // and row 99 is "i1099".
      locked->file_rows.push_back(row_status_text("i" + std::to_string(1000 + i), 1, 2, FileState::uploading(1)));
    }
    for (int i = 0; i < 130; ++i) {
      locked->file_rows.push_back(row_status_text("p" + std::to_string(1000 + i), 3, 4, FileState::protected_file()));
    }
  }
  auto issues = parse_json(call("issue_rows").text.view());
  // Of 150 unfinished rows only the first 100 are returned, the limit of kRowsPerReply, while all
  // 130 protected rows come back below: that limit does not apply to them.
  ASSERT_EQ(issues.root().items().size(), 100u);
  EXPECT_EQ(issues.root().items()[99].find("name")->string_value(), "i1099");
  auto protected_rows = parse_json(call("protected_rows").text.view());
  EXPECT_EQ(protected_rows.root().items().size(), 130u);
  {
    auto locked = ui_.view->lock();
    // Keeps just "i1000", so the full text of one row can be compared. Row members come in a fixed
    // order starting with the name, unlike the sorted members of the model.
    locked->file_rows.resize(1);
  }
  expect_reply(call("issue_rows"),
               R"([{"name":"i1000","size":1,"date":2,"state":"Отправляется 1%","hint":"Оставьте программу открытой."}])");
  // The count follows the rows as they are now; it is not a number remembered from the earlier
  // calls.
  EXPECT_EQ(parse_json(call("model").text.view()).root().find("file_count")->number_token(), "1");
}

TEST_F(PageCommandsTest, TrashRowsBounds) {
  add_trash_rows(260);
  const auto count_of = [&](std::string_view args) {
    auto outcome = call("trash_rows", args);
    EXPECT_EQ(outcome.status, CommandStatus::Resolved) << args;
    return parse_json(outcome.text.view()).root().items().size();
  };
  EXPECT_EQ(count_of(R"({"first":300,"count":10})"), 0u);
  // Both values are the largest 64-bit number. An end computed as first + count would wrap to
  // 18446744073709551614, so the range has to be clipped without that sum; the answer is an empty
  // list, not an error.
  EXPECT_EQ(count_of(R"({"first":18446744073709551615,"count":18446744073709551615})"), 0u);
  EXPECT_EQ(count_of(R"({"first":0,"count":0})"), 0u);
  EXPECT_EQ(count_of(R"({"first":0,"count":500})"), 100u);
  // Rows 250 to 259 are all that remain of 260, so a request for 100 gives 10.
  EXPECT_EQ(count_of(R"({"first":250,"count":100})"), 10u);
  auto last = parse_json(call("trash_rows", R"({"first":259,"count":1})").text.view());
  EXPECT_EQ(last.root().items()[0].find("id")->string_value(), "id259");
  expect_reply(call("trash_rows", R"({"first":0,"count":1})"), R"([{"id":"id0","path":"p","size":0,"deleted":7}])");
}

TEST_F(PageCommandsTest, ArgumentErrorsRejectBeforeTheBody) {
  struct Case {
    std::string_view command;
    std::string_view args;
    std::string_view key;
  };
  // The key in each case is the one the rejection must name. With `ids` null the complaint is
  // about `restore`, since null is a valid value for `ids`, whereas null for `names` or
  // `nightUpdates` is refused. A number must be written as a plain non-negative integer: 1e2 is
  // refused although it equals 100, and 18446744073709551616 is one past the largest value
  // accepted.
  const Case cases[] = {
      {"trash_rows", R"({"first":-1,"count":1})", "first"},
      {"trash_rows", R"({"first":0,"count":2.5})", "count"},
      {"trash_rows", R"({"first":0,"count":1e2})", "count"},
      {"trash_rows", R"({"first":"0","count":1})", "first"},
      {"trash_rows", R"({"count":1})", "first"},
      {"trash_rows", R"({"first":18446744073709551616,"count":1})", "first"},
      {"trash_change", R"({"ids":[1],"restore":true})", "ids"},
      {"trash_change", R"({"ids":"a","restore":true})", "ids"},
      {"trash_change", R"({"ids":null})", "restore"},
      {"delete_rows", R"({"names":null})", "names"},
      {"delete_rows", R"({})", "names"},
      {"login", R"({"email":"a","password":"p"})", "transfer"},
      {"login", R"({"email":"a","password":null,"transfer":false})", "password"},
      {"act", R"({"action":"revoke","name":5})", "name"},
      {"act", R"({})", "action"},
      {"choose", R"({"action":"show_sheet","password":true})", "password"},
      {"preferences", R"({"nightUpdates":true,"closeToTray":"no"})", "closeToTray"},
      {"preferences", R"({"nightUpdates":null,"closeToTray":true})", "nightUpdates"},
      {"startup", R"({"enabled":1})", "enabled"},
  };
  bool autostart_called = false;
  // A working autostart is supplied so that `startup` would succeed if its body ran; the flag then
  // shows that the rejection came first.
  context_.autostart = [&](std::optional<bool>) -> std::expected<bool, std::monostate> {
    autostart_called = true;
    return true;
  };
  for (const auto& c : cases) {
    auto outcome = call(c.command, c.args);
    EXPECT_EQ(outcome.status, CommandStatus::Rejected) << c.command << " " << c.args;
    // The key is searched for together with its back quotes, so a chance occurrence of the same
    // word elsewhere in the message does not count.
    EXPECT_NE(outcome.text.view().find(std::string("`") + std::string(c.key) + "`"), std::string_view::npos)
        << outcome.text.view();
    EXPECT_NE(outcome.text.view().find(c.command), std::string_view::npos);
  }
  // Three kinds of effect are ruled out after all the cases: an action sent, autostart touched,
  // and the data folder created by `preferences`.
  expect_nothing_sent();
  EXPECT_FALSE(autostart_called);
  EXPECT_FALSE(fs::exists(folder_ / "data"));
}

// The page's argument text as the bridge receives it: text that is not one
// valid JSON value is refused as such (the Invalid message), never read as an
// object without keys ("missing required key"), and nothing runs.
TEST_F(PageCommandsTest, ArgumentTextThatIsNotJsonIsInvalid) {
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  // Holds 73,400,320 letters inside otherwise valid JSON, so size alone is the reason for refusal.
  // The cases only view this string and the one above, so both must outlive the table.
  const std::string huge = R"({"names":[")" + std::string(70u << 20, 'a') + R"("]})";
  struct Case {
    const char* what;
    std::string_view command;
    std::string_view args;
  };
  const Case cases[] = {
      {"cut short", "login", R"({"email":"a@b","password":"pw","transfer":fal)"},
      {"100 levels deep", "delete_rows", deep},
      {"70 MiB", "delete_rows", huge},
      {"a lone surrogate", "act", R"({"action":"revoke","name":"\ud800"})"},
      {"two values", "act", R"({"action":"open"} {})"},
      {"empty", "startup", ""},
  };
  bool autostart_called = false;
  context_.autostart = [&](std::optional<bool>) -> std::expected<bool, std::monostate> {
    autostart_called = true;
    return true;
  };
  for (const auto& c : cases) {
    // Names the case by its label, because printing the arguments on failure would dump the 70 MiB
    // text.
    SCOPED_TRACE(c.what);
    expect_rejected(invoke_dispatch_text(context_, c.command, c.args), error_message(ErrorCode::Invalid));
  }
  expect_nothing_sent();
  EXPECT_FALSE(autostart_called);

  // Unknown names stay the bridge's to refuse; valid text goes on as before,
  // a value that is not an object counting as no keys.
  EXPECT_EQ(invoke_dispatch_text(context_, "Model", "{").status, CommandStatus::NotHandled);
  // An array is valid JSON, so it passes the parser and then counts as an object without keys: the
  // message is about the missing key, not about invalid content.
  const auto missing = invoke_dispatch_text(context_, "delete_rows", "[]");
  EXPECT_EQ(missing.status, CommandStatus::Rejected);
  EXPECT_NE(missing.text.view().find("missing required key"), std::string_view::npos) << missing.text.view();
  // A proper surrogate pair is accepted, in contrast to the lone one above. It decodes to 0x10000
  // + (0x3D << 10) + 0x200 = 0x1F600, whose UTF-8 form is the four bytes expected below.
  expect_reply(invoke_dispatch_text(context_, "act", R"({"action":"revoke","name":"\ud83d\ude00"})"), "null");
  auto sent = next_action();
  ASSERT_TRUE(sent.has_value());
  const auto* revoke = std::get_if<actions::RevokeDevice>(&*sent);
  ASSERT_NE(revoke, nullptr);
  EXPECT_EQ(revoke->id, "\xF0\x9F\x98\x80");
}

TEST_F(PageCommandsTest, TrashChangeTakesIdsFromTheRowsAsASet) {
  add_trash_rows(4);
  struct Case {
    std::string_view args;
    std::vector<std::string> ids;
    bool restore;
  };
  // Null or absent `ids` means every row when restoring, but an empty list when deleting. Given
  // ids are filtered against the rows and come out once each in row order: id2, id0, id2 becomes
  // id0, id2. An empty result is still sent as an action.
  const Case cases[] = {
      {R"({"ids":null,"restore":true})", {"id0", "id1", "id2", "id3"}, true},
      {R"({"restore":true})", {"id0", "id1", "id2", "id3"}, true},
      {R"({"ids":null,"restore":false})", {}, false},
      {R"({"ids":["nope"],"restore":true})", {}, true},
      {R"({"ids":["id2","id0","id2"],"restore":false})", {"id0", "id2"}, false},
      {R"({"ids":[],"restore":true})", {}, true},
      {R"({"ids":[],"restore":false})", {}, false},
  };
  for (const auto& c : cases) {
    expect_reply(call("trash_change", c.args), "null");
    auto action = next_action();
    ASSERT_TRUE(action.has_value()) << c.args;
    auto* change = std::get_if<actions::TrashChange>(&*action);
    // Stops before the pointer is used if the action is of another type.
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->ids, c.ids) << c.args;
    EXPECT_EQ(change->restore, c.restore);
  }
}

TEST_F(PageCommandsTest, ActTable) {
  struct Case {
    std::string_view args;
    // Position of the expected alternative in the Action variant. Inserting or moving an
    // alternative there shifts these numbers, so the table has to be updated with it.
    std::size_t tag;
  };
  const Case cases[] = {
      {R"({"action":"open"})", 24},          {R"({"action":"finish"})", 19},
      {R"({"action":"finish_saved"})", 19},  {R"({"action":"logout"})", 25},
      {R"({"action":"pair_yes"})", 11},      {R"({"action":"pair_no"})", 12},
      {R"({"action":"hide_sheet"})", 9},     {R"({"action":"invite_list"})", 2},
      {R"({"action":"invite_create","name":"ignored"})", 3},
      {R"({"action":"invite_hide","name":null})", 5},
      {R"({"action":"invite_revoke","name":"i1"})", 4},
      {R"({"action":"revoke","name":"d1"})", 13},
      {R"({"action":"retry"})", 23},         {R"({"action":"open_item","name":"a/b"})", 22},
      {R"({"action":"reveal_item","name":"a/b"})", 22},
  };
  for (const auto& c : cases) {
    expect_reply(call("act", c.args), "null");
    auto action = next_action();
    ASSERT_TRUE(action.has_value()) << c.args;
    EXPECT_EQ(action->index(), c.tag) << c.args;
  }
  expect_reply(call("act", R"({"action":"finish_saved"})"), "null");
  // std::get throws when the action holds another alternative, which fails the test, so the type
  // is checked along with the flag.
  EXPECT_TRUE(std::get<actions::Finish>(*next_action()).saved);
  expect_reply(call("act", R"({"action":"reveal_item","name":"x"})"), "null");
  auto item = std::get<actions::OpenItem>(*next_action());
  EXPECT_EQ(item.name, "x");
  EXPECT_TRUE(item.reveal);
  expect_reply(call("act", R"({"action":"revoke","name":"d9"})"), "null");
  EXPECT_EQ(std::get<actions::RevokeDevice>(*next_action()).id, "d9");

  // The name is optional as an argument, so its absence passes argument reading and is refused by
  // the action that needs it, with the Invalid message. Unknown and miscased actions get the same
  // text.
  for (std::string_view args : {R"({"action":"revoke"})", R"({"action":"invite_revoke","name":null})",
                                R"({"action":"open_item"})", R"({"action":"reveal_item"})",
                                R"({"action":"Open"})", R"({"action":"nope","name":"x"})", R"({"action":""})"}) {
    expect_rejected(call("act", args), kInvalid);
  }
  expect_nothing_sent();
}

TEST_F(PageCommandsTest, UpdateNowSetsTheFlagEvenWithTheWorkerGone) {
  // This action is a flag in the shared view and not a message, so it must succeed where every
  // other sending command fails.
  close_channel();
  expect_reply(call("act", R"({"action":"update_now"})"), "null");
  EXPECT_TRUE(ui_.view->lock()->update_requested);
}

TEST_F(PageCommandsTest, AClosedChannelAnswersIo) {
  add_trash_rows(1);
  close_channel();
  // The calls are valid in themselves, so the failed send is the only cause of the rejection.
  // recover_code is used for `choose` because it sends without opening a dialog.
  for (auto [command, args] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"login", R"({"email":"a","password":"b","transfer":false})"},
           {"delete_rows", R"({"names":["a"]})"},
           {"trash_change", R"({"ids":null,"restore":true})"},
           {"act", R"({"action":"retry"})"},
           {"act", R"({"action":"revoke","name":"x"})"},
           {"choose", R"({"action":"recover_code","code":"c"})"}}) {
    expect_rejected(call(command, args), kIo);
  }
  // The failure goes only to the caller; the error shown in the model stays empty.
  auto model = parse_json(call("model").text.view());
  EXPECT_EQ(model.root().find("error")->string_value(), "");
}

TEST_F(PageCommandsTest, LoginChoosesTransferOrSignIn) {
  expect_reply(call("login", R"({"email":"a@b","password":"pw","transfer":true})"), "null");
  auto transfer = std::get<actions::Transfer>(*next_action());
  EXPECT_EQ(transfer.email, "a@b");
  EXPECT_EQ(transfer.password, "pw");
  // Empty credentials are passed on as they are: the command checks types, not contents.
  expect_reply(call("login", R"({"email":"","password":"","transfer":false})"), "null");
  auto sign_in = std::get<actions::SignIn>(*next_action());
  EXPECT_EQ(sign_in.email, "");
  EXPECT_TRUE(sign_in.password.empty());
}

TEST_F(PageCommandsTest, DeleteRowsSendsNamesAsGiven) {
  // The view has no file rows here, so names are not matched against them as trash ids are. Spaces
  // and path parts arrive unchanged, and an empty list still sends an action.
  expect_reply(call("delete_rows", R"({"names":[" a/b ","../x"]})"), "null");
  EXPECT_EQ(std::get<actions::DeleteFiles>(*next_action()).names, (std::vector<std::string>{" a/b ", "../x"}));
  expect_reply(call("delete_rows", R"({"names":[]})"), "null");
  EXPECT_TRUE(std::get<actions::DeleteFiles>(*next_action()).names.empty());
}

TEST_F(PageCommandsTest, ChooseDialogsAndValues) {
  // Cancelled dialogs send nothing and resolve null.
  for (std::string_view action : {"add", "disk", "folder", "change_copy", "save_sheet", "recover_file"}) {
    expect_reply(call("choose", std::string(R"({"action":")") + std::string(action) + "\"}"), "null");
  }
  expect_nothing_sent();
  // Guards the indexing below; the positions follow the order of the loop above.
  ASSERT_EQ(dialogs_.asked.size(), 6u);
  EXPECT_EQ(dialogs_.asked[0].title, "Добавить файлы");
  EXPECT_EQ(dialogs_.asked[1].title, "Выберите папку на диске для резерва");
  EXPECT_EQ(dialogs_.asked[2].title, "Выберите папку для облака");
  EXPECT_EQ(dialogs_.asked[3].title, "Выберите папку с копией файлов");
  // Comparing the whole structure also proves that no title is set for this dialog and the next.
  EXPECT_EQ(dialogs_.asked[4], (DialogOptions{.file_name = "Sorelind-recovery.pdf", .filters = {{"PDF", {"pdf"}}}}));
  EXPECT_EQ(dialogs_.asked[5],
            (DialogOptions{.filters = {{"Фото или PDF листа", {"png", "jpg", "jpeg", "pdf"}}}}));

  // From here on the dialogs answer, so the same actions now send what was picked.
  dialogs_.files = {"/x/1", "/x/2"};
  dialogs_.choice = fs::path("/picked");
  expect_reply(call("choose", R"({"action":"add"})"), "null");
  EXPECT_EQ(std::get<actions::AddFiles>(*next_action()).files, (std::vector<fs::path>{"/x/1", "/x/2"}));
  expect_reply(call("choose", R"({"action":"disk"})"), "null");
  EXPECT_EQ(std::get<actions::Disk>(*next_action()).path, "/picked");
  expect_reply(call("choose", R"({"action":"folder"})"), "null");
  EXPECT_EQ(std::get<actions::Folder>(*next_action()).path, "/picked");
  expect_reply(call("choose", R"({"action":"change_copy"})"), "null");
  EXPECT_EQ(std::get<actions::ChangeCopy>(*next_action()).path, "/picked");
  expect_reply(call("choose", R"({"action":"save_sheet"})"), "null");
  EXPECT_EQ(std::get<actions::SaveSheet>(*next_action()).path, "/picked");
  expect_reply(call("choose", R"({"action":"recover_file","email":"e","password":"p","code":""})"), "null");
  auto recover = std::get<actions::Recover>(*next_action());
  EXPECT_EQ(recover.email, "e");
  EXPECT_EQ(recover.password, "p");
  EXPECT_TRUE(recover.code.empty());
  EXPECT_EQ(recover.file, fs::path("/picked"));

  // Missing optional texts arrive as empty strings, and no dialog opens, so the file stays unset.
  expect_reply(call("choose", R"({"action":"recover_code","code":"SC2S"})"), "null");
  auto by_code = std::get<actions::Recover>(*next_action());
  EXPECT_EQ(by_code.email, "");
  EXPECT_EQ(by_code.code, "SC2S");
  EXPECT_FALSE(by_code.file.has_value());
  expect_reply(call("choose", R"({"action":"show_sheet"})"), "null");
  EXPECT_TRUE(std::get<actions::ShowSheet>(*next_action()).password.empty());

  expect_reply(call("choose", R"({"action":"default_folder"})"), "null");
  // The folder comes from the profile folder in the context. The preset dialog choice is still
  // "/picked", so this path also shows that no dialog was used.
  EXPECT_EQ(std::get<actions::DefaultFolder>(*next_action()).path, folder_ / "home" / "Сорелинд облако");

  for (std::string_view args : {R"({"action":"ADD"})", R"({"action":" add"})", R"({"action":"x"})"}) {
    expect_rejected(call("choose", args), kInvalid);
  }
  expect_nothing_sent();
}

TEST_F(PageCommandsTest, ChooseListedDiskMatchesExactly) {
  // The lock is a temporary that lasts to the end of this statement, so the commands below find
  // the view free.
  ui_.view->lock()->disks = {DiskChoice{.path = "/media/Disk", .free = 1}};
  // The path must equal a listed one byte for byte. A difference in case, an empty code and a
  // missing code are all refused, so the page can select only a disk the view offers.
  for (std::string_view args : {R"({"action":"listed_disk","code":"/media/disk"})",
                                R"({"action":"listed_disk","code":""})", R"({"action":"listed_disk"})"}) {
    expect_rejected(call("choose", args), kInvalid);
  }
  expect_nothing_sent();
  expect_reply(call("choose", R"({"action":"listed_disk","code":"/media/Disk"})"), "null");
  EXPECT_EQ(std::get<actions::Disk>(*next_action()).path, "/media/Disk");
}

TEST_F(PageCommandsTest, ChooseDefaultFolderWithoutProfileIsIo) {
  // With neither folder set there is nothing to resolve the default from, which is reported as an
  // Io failure rather than as an invalid request.
  context_.folders = FolderEnvironment{};
  expect_rejected(call("choose", R"({"action":"default_folder"})"), kIo);
  expect_nothing_sent();
}

TEST_F(PageCommandsTest, PreferencesWriteTheFileThenTheFlags) {
  expect_reply(call("preferences", R"({"nightUpdates":true,"closeToTray":false})"), "null");
  std::ifstream in(folder_ / "data" / "com.mirvandel.SorelindCloud" / "preferences.json");
  std::stringstream text;
  text << in.rdbuf();
  // The file uses snake_case keys in this order, while the arguments use camelCase.
  EXPECT_EQ(text.str(), R"({"night_updates":true,"close_to_tray":false})");
  EXPECT_FALSE(ui_.view->lock()->close_to_tray);

  // A failed write keeps the old file and the flags, and leaves no temporary.
  context_.write_fault = [](AtomicWriteStep step) {
    // Only the rename step fails; an empty error code lets the earlier steps run, so the failure
    // comes at the moment the old file would be replaced.
    return step == AtomicWriteStep::Rename ? std::make_error_code(std::errc::io_error) : std::error_code{};
  };
  expect_rejected(call("preferences", R"({"nightUpdates":false,"closeToTray":true})"), kIo);
  // The refused call asked for the opposite of both flags, so the old values show that the view
  // changes only after the file is in place.
  EXPECT_FALSE(ui_.view->lock()->close_to_tray);
  EXPECT_TRUE(ui_.view->lock()->night_updates);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator(folder_ / "data" / "com.mirvandel.SorelindCloud")) {
    ++files;
  }
  // Only the preferences file remains. A temporary left behind by the failed rename would make
  // this 2.
  EXPECT_EQ(files, 1u);

  context_.folders = FolderEnvironment{};
  expect_rejected(call("preferences", R"({"nightUpdates":false,"closeToTray":true})"), kIo);
}

TEST_F(PageCommandsTest, StartupReadsOrSetsAndHasOneFailureText) {
  std::vector<std::optional<bool>> asked;
  bool fail = false;
  // Echoes the requested state, and answers false for a plain read, so the reply shows which value
  // was passed through.
  context_.autostart = [&](std::optional<bool> enabled) -> std::expected<bool, std::monostate> {
    asked.push_back(enabled);
    if (fail) return std::unexpected(std::monostate{});
    return enabled.value_or(false);
  };
  expect_reply(call("startup"), "false");
  expect_reply(call("startup", R"({"enabled":null})"), "false");
  expect_reply(call("startup", R"({"enabled":true})"), "true");
  expect_reply(call("startup", R"({"enabled":false})"), "false");
  // An absent key and an explicit null both arrive as a read without a value; false must stay
  // distinct from them, because it turns autostart off.
  EXPECT_EQ(asked, (std::vector<std::optional<bool>>{std::nullopt, std::nullopt, true, false}));
  fail = true;
  // The start-up this system has is the session's, not another system's.
  expect_rejected(call("startup", R"({"enabled":true})"),
                  "Не удалось изменить или проверить автозапуск при входе в систему");
  // An empty function counts as autostart being unavailable and gives the same text as a failed
  // call, even for a plain read.
  context_.autostart = nullptr;
  expect_rejected(call("startup"), kAutostartFailure);
}

}  // namespace
}  // namespace sc::shell
