#pragma once
// The files the shell keeps outside the sync folder and where they live: the
// local data folder, "preferences.json" in it, the account's state folder
// with "desktop.json", and the display form of paths.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_code.h"
#include "desktop/src/shell_core/atomic_file.h"
#include "desktop/src/shell_core/built_in_settings.h"

namespace sc {
struct AccountSession;
}

namespace sc::shell {

inline constexpr std::string_view kPreferencesFile = "preferences.json";
inline constexpr std::string_view kSettingsFile = "desktop.json";
inline constexpr std::string_view kErrorLogFile = "errors.log";
// The default sync folder's name inside the user's profile folder.
inline constexpr std::string_view kDefaultFolderName = "Сорелинд облако";

// The two records are a few dozen bytes; a file past these caps is not ours
// and is not read. desktop.json holds two paths, each at most 4 KiB and
// perhaps escaped.
inline constexpr std::size_t kPreferencesMaxBytes = 16u << 10;
inline constexpr std::size_t kSettingsMaxBytes = 64u << 10;

// The environment the folders are resolved from; tests pass their own.
struct FolderEnvironment {
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  [[nodiscard]] static FolderEnvironment from_process();
};

// $XDG_DATA_HOME (when set to an absolute path, else $HOME/.local/share)
// joined with the application identifier; none when neither is known.
// Nothing is created.
[[nodiscard]] std::optional<std::filesystem::path> local_data_dir(
    const FolderEnvironment& env = FolderEnvironment::from_process());
// The user's profile folder ($HOME, when absolute); none when unknown.
[[nodiscard]] std::optional<std::filesystem::path> profile_dir(
    const FolderEnvironment& env = FolderEnvironment::from_process());
// The profile folder joined with "Сорелинд облако".
[[nodiscard]] std::optional<std::filesystem::path> default_sync_folder(
    const FolderEnvironment& env = FolderEnvironment::from_process());

// The display text of a path: bytes that are not UTF-8 become U+FFFD; the
// extended-length forms "\\?\UNC\server" and "\\?\X:" lose their prefix
// (case-sensitive test), every other text is kept.
[[nodiscard]] std::string display_path(const std::filesystem::path& path);

// ---- preferences.json -------------------------------------------------------

struct Preferences {
  bool night_updates = true;
  bool close_to_tray = true;
  bool operator==(const Preferences&) const = default;
};

// An object (missing members true, other members ignored, a member twice
// malformed) or an array of up to two booleans; whitespace may surround the
// value, nothing else may follow it. None when malformed or not UTF-8.
[[nodiscard]] std::optional<Preferences> parse_preferences(std::string_view text);
// Reads "preferences.json" in `data_dir`; none on any failure (the caller
// turns none into both preferences on). The file is never repaired. Only a
// regular file of at most kPreferencesMaxBytes is read, not through a link at
// its name, and nothing waits (a named pipe there counts as unreadable).
[[nodiscard]] std::optional<Preferences> load_preferences(const std::filesystem::path& data_dir);
// The compact object form, {"night_updates":true,"close_to_tray":false}.
[[nodiscard]] std::string encode_preferences(const Preferences& preferences);
// Creates `data_dir` with its missing parents and writes "preferences.json"
// atomically. Any failure is Io and leaves the old file as it was.
[[nodiscard]] Status save_preferences(const std::filesystem::path& data_dir, const Preferences& preferences,
                                      const AtomicWriteFault& fault = {});

// ---- desktop.json -----------------------------------------------------------

// The account's settings on this computer. Paths are kept as their bytes.
struct Settings {
  std::filesystem::path folder;  // the sync folder, canonical
  std::filesystem::path disk;    // the folder chosen for the reserve
  bool operator==(const Settings&) const = default;
};

// An object with both members required (others ignored, a member twice
// malformed) or an array of exactly two texts; the whitespace rule of the
// preferences. None when malformed.
[[nodiscard]] std::optional<Settings> parse_settings(std::string_view text);
// {"folder":"...","disk":"..."} with standard escaping; none when a path is
// not valid UTF-8 (nothing may then be written).
[[nodiscard]] std::optional<std::string> encode_settings(const Settings& settings);
// Reads a settings file: none when it does not exist (setup not finished on
// this computer); Io when it cannot be read or is malformed. Read as
// "preferences.json" is, with the cap kSettingsMaxBytes.
[[nodiscard]] Result<std::optional<Settings>> read_settings_file(const std::filesystem::path& path);

// The account's state folder: `data_dir` joined with the session's account id
// (32 lower-case hex characters); Authentication without a session. Pure.
[[nodiscard]] Result<std::filesystem::path> account_dir(const std::filesystem::path& data_dir,
                                                        const AccountSession* session);
// account_dir joined with "desktop.json".
[[nodiscard]] Result<std::filesystem::path> settings_path(const std::filesystem::path& data_dir,
                                                          const AccountSession* session);
// The account id's hex text, the name of its state folder and reserve folder.
[[nodiscard]] std::string account_id_text(const AccountSession& session);

// kDefaultServerUrl as a new text (https, no trailing '/').
[[nodiscard]] std::string default_server_url();

}  // namespace sc::shell
