/*
 * Checks the parsers, the encoders and the folder rules with tables of input and expected result,
 * and the file functions against real files. Tests that touch the disk share a fixture that gives
 * each one an empty folder and removes it afterwards. The folder lookups get explicit
 * environments, so the variables of the machine running them do not matter.
 */
#include "desktop/src/shell_core/settings_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace sc::shell {
namespace {

namespace fs = std::filesystem;

TEST(Preferences, ParsingTable) {
  struct Case {
    std::string_view text;
    std::optional<Preferences> expected;
  };
  // The rows cover both accepted shapes, then what is refused: a third array element, values that
  // are not booleans, a repeated member even with equal values, and text after the end. A vertical
  // tab is refused because JSON allows only space, tab, line feed and carriage return around a
  // value.
  const Case cases[] = {
      {R"({"night_updates":false,"close_to_tray":false})", Preferences{false, false}},
      {R"({"close_to_tray":false,"other":[1,{"x":2}]})", Preferences{true, false}},
      {R"({})", Preferences{true, true}},
      {" \t\r\n{\"night_updates\":false} \n", Preferences{false, true}},
      {R"([false])", Preferences{false, true}},
      {R"([])", Preferences{true, true}},
      {R"([true,false])", Preferences{true, false}},
      {R"([true,false,true])", std::nullopt},
      {R"({"night_updates":"false"})", std::nullopt},
      {R"({"night_updates":null})", std::nullopt},
      {R"({"night_updates":0})", std::nullopt},
      {R"({"night_updates":true,"night_updates":true})", std::nullopt},
      {R"({"close_to_tray":true} x)", std::nullopt},
      {R"({"close_to_tray":true}{})", std::nullopt},
      {"\v{}", std::nullopt},
      {R"({"close_to_tray":true)", std::nullopt},
      {"", std::nullopt},
      {"true", std::nullopt},
      {"{\"\xff\":1}", std::nullopt},
  };
  // The input is printed on failure, since the rows share one expectation line.
  for (const auto& c : cases) EXPECT_EQ(parse_preferences(c.text), c.expected) << c.text;
}

// Two different values are used so that swapped members would show.
TEST(Preferences, EncodedCompactInFieldOrder) {
  EXPECT_EQ(encode_preferences({true, false}), R"({"night_updates":true,"close_to_tray":false})");
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run at the same time out of each
    // other's folders.
    folder_ = fs::temp_directory_path() /
              ("sc-settings-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left by an interrupted run may be in the way.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  // Replaces the file's content. The stream is closed when the function returns, so the text is
  // there for the next read.
  void write(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  fs::path folder_;
};

TEST_F(FilesTest, LoadAndSavePreferences) {
  // An empty folder: the missing file gives none, not default preferences.
  EXPECT_EQ(load_preferences(folder_), std::nullopt);
  write(folder_ / "preferences.json", R"({"close_to_tray":false,"zoom":3})");
  EXPECT_EQ(load_preferences(folder_), (Preferences{true, false}));
  // The same value twice is still malformed, and the whole file is rejected.
  write(folder_ / "preferences.json", R"({"close_to_tray":false,"close_to_tray":false})");
  EXPECT_EQ(load_preferences(folder_), std::nullopt);

  // Neither "a" nor "b" exists yet, so the save has to create both.
  const fs::path fresh = folder_ / "a" / "b";
  ASSERT_TRUE(save_preferences(fresh, {false, true}));
  EXPECT_EQ(load_preferences(fresh), (Preferences{false, true}));
  // Fails the write step alone with a full-disk error. The values differ from those saved before,
  // so the check below can tell the old content from the new.
  auto failed = save_preferences(fresh, {true, true}, [](AtomicWriteStep step) {
    return step == AtomicWriteStep::Write ? std::make_error_code(std::errc::no_space_on_device) : std::error_code{};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ErrorCode::Io);
  EXPECT_EQ(load_preferences(fresh), (Preferences{false, true}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fresh)) names.push_back(e.path().filename());
  // The failed save must leave no temporary file beside the old one.
  EXPECT_EQ(names, std::vector<std::string>{"preferences.json"});
}

TEST(Settings, ParsingTable) {
  struct Case {
    std::string_view text;
    std::optional<Settings> expected;
  };
  // Members may come in any order, but the array form is folder first. Unlike the preferences, a
  // missing member or a short array is refused, because neither path has a default.
  const Case cases[] = {
      {R"({"folder":"/home/u/Cloud","disk":"/mnt/d"})", Settings{"/home/u/Cloud", "/mnt/d"}},
      {R"( {"disk":"/d","x":1,"folder":"/f"} )", Settings{"/f", "/d"}},
      {R"(["/f","/d"])", Settings{"/f", "/d"}},
      {R"(["/f"])", std::nullopt},
      {R"(["/f","/d","/e"])", std::nullopt},
      {R"({"folder":"/f"})", std::nullopt},
      {R"({"disk":"/d"})", std::nullopt},
      {R"({"folder":"/f","disk":null})", std::nullopt},
      {R"({"folder":"/f","disk":1})", std::nullopt},
      {R"({"folder":"/f","folder":"/g","disk":"/d"})", std::nullopt},
      {R"({"folder":"/f","disk":"/d"},)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_settings(c.text), c.expected) << c.text;
}

TEST(Settings, EncodedCompactFolderFirst) {
  // The path is C:\a "b": its backslash is doubled and its quotes are escaped in the JSON.
  EXPECT_EQ(encode_settings({"C:\\a \"b\"", "/d"}), R"({"folder":"C:\\a \"b\"","disk":"/d"})");
  // The byte 0xFF never occurs in UTF-8, so nothing is encoded.
  EXPECT_EQ(encode_settings({std::string("/bad\xff"), "/d"}), std::nullopt);
  const Settings round{"/home/u/Сорелинд облако", "/media/x"};
  // Cyrillic letters and a space must come back byte for byte.
  EXPECT_EQ(parse_settings(*encode_settings(round)), round);
}

TEST_F(FilesTest, ReadSettingsFile) {
  auto missing = read_settings_file(folder_ / "desktop.json");
  ASSERT_TRUE(missing);
  // Success with an empty value: the file is absent, which is not an error.
  EXPECT_FALSE(missing->has_value());
  write(folder_ / "desktop.json", R"({"folder":"/f"})");
  // The file exists but lacks "disk", so this is Io and not the empty value above.
  EXPECT_EQ(read_settings_file(folder_ / "desktop.json"), std::unexpected(ErrorCode::Io));
  write(folder_ / "desktop.json", R"({"folder":"/f","disk":"/d"})");
  auto read = read_settings_file(folder_ / "desktop.json");
  // Two layers are checked: the read succeeded, and it found settings.
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(**read, (Settings{"/f", "/d"}));
  // A folder where the file should be cannot be read.
  fs::create_directories(folder_ / "dir.json");
  EXPECT_EQ(read_settings_file(folder_ / "dir.json"), std::unexpected(ErrorCode::Io));
}

TEST(Paths, DisplayPath) {
  struct Case {
    std::string_view path;
    std::string_view shown;
  };
  // The lower-case "unc" row shows the case-sensitive test: only the short prefix matches, leaving
  // "unc\server" without leading backslashes. In the last row the bad byte becomes EF BF BD, the
  // UTF-8 form of U+FFFD.
  const Case cases[] = {
      {"\\\\?\\C:\\Users\\u", "C:\\Users\\u"},
      {"\\\\?\\UNC\\server\\share", "\\\\server\\share"},
      {"C:\\Users\\u", "C:\\Users\\u"},
      {"\\\\?\\unc\\server", "unc\\server"},
      {"/home/u/Сорелинд облако", "/home/u/Сорелинд облако"},
      {"/home/\xff/x", "/home/\xEF\xBF\xBD/x"},
  };
  // Built through std::string so that the path gets the row's exact bytes, 0xFF included.
  for (const auto& c : cases) EXPECT_EQ(display_path(fs::path(std::string(c.path))), c.shown) << c.path;
}

TEST(Paths, LocalDataAndProfileFolders) {
  EXPECT_EQ(local_data_dir({.xdg_data_home = "/x/data", .home = "/home/u"}),
            fs::path("/x/data/com.mirvandel.SorelindCloud"));
  // A relative or empty XDG_DATA_HOME is passed over and HOME is used instead.
  EXPECT_EQ(local_data_dir({.xdg_data_home = "relative", .home = "/home/u"}),
            fs::path("/home/u/.local/share/com.mirvandel.SorelindCloud"));
  EXPECT_EQ(local_data_dir({.xdg_data_home = "", .home = "/home/u"}),
            fs::path("/home/u/.local/share/com.mirvandel.SorelindCloud"));
  EXPECT_EQ(local_data_dir({}), std::nullopt);
  EXPECT_EQ(default_sync_folder({.home = "/home/u"}), fs::path("/home/u/Сорелинд облако"));
  // A relative HOME gives no folder at all, rather than one that depends on the working directory.
  EXPECT_EQ(default_sync_folder({.home = "u"}), std::nullopt);
  EXPECT_EQ(account_dir("/data", nullptr), std::unexpected(ErrorCode::Authentication));
  // The error of account_dir must come through unchanged.
  EXPECT_EQ(settings_path("/data", nullptr), std::unexpected(ErrorCode::Authentication));
  EXPECT_TRUE(default_server_url().starts_with("https://"));
  EXPECT_FALSE(default_server_url().ends_with("/"));
}

}  // namespace
}  // namespace sc::shell
