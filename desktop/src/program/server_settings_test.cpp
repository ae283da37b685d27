/*
 * Checks how file contents and file problems map to settings: nothing readable gives the built-in
 * values, malformed text gives empty ones. Tests that need a file make their own folder under the
 * temporary directory and remove it at the end. The last test changes the process environment and
 * puts it back.
 */
#include "desktop/src/program/server_settings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "desktop/src/shell_core/file_occupants_fixture.h"
#include "desktop/src/shell_core/settings_files.h"

namespace sc::program {
namespace {

TEST(ServerSettings, MissingFileOrMembersKeepTheBuiltInValues) {
  const ServerSettings built_in;
  EXPECT_EQ(built_in.server_url, kBuiltInServerUrl);
  EXPECT_EQ(built_in.service_key.size(), 64u);
  EXPECT_EQ(built_in.update_public_key.size(), 152u);
  const auto none = load_server_settings(std::filesystem::temp_directory_path() / "sc-no-such-folder-for-settings");
  EXPECT_EQ(none.server_url, built_in.server_url);
  // Only server_url is replaced here; the unknown member neither fails the parse nor touches the
  // other two settings.
  const auto partial = parse_server_settings(R"({"server_url":"http://127.0.0.1:4000","other":1})");
  EXPECT_EQ(partial.server_url, "http://127.0.0.1:4000");
  EXPECT_EQ(partial.service_key, built_in.service_key);
  EXPECT_EQ(partial.update_public_key, built_in.update_public_key);
}

TEST(ServerSettings, TakesTheFileFromTheDataFolder) {
  // The process id in the folder name keeps test processes running at the same time apart.
  const auto dir = std::filesystem::temp_directory_path() / ("sc-settings-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before load_server_settings opens it.
  std::ofstream(dir / "server.json") << R"({"server_url":"http://127.0.0.1:9","service_key":"ab","update_public_key":"k"})";
  const auto settings = load_server_settings(dir);
  EXPECT_EQ(settings.server_url, "http://127.0.0.1:9");
  EXPECT_EQ(settings.service_key, "ab");
  EXPECT_EQ(settings.update_public_key, "k");
  std::filesystem::remove_all(dir);
}

TEST(ServerSettings, TheBuiltInServerIsTheShellsDefault) {
  EXPECT_EQ(ServerSettings{}.server_url, shell::default_server_url());
}

// A named pipe, /dev/zero (through a link, which is followed for this file,
// and as a device node) and a 128 MiB sparse file: each is unreadable at once
// and gives the built-in values.
TEST(ServerSettings, StallingOccupantsAreUnreadableAtOnce) {
  const auto dir = std::filesystem::temp_directory_path() / ("sc-settings-occupant-" + std::to_string(::getpid()));
  const ServerSettings built_in;
  for (auto occupant : occupants_fixture::kOccupants) {
    SCOPED_TRACE(occupants_fixture::occupant_name(occupant));
    // Clears what the previous round placed, so each occupant gets an empty folder.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (!occupants_fixture::place_occupant(dir / kServerSettingsFile, occupant)) {
      ASSERT_EQ(occupant, occupants_fixture::Occupant::DevZeroNode) << "only a device node may be beyond this user";
      std::cerr << "no device node made by this user: that row is left out\n";
      continue;
    }
    const auto settings = load_server_settings(dir);
    // Built-in values show that the read itself was refused: contents that were read but did not
    // parse would give empty texts.
    EXPECT_EQ(settings.server_url, built_in.server_url);
    EXPECT_EQ(settings.service_key, built_in.service_key);
    EXPECT_EQ(settings.update_public_key, built_in.update_public_key);
  }
  std::filesystem::remove_all(dir);
}

TEST(ServerSettings, AFileAtTheCapIsReadAndOnePastItIsNot) {
  const auto dir = std::filesystem::temp_directory_path() / ("sc-settings-cap-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string text = R"({"server_url":"http://127.0.0.1:9"})";
  // Trailing spaces are valid JSON whitespace, so the padded text still parses at exactly 64 << 10
  // = 65536 bytes.
  text.resize(kServerSettingsMaxBytes, ' ');
  std::ofstream(dir / "server.json", std::ios::binary) << text;
  EXPECT_EQ(load_server_settings(dir).server_url, "http://127.0.0.1:9");
  // Opening the file again truncates it, so it now holds 65537 bytes, one past the cap.
  std::ofstream(dir / "server.json", std::ios::binary) << text << ' ';
  EXPECT_EQ(load_server_settings(dir).server_url, kBuiltInServerUrl);
  std::filesystem::remove_all(dir);
}

TEST(ServerSettings, BadFilesGiveValuesTheChecksRefuse) {
  // In order: no text, no JSON, an array instead of an object, text after the object, and a
  // repeated key.
  for (const char* text : {"", "not json", "[]", R"({"server_url":"a"} x)",
                           R"({"server_url":"a","server_url":"b"})"}) {
    const auto settings = parse_server_settings(text);
    EXPECT_EQ(settings.server_url, "") << text;
    EXPECT_EQ(settings.service_key, "") << text;
    EXPECT_EQ(settings.update_public_key, "") << text;
  }
  const auto wrong_type = parse_server_settings(R"({"service_key":5})");
  EXPECT_EQ(wrong_type.service_key, "");
  // A wrong type spoils one member only; the absent server_url keeps its built-in value.
  EXPECT_EQ(wrong_type.server_url, kBuiltInServerUrl);
}

TEST(ServerSettings, LocalDataFolderFollowsXdgDataHome) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  // Copied before the first setenv, which may invalidate the pointer getenv returned.
  const std::string kept = saved != nullptr ? saved : "";
  ::setenv("XDG_DATA_HOME", "/tmp/sc-data-home", 1);
  EXPECT_EQ(local_data_folder(), std::filesystem::path("/tmp/sc-data-home") / kApplicationId);
  ::setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
  // The fallback gives a folder only when HOME is an absolute path, so the check is skipped
  // otherwise.
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    EXPECT_EQ(local_data_folder(), std::filesystem::path(home) / ".local/share" / kApplicationId);
  }
  // A variable that was unset is removed again, not left behind as an empty one.
  if (saved != nullptr) ::setenv("XDG_DATA_HOME", kept.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace sc::program
