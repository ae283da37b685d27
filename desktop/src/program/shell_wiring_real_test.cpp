// The adapter's own decisions, without a display: the notification's restore
// and the install action's way through the worker's channel.
#include "desktop/src/program/shell_wiring_real.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include "core/json.h"
#include "desktop/src/platform/unprivileged_child_fixture.h"
#include "desktop/src/shell_core/update/endpoint.h"
#include "desktop/src/shell_core/update/release.h"

namespace sc::program {
namespace {

// Gives the rows a shared filler path, because the tests below look only at ids.
shell::TrashRow trash_row(std::string id) { return shell::TrashRow{.id = std::move(id), .path = "a.txt"}; }

// Each case gets a fresh channel and view, so an action left over from one case cannot satisfy the
// next. The ids "c", "a", "b" are deliberately out of alphabetical order: a restore that sorted
// them would fail.
TEST(RealShellTest, RestoreSendsEveryTrashRowUnlessPausedOrEmpty) {
  struct Case {
    const char* name;
    std::string status;
    std::vector<shell::TrashRow> rows;
    // nullopt means no action may arrive at all, which is stricter than an action with an empty id
    // list.
    std::optional<std::vector<std::string>> sent;
  };
  const Case cases[] = {
      {"three rows in their order", "protected", {trash_row("c"), trash_row("a"), trash_row("b")},
       std::vector<std::string>{"c", "a", "b"}},
      {"offline still restores", "offline", {trash_row("x")}, std::vector<std::string>{"x"}},
      {"paused", "paused", {trash_row("x")}, std::nullopt},
      {"no rows", "protected", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = shell::make_action_channel();
    shell::Ui ui{.sender = channel.sender, .view = std::make_shared<shell::SharedView>()};
    {
      // The lock ends with this block, since send_restore_all_trash locks the same view itself.
      auto locked = ui.view->lock();
      locked->status = c.status;
      locked->trash_rows = c.rows;
    }
    send_restore_all_trash(ui);
    auto received = channel.receiver.try_receive();
    if (!c.sent) {
      EXPECT_FALSE(received.has_value());
      continue;
    }
    ASSERT_TRUE(received.has_value());
    // The channel carries a variant, so get_if gives null for another kind of action, and the
    // ASSERT below stops before the dereference.
    const auto* change = std::get_if<shell::actions::TrashChange>(&*received);
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->ids, *c.sent);
    EXPECT_TRUE(change->restore);
    // An empty channel after the first action shows that the ids travel together in one message,
    // not one message per row.
    EXPECT_FALSE(channel.receiver.try_receive().has_value());
  }
}

// Moving the receiver into a local that dies at its closing brace marks the queue as having no
// receiver, so a later send returns false. The test passes when the call simply returns.
TEST(RealShellTest, RestoreWithTheWorkerGoneDoesNothing) {
  auto channel = shell::make_action_channel();
  shell::Ui ui{.sender = channel.sender, .view = std::make_shared<shell::SharedView>()};
  // The temporary lock lasts only until the end of this statement, so it is free again when the
  // restore needs it.
  ui.view->lock()->trash_rows = {trash_row("x")};
  { auto gone = std::move(channel.receiver); }
  send_restore_all_trash(ui);
}

TEST(RealShellTest, InstallActionKeepsTheReleaseThroughTheChannel) {
  auto manifest = json::parse(
      R"({"version":"0.3.0","notes":"Исправления","url":"https://updates.example/i.bin","signature":"c2ln",)"
      R"("important":true})");
  ASSERT_TRUE(manifest.has_value());
  auto release = shell::update::read_release(manifest->root(), shell::update::this_platform(shell::kProgramVersion));
  ASSERT_TRUE(release.has_value());
  // A copy taken for the comparisons, because the release itself is moved into the action below.
  const auto expected = *release;

  auto action = to_worker_action(shell::update::InstallUpdate{
      .update = std::move(*release), .installer = Bytes{1, 2, 3}, .updater_dir = "/data/updater"});
  // The version also travels as a field of its own, next to the JSON text.
  EXPECT_EQ(action.version, "0.3.0");
  auto back = from_worker_action(std::move(action));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->update.version, expected.version);
  EXPECT_EQ(back->update.notes, expected.notes);
  EXPECT_EQ(back->update.url, expected.url);
  EXPECT_EQ(back->update.signature, expected.signature);
  // The flag is read from the manifest, so this shows that the manifest survives the trip as well
  // as the four fields compared above.
  EXPECT_TRUE(shell::update::is_important(back->update.manifest));
  EXPECT_EQ(back->installer, (Bytes{1, 2, 3}));
  EXPECT_EQ(back->updater_dir, std::filesystem::path("/data/updater"));
}

// Covers text that breaks off as well as well-formed JSON holding nothing but a version. Both the
// parsing and the reading of the release must end in Io, and the intact `version` field of the
// action does not make up for it.
TEST(RealShellTest, InstallActionWithAnUnreadableReleaseIsIo) {
  for (const char* text : {"", "{", R"({"version":"0.3.0"})"}) {
    SCOPED_TRACE(text);
    auto back = from_worker_action(shell::actions::InstallUpdate{.version = "0.3.0", .release_json = text});
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error(), ErrorCode::Io);
  }
}

