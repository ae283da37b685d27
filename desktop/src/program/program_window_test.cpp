// The program's window, page and bridge, run as a separate process (the
// test host) on the virtual display the test wrapper starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct HostRun {
  std::string output;
  int exit_code = -1;
};

HostRun run_host(const std::string& mode, const std::string& extra_env = "") {
  const char* host = std::getenv("SC_PROGRAM_TEST_HOST");
  EXPECT_NE(host, nullptr);
  const std::string command = "SC_TEST_MODE=" + mode + " " + extra_env + " '" + host + "' 2>/dev/null";
  HostRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.output += buffer;
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::filesystem::path artefact_dir() {
  const char* dir = std::getenv("SC_ARTEFACT_DIR");
  std::filesystem::path path = dir != nullptr ? dir : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(path);
  return path;
}

TEST(ProgramWindow, PageLoadsUnderThePolicyAndTalksThroughTheBridge) {
  const auto shot = artefact_dir() / "program-window-first-screen.png";
  std::filesystem::remove(shot);
  const HostRun run = run_host("page", "SC_TEST_SCREENSHOT='" + shot.string() + "'");
  SCOPED_TRACE(run.output);
  EXPECT_EQ(run.exit_code, 0);
  // Set-up ran in its order before the page's first call.
  const auto state = run.output.find("SETUP state");
  const auto update = run.output.find("SETUP update");
  const auto worker = run.output.find("SETUP worker");
  const auto first_call = run.output.find("CALL ");
  ASSERT_NE(first_call, std::string::npos);
  EXPECT_LT(state, update);
  EXPECT_LT(update, worker);
  EXPECT_LT(worker, first_call);
  // app.js ran (it reported), the inline script did not.
  EXPECT_TRUE(has(run.output, R"(\"inlineRan\":false)"));
  EXPECT_TRUE(has(run.output, R"(\"frozen\":true)"));
  EXPECT_TRUE(has(run.output, R"(\"replaced\":false)"));
  // model round-trips as JSON; args reach the native side as sent.
  EXPECT_TRUE(has(run.output, "CALL model {}"));
  EXPECT_TRUE(has(run.output, R"(\"model\":{\"step\":0,\"version\":\"0.2.0\"})"));
  // A rejection is the plain text, not an Error.
  EXPECT_TRUE(has(run.output, R"(\"rejection\":\"Это имя или содержимое не поддерживается\")"));
  EXPECT_TRUE(has(run.output, R"(\"rejectionType\":\"string\")"));
  // Names outside the eleven never reach the native side.
  EXPECT_FALSE(has(run.output, "CALL no_such_command"));
  EXPECT_TRUE(has(run.output, R"(\"unknown\":\"unknown command: no_such_command\")"));
  // choose answers later, from another thread.
  EXPECT_TRUE(has(run.output, R"(\"choose\":null)"));
  // No connection, not even to the site itself; no style attribute.
  EXPECT_TRUE(has(run.output, R"(\"fetch\":\"refused\")"));
  EXPECT_TRUE(has(run.output, R"(\"styleAttribute\":\"rgb(0, 128, 0)\")"));
  EXPECT_TRUE(has(run.output, "SIZE 1280x800"));
  EXPECT_TRUE(has(run.output, "MINIMUM 900x600"));
  EXPECT_TRUE(has(run.output, "URI sorelind://app/index.html"));
  EXPECT_FALSE(has(run.output, "URI https:"));
  EXPECT_TRUE(has(run.output, "SCREENSHOT ok"));
  EXPECT_TRUE(std::filesystem::exists(shot));
}

TEST(ProgramWindow, TrayExitEndsWithZero) {
  const HostRun run = run_host("tray-exit");
  SCOPED_TRACE(run.output);
  EXPECT_TRUE(has(run.output, "REPORT"));
  EXPECT_FALSE(has(run.output, "STILL RUNNING"));
  EXPECT_EQ(run.exit_code, 0);
}

TEST(ProgramWindow, CloseHidesWithCloseToTrayOnAndOpenShowsAgain) {
  const HostRun run = run_host("close-hide");
  SCOPED_TRACE(run.output);
  EXPECT_TRUE(has(run.output, "AFTER CLOSE visible=0"));
  EXPECT_TRUE(has(run.output, "AFTER OPEN visible=1"));
  EXPECT_FALSE(has(run.output, "STILL RUNNING"));
  EXPECT_EQ(run.exit_code, 0);
}

TEST(ProgramWindow, CloseEndsWithZeroWithCloseToTrayOff) {
  const HostRun run = run_host("close-exit");
  SCOPED_TRACE(run.output);
  EXPECT_TRUE(has(run.output, "REPORT"));
  EXPECT_FALSE(has(run.output, "STILL RUNNING"));
  EXPECT_EQ(run.exit_code, 0);
}

TEST(ProgramWindow, WithoutADisplayItEndsWith101BeforeSetUp) {
  const HostRun run = run_host("page", "DISPLAY= WAYLAND_DISPLAY=");
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_FALSE(has(run.output, "SETUP")) << run.output;
}

// The mass-deletion notification posted from another thread reaches a
// notification daemon mock; its "restore" button shows the window and asks
// the shell to restore the trash.
TEST(ProgramWindow, NotificationRestoreReachesTheShell) {
  const pid_t daemon = ::fork();
  if (daemon == 0) {
    ::execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--template", "notification_daemon", "-p",
            "{\"capabilities\": \"body actions\"}", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The host's Notify call appears in the mock's log; then the button is
  // clicked as the daemon would report it.
  const std::string clicker =
      "(for i in $(seq 1 600); do "
      "gdbus call --session -d org.freedesktop.Notifications -o /org/freedesktop/Notifications "
      "-m org.freedesktop.DBus.Mock.GetMethodCalls Notify 2>/dev/null | grep -q restore && break; "
      "sleep 0.1; done; "
      "gdbus call --session -d org.freedesktop.Notifications -o /org/freedesktop/Notifications "
      "-m org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.Notifications ActionInvoked us "
      "\"[<uint32 1>, <'restore'>]\" >/dev/null) &";
  const HostRun run = run_host("notify", "; " + clicker + " SC_TEST_MODE=notify");
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  SCOPED_TRACE(run.output);
  EXPECT_TRUE(has(run.output, "NOTIFICATION POSTED"));
  EXPECT_TRUE(has(run.output, "RESTORE ALL visible=1"));
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
