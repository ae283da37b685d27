/*
 * Exercises the autostart functions against real files in a temporary folder and reads the written
 * entries back with GLib, an independent reader of the format. The fixture only names an entry;
 * its folder does not exist until set_autostart or a test creates it. Comparing a result with true
 * or false also fails when the result holds an error, so those checks cover both.
 */
#include "desktop/src/platform/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace sc::platform {
namespace {

namespace fs = std::filesystem;

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number keeps test programs that run at the same time out of each other's folder.
    // Whatever an earlier process with the same number left behind is removed before the test
    // starts.
    dir_ = fs::temp_directory_path() / ("sc-autostart-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    entry_ = dir_ / "autostart" / "com.example.Test.desktop";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The program a desktop reads back from the entry: the key file's string
  // escapes undone, then the Exec line split by the shell-like quoting rule,
  // then "%%" as "%".
  std::string launched_program() {
    GKeyFile* file = g_key_file_new();
    GError* error = nullptr;
    EXPECT_TRUE(g_key_file_load_from_file(file, entry_.c_str(), G_KEY_FILE_NONE, &error));
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", &error);
    EXPECT_NE(exec, nullptr);
    gint argc = 0;
    gchar** argv = nullptr;
    EXPECT_TRUE(g_shell_parse_argv(exec, &argc, &argv, &error)) << exec;
    EXPECT_EQ(argc, 1) << exec;
    std::string program = argc > 0 ? argv[0] : "";
    // Erasing one sign leaves its partner at the same index and the search goes on after it, so
    // "%%%%" becomes "%%" and not "%".
    for (std::size_t at = program.find("%%"); at != std::string::npos; at = program.find("%%", at + 1)) {
      program.erase(at, 1);
    }
    g_strfreev(argv);
    g_free(exec);
    g_key_file_free(file);
    if (error != nullptr) g_error_free(error);
    return program;
  }

  fs::path dir_;
  fs::path entry_;
};

// Each path goes through off, on and off again, and must come back from GLib byte for byte. The
// set covers blanks, both kinds of quote, the characters escaped inside quotes, percent signs,
// non-ASCII letters, a tab and a carriage return.
TEST_F(Autostart, OnReadBackOffForAwkwardProgramPaths) {
  const char* paths[] = {
      "/opt/sorelind/bin/sorelind-desktop",
      "/home/user/My Programs/sorelind desktop",
      "/home/user/\"quoted\"/it's/prog",
      "/home/user/$HOME/`id`/prog",
      "/home/user/100%/%u %f/prog",
      "/home/user/back\\slash\\\\two/prog",
      "/home/пользователь/Сорелинд облако/программа",
      "/home/user/tab\there/cr\rhere",
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(set_autostart(entry_, std::nullopt, path, "Сорелинд облако"), false);
    EXPECT_EQ(set_autostart(entry_, true, path, "Сорелинд облако"), true);
    EXPECT_EQ(query_autostart(entry_), true);
    EXPECT_EQ(launched_program(), path);
    EXPECT_EQ(set_autostart(entry_, std::nullopt, path, "Сорелинд облако"), true);
    EXPECT_EQ(set_autostart(entry_, false, path, "Сорелинд облако"), false);
    EXPECT_FALSE(fs::exists(entry_));
    EXPECT_EQ(set_autostart(entry_, false, path, "Сорелинд облако"), false) << "off when already off";
  }
}

// The program has to exist on the machine, as GLib gives no application info for an entry whose
// executable it cannot find.
TEST_F(Autostart, EntryIsAnApplicationGlibCanLaunch) {
  ASSERT_EQ(set_autostart(entry_, true, "/usr/bin/true", "Сорелинд облако"), true);
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry_.c_str());
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Сорелинд облако");
  EXPECT_TRUE(g_app_info_should_show(G_APP_INFO(info)));
  g_object_unref(info);
}

TEST_F(Autostart, OnOverwritesAnOlderEntryAndLeavesNoTemporaryFile) {
  fs::create_directories(entry_.parent_path());
  std::ofstream(entry_) << "[Desktop Entry]\nExec=/old/path\n";
  ASSERT_EQ(set_autostart(entry_, true, "/new/path", "N"), true);
  EXPECT_EQ(launched_program(), "/new/path");
  std::size_t files = 0;
  for (const auto& item : fs::directory_iterator(entry_.parent_path())) {
    (void)item;
    ++files;
  }
  // One file means the write replaced the old entry and left nothing beside it.
  EXPECT_EQ(files, 1u);
}

// All three paths fail in desktop_exec_value, which set_autostart reaches before it creates
// anything.
TEST_F(Autostart, RefusesPathsItCannotWriteAndChangesNothing) {
  for (const char* path : {"/home/user/new\nline/prog", "relative/prog", ""}) {
    SCOPED_TRACE(path);
    auto result = set_autostart(entry_, true, path, "N");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::errc::invalid_argument);
    EXPECT_FALSE(fs::exists(entry_));
  }
}

TEST_F(Autostart, AFolderThatCannotBeCreatedFailsTheChange) {
  fs::create_directories(dir_);
  // With a plain file in place of the folder, looking at the entry fails with not_a_directory
  // rather than as not found, so even the call that turns autostart off reports an error instead
  // of false.
  std::ofstream(dir_ / "autostart") << "a file where the folder should be";
  EXPECT_FALSE(set_autostart(entry_, true, "/usr/bin/true", "N").has_value());
  EXPECT_FALSE(query_autostart(entry_).has_value()) << "the state cannot be looked at";
  EXPECT_FALSE(set_autostart(entry_, false, "/usr/bin/true", "N").has_value());
}

TEST_F(Autostart, EntryPathFollowsXdgConfigHome) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // The value is copied because setenv may replace the storage that getenv's pointer refers to;
  // afterwards saved is only tested for null.
  const std::string kept = saved != nullptr ? saved : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/sc-config", 1);
  EXPECT_EQ(autostart_entry_path("com.example.App"), fs::path("/tmp/sc-config/autostart/com.example.App.desktop"));
  if (saved != nullptr) ::setenv("XDG_CONFIG_HOME", kept.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
}

TEST(RunningProgram, IsThisTestProgram) {
  auto path = running_program_path();
  ASSERT_TRUE(path.has_value());
  // Only the end is compared, since the folder the test program is built in can differ.
  EXPECT_TRUE(path->ends_with("sc_desktop_platform_tests")) << *path;
}

}  // namespace
}  // namespace sc::platform