// `choose` runs on a thread of its own; when the system gives no thread (here:
// a process limit of 0 for an ordinary user), the call is answered at once
// with the Io message and the program goes on.
TEST(RealShellTest, ChooseWithoutAThreadAnswersIo) {
  // Linux does not enforce this limit on root, hence the unprivileged run. The lambda reports
  // problems as strings, and an empty list means success.
  const auto findings = unprivileged_fixture::run_unprivileged([]() -> std::vector<std::string> {
    // Soft and hard limit are both 0; an unprivileged process cannot raise a hard limit again, so
    // this must not happen in the test process itself.
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return {"no process limit set"};
    pthread_t probe{};
    // Proves that the limit really bites. Without this probe, a thread that still starts would
    // look like a wrong answer from `choose`.
    if (::pthread_create(&probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
      ::pthread_join(probe, nullptr);
      return {"a thread still starts under a process limit of 0"};
    }
    auto channel = shell::make_action_channel();
    shell::Ui ui{.sender = channel.sender, .view = std::make_shared<shell::SharedView>()};
    shell::CommandContext context;
    context.ui = &ui;
    auto commands = make_page_commands(&context);
    bool answered_later = false;
    auto reply = commands->invoke("choose", R"({"action":"add"})", [&](CommandReply) { answered_later = true; });
    std::vector<std::string> findings;
    if (!reply) return {"no reply at once"};
    if (reply->ok) findings.push_back("resolved: " + reply->text);
    if (reply->text != error_message(ErrorCode::Io)) findings.push_back("rejected with: " + reply->text);
    // A call gets one answer: having replied through the return value, it must not use the
    // responder as well.
    if (answered_later) findings.push_back("answered through the responder too");
    return findings;
  });
  EXPECT_TRUE(findings.empty()) << ::testing::PrintToString(findings);
}

TEST(RealShellTest, ArgumentsThatAreNotJsonAreInvalidNotMissing) {
  auto channel = shell::make_action_channel();
  shell::Ui ui{.sender = channel.sender, .view = std::make_shared<shell::SharedView>()};
  shell::CommandContext context;
  context.ui = &ui;
  auto commands = make_page_commands(&context);
  // The text breaks off inside `false`, after a complete email and password, so the failure must
  // come from the parsing and not from a missing field. The responder is empty, so the answer has
  // to be the return value.
  auto reply = commands->invoke("login", R"({"email":"a@b","password":"pw","transfer":fal)", {});
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->text, error_message(ErrorCode::Invalid));
  // Nothing may reach the worker from arguments that were rejected.
  EXPECT_FALSE(channel.receiver.try_receive().has_value());
}

}  // namespace
}  // namespace sc::program
