// The program's window, page and bridge, run as a separate process (the
// test host) on the virtual display the test wrapper starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// A shell command's standard output (its error output dropped).
std::string output_of(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  ::pclose(pipe);
  return output;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A test host that keeps running while the test goes on (the first copy of
// the program); `timeout` ends it should the test never let it finish.
class BackgroundHost {
 public:
  explicit BackgroundHost(const std::string& mode) {
    const char* host = std::getenv("SC_PROGRAM_TEST_HOST");
    EXPECT_NE(host, nullptr);
    int out[2];
    if (host == nullptr || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      const std::string command = "exec env SC_TEST_MODE=" + mode + " timeout 300 '" + host + "' 2>/dev/null";
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    output_ = ::fdopen(out[0], "r");
  }
  ~BackgroundHost() {
    stop();
    if (output_ != nullptr) std::fclose(output_);
  }

  // Reads its output up to the first line holding `part` (or to its end).
  std::string read_until(const std::string& part) {
    std::string read;
    char buffer[4096];
    while (output_ != nullptr && std::fgets(buffer, sizeof buffer, output_) != nullptr) {
      read += buffer;
      if (has(buffer, part)) break;
    }
    return read;
  }
  // The rest of its output and its exit code.
  std::pair<std::string, int> finish() {
    std::string rest = read_until("\x01never\x01");
    int status = 0;
    int code = -1;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) code = WEXITSTATUS(status);
    pid_ = -1;
    return {rest, code};
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* output_ = nullptr;
};

// A stand-in for the desktop's tray host: a mock that owns the
// StatusNotifier watcher's name on the test's session bus and accepts
// registrations.
class WatcherStandIn {
 public:
  static constexpr const char* kCall =
      "gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher ";

  WatcherStandIn() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/bin/python3", "python3", "-m", "dbusmock", "org.kde.StatusNotifierWatcher",
              "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ready_ = std::system("gdbus wait --session --timeout 60 org.kde.StatusNotifierWatcher") == 0 &&
             std::system((std::string(kCall) +
                          "-m org.freedesktop.DBus.Mock.AddMethod org.kde.StatusNotifierWatcher "
                          "RegisterStatusNotifierItem s '' '' >/dev/null")
                             .c_str()) == 0;
  }
  ~WatcherStandIn() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] bool ready() const { return ready_; }

  // The arguments of the registrations so far, as gdbus prints them.
  [[nodiscard]] std::string registrations() const {
    return output_of(std::string(kCall) +
                     "-m org.freedesktop.DBus.Mock.GetMethodCalls RegisterStatusNotifierItem");
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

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
  // With a tray host: the tray's "open" brings the hidden window back.
  WatcherStandIn watcher;
  ASSERT_TRUE(watcher.ready());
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

// A second start hands over to the first copy on the session bus, which
// shows its window again, and ends with 0 without a window of its own. With
// a tray host the first copy's close had hidden the window.
TEST(ProgramWindow, SecondStartShowsTheHiddenWindowAndEndsWithZero) {
  WatcherStandIn watcher;
  ASSERT_TRUE(watcher.ready());
  BackgroundHost first("second-start");
  const std::string closed = first.read_until("WAITING");
  SCOPED_TRACE(closed);
  EXPECT_TRUE(has(closed, "AFTER CLOSE visible=0 iconify=0 iconified=0"));
  ASSERT_TRUE(has(closed, "WAITING"));

  const HostRun second = run_host("second", "timeout 120");
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.output, "");  // no set-up, no page, no window

  const auto [rest, code] = first.finish();
  SCOPED_TRACE(rest);
  EXPECT_TRUE(has(rest, "SHOWN AGAIN visible=1 iconified=0"));
  EXPECT_EQ(code, 0);
}

// Without a tray host a hidden window could never be found again: closing
// minimises it instead (the window manager is asked to iconify it and it
// stays shown), and a second start brings it back.
TEST(ProgramWindow, WithoutATrayHostCloseMinimisesAndASecondStartRestores) {
  ASSERT_NE(std::system("gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus "
                        "-m org.freedesktop.DBus.GetNameOwner org.kde.StatusNotifierWatcher >/dev/null 2>&1"),
            0);
  BackgroundHost first("second-start");
  const std::string closed = first.read_until("WAITING");
  SCOPED_TRACE(closed);
  EXPECT_TRUE(has(closed, "AFTER CLOSE visible=1 iconify=1 iconified=1"));
  ASSERT_TRUE(has(closed, "WAITING"));

  const HostRun second = run_host("second", "timeout 120");
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.output, "");

  const auto [rest, code] = first.finish();
  SCOPED_TRACE(rest);
  EXPECT_TRUE(has(rest, "SHOWN AGAIN visible=1 iconified=0"));
  EXPECT_EQ(code, 0);
}

// The window's icon is the program's own drawing in the page's accent colour
// (#0e6a5a), at every size GTK hands the window manager; the tray item
// registered with the tray host names the same icon and a folder holding it,
// byte for byte the drawing the program carries.
TEST(ProgramWindow, WindowAndTrayCarryTheProgramsOwnIcon) {
  WatcherStandIn watcher;
  ASSERT_TRUE(watcher.ready());
  BackgroundHost host("icon");
  const std::string shown = host.read_until("WAITING");
  SCOPED_TRACE(shown);
  ASSERT_TRUE(has(shown, "WAITING"));
  int images = 0;
  std::istringstream lines(shown);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("WINDOW ICON")) continue;
    ++images;
    EXPECT_TRUE(line.ends_with(" #0e6a5a alpha=255")) << line;
  }
  EXPECT_GT(images, 0);

  // The item registers once the host's name is seen; then its properties are
  // read from the program's connection, the owner of the application's name.
  std::string registered;
  for (int i = 0; i < 600 && !has(registered, "'"); ++i) {
    registered = watcher.registrations();
    if (!has(registered, "'")) ::usleep(100'000);
  }
  ASSERT_TRUE(has(registered, "'")) << registered;
  const std::string owner_reply = output_of(
      "gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus "
      "-m org.freedesktop.DBus.GetNameOwner com.mirvandel.SorelindCloud");
  const auto quote = owner_reply.find('\'');
  ASSERT_NE(quote, std::string::npos) << owner_reply;
  const std::string owner = owner_reply.substr(quote + 1, owner_reply.find('\'', quote + 1) - quote - 1);
  // The item's object path: the one registered, or the indicator's own.
  std::string path = registered.substr(registered.find('\'') + 1);
  path = path.substr(0, path.find('\''));
  if (!path.starts_with("/")) path = "/org/ayatana/NotificationItem/com_mirvandel_SorelindCloud";
  auto property = [&](const std::string& name) {
    const std::string reply =
        output_of("gdbus call --session -d " + owner + " -o " + path +
                  " -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem " + name);
    const auto open = reply.find('\'');
    if (open == std::string::npos) return "no value: " + reply;
    return reply.substr(open + 1, reply.find('\'', open + 1) - open - 1);
  };
  const std::string icon_name = property("IconName");
  const std::string theme_path = property("IconThemePath");
  EXPECT_EQ(icon_name, "com.mirvandel.SorelindCloud");
  ASSERT_TRUE(theme_path.starts_with("/")) << theme_path;
  const char* source = std::getenv("SC_ICON_SVG");
  ASSERT_NE(source, nullptr);
  const std::string drawing = read_text(source);
  ASSERT_FALSE(drawing.empty());
  EXPECT_EQ(read_text(std::filesystem::path(theme_path) / (icon_name + ".svg")), drawing);
  EXPECT_TRUE(has(drawing, "#0e6a5a"));
  host.stop();
}

// No browser behaviour: a right click on the page asks the view for its menu
// and none is shown; a download (an image as "Save image as" starts it, a
// link with "download") never gets a destination and fails as cancelled.
TEST(ProgramWindow, NoContextMenuAndNoDownload) {
  const HostRun run = run_host("no-browser", "timeout 120");
  SCOPED_TRACE(run.output);
  EXPECT_TRUE(has(run.output, "CONTEXT MENU asked=1 shown=0"));
  EXPECT_TRUE(has(run.output, "DOWNLOADS started=2 saved=0 failed=2"));
  EXPECT_FALSE(has(run.output, "SAVED "));
  EXPECT_FALSE(has(run.output, "destination=/"));
  EXPECT_EQ(run.exit_code, 0);
}

// The page's script dialogs are the program's own: titled with the product
// name, with Russian buttons under an English locale, modal; each answer
// reaches the page (a closed dialog answers as "Отмена").
TEST(ProgramWindow, ScriptDialogsAreTheProgramsOwnInRussian) {
  const HostRun run = run_host("dialogs", "LANGUAGE=en LANG=C.UTF-8 LC_ALL=C.UTF-8 timeout 120");
  SCOPED_TRACE(run.output);
  EXPECT_FALSE(has(run.output, "ENGINE DIALOG"));
  std::vector<std::string> dialogs;
  std::vector<std::string> answers;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("DIALOG ")) dialogs.push_back(line);
    if (line.starts_with("ANSWER ")) answers.push_back(line);
  }
  EXPECT_EQ(dialogs, (std::vector<std::string>{
                         "DIALOG title=Сорелинд облако buttons=Отмена|ОК message=Удалить файл? modal=1",
                         "DIALOG title=Сорелинд облако buttons=Отмена|ОК message=Удалить файл? modal=1",
                         "DIALOG title=Сорелинд облако buttons=Отмена|ОК message=Имя папки entry=Документы modal=1",
                         "DIALOG title=Сорелинд облако buttons=Отмена|ОК message=Имя папки entry=Документы modal=1",
                         "DIALOG title=Сорелинд облако buttons=ОК message=Готово modal=1",
                     }));
  EXPECT_EQ(answers, (std::vector<std::string>{"ANSWER false", "ANSWER true", R"(ANSWER "Архив")", "ANSWER null",
                                               R"(ANSWER "alerted")"}));
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
