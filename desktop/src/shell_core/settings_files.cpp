/*
 * Resolves the shell's folders and converts its two small JSON files to and from records. Folder
 * lookup starts from a FolderEnvironment, so it can run on given values instead of the process's
 * own. Reading goes through a size-capped regular-file read and then a parser that yields a whole
 * record or none. The two files differ in how failure is told: bad preferences give none, while
 * settings separate a missing file from an unreadable one.
 */
#include "desktop/src/shell_core/settings_files.h"

#include <array>
#include <cstdlib>

#include "core/json.h"
#include "core/utf8.h"
#include "desktop-core/session/account_session.h"
#include "desktop/src/shell_core/io_error.h"
#include "desktop/src/shell_core/regular_file.h"

namespace sc::shell {
namespace {

// An unset variable gives none and a set but empty one gives "". The value is copied, since
// getenv's storage may change later.
std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Empty and relative values are treated like unset ones, which lets local_data_dir go on from
// XDG_DATA_HOME to HOME.
std::optional<std::filesystem::path> absolute_from(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// A boolean member of a record: a given value must be a boolean (a null is a
// wrong type too); a missing one keeps the default.
bool read_flag(const json::RecordView& record, std::size_t field, bool& out) {
  const json::Value* value = record.raw(field);
  if (value == nullptr) return true;
  auto flag = json::read_bool(*value);
  if (!flag) return false;
  out = *flag;
  return true;
}

}  // namespace

FolderEnvironment FolderEnvironment::from_process() {
  return FolderEnvironment{.xdg_data_home = environment_value("XDG_DATA_HOME"), .home = environment_value("HOME")};
}

std::optional<std::filesystem::path> local_data_dir(const FolderEnvironment& env) {
  if (auto data_home = absolute_from(env.xdg_data_home)) return *data_home / kApplicationId;
  if (auto home = absolute_from(env.home)) return *home / ".local" / "share" / kApplicationId;
  return std::nullopt;
}

std::optional<std::filesystem::path> profile_dir(const FolderEnvironment& env) { return absolute_from(env.home); }

std::optional<std::filesystem::path> default_sync_folder(const FolderEnvironment& env) {
  auto profile = profile_dir(env);
  if (!profile) return std::nullopt;
  return *profile / std::string(kDefaultFolderName);
}

// For showing only: once a byte has been replaced, the text no longer names the same file.
std::string display_path(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string text;
  // A first estimate, not a bound: a replaced byte grows from one byte to the three of U+FFFD.
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t c = 0;
    const std::size_t length = decode_utf8_at(bytes, i, c);
    if (length == 0) {
      append_utf8(text, U'\uFFFD');
      // Only one byte is skipped, so a valid character right after a bad byte is still found, and
      // each undecodable byte gets its own mark.
      ++i;
      continue;
    }
    text.append(bytes, i, length);
    i += length;
  }
  constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kExtended = "\\\\?\\";
  // The longer prefix must be tested first because it begins with the shorter one; the other way
  // round, "\\?\UNC\server" would come out as "UNC\server". The two leading backslashes are put
  // back to give "\\server".
  if (text.starts_with(kUnc)) return "\\\\" + text.substr(kUnc.size());
  if (text.starts_with(kExtended)) return text.substr(kExtended.size());
  return text;
}

// ---- preferences.json -------------------------------------------------------

std::optional<Preferences> parse_preferences(std::string_view text) {
  // The order matters twice: it gives the indexes passed to read_flag below and the positions in
  // the array form, so [false] sets night_updates and leaves close_to_tray at its default.
  static constexpr std::array<json::Field, 2> kFields = {{
      {"night_updates", json::Presence::Trailing},
      {"close_to_tray", json::Presence::Trailing},
  }};
  auto document = json::parse(text);
  if (!document) return std::nullopt;
  auto record = json::bind_record(document->root(), kFields, json::UnknownMembers::Skip);
  if (!record) return std::nullopt;
  Preferences preferences;
  if (!read_flag(*record, 0, preferences.night_updates)) return std::nullopt;
  if (!read_flag(*record, 1, preferences.close_to_tray)) return std::nullopt;
  return preferences;
}

// Missing, too large, linked and malformed files all give the same none; the reason is dropped.
std::optional<Preferences> load_preferences(const std::filesystem::path& data_dir) {
  auto text = read_regular_file(data_dir / kPreferencesFile, kPreferencesMaxBytes, FileLinks::Refuse);
  if (!text) return std::nullopt;
  return parse_preferences(*text);
}

// Writes the members in the order of kFields in parse_preferences.
std::string encode_preferences(const Preferences& preferences) {
  json::Writer out;
  out.begin_object();
  out.key("night_updates").boolean(preferences.night_updates);
  out.key("close_to_tray").boolean(preferences.close_to_tray);
  out.end_object();
  return out.take();
}

// `fault` is handed on to the atomic write, which lets a test make a chosen step fail.
Status save_preferences(const std::filesystem::path& data_dir, const Preferences& preferences,
                        const AtomicWriteFault& fault) {
  std::error_code ec;
  // A folder that already exists is not an error here, and the error_code form reports failure
  // without throwing.
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(drop_io_error(ec));
  const std::string text = encode_preferences(preferences);
  auto written = write_file_atomic(data_dir / kPreferencesFile, as_bytes(text), fault);
  if (!written) return std::unexpected(drop_io_error(written.error()));
  return {};
}

// ---- desktop.json -----------------------------------------------------------

std::optional<Settings> parse_settings(std::string_view text) {
  // Folder first, then disk: the indexes below and the two-element array form rely on it.
  static constexpr std::array<json::Field, 2> kFields = {{
      {"folder", json::Presence::Required},
      {"disk", json::Presence::Required},
  }};
  auto document = json::parse(text);
  if (!document) return std::nullopt;
  auto record = json::bind_record(document->root(), kFields, json::UnknownMembers::Skip);
  if (!record) return std::nullopt;
  auto folder = json::read_string(record->at(0));
  auto disk = json::read_string(record->at(1));
  // Both texts must be strings; one good path alone is never returned.
  if (!folder || !disk) return std::nullopt;
  return Settings{.folder = std::filesystem::path(std::move(*folder)), .disk = std::filesystem::path(std::move(*disk))};
}

std::optional<std::string> encode_settings(const Settings& settings) {
  const std::string& folder = settings.folder.native();
  const std::string& disk = settings.disk.native();
  // JSON text must be valid UTF-8, while a Linux path may hold any bytes but zero. Such a path is
  // refused rather than altered, since altered bytes would name another folder.
  if (!is_valid_utf8(folder) || !is_valid_utf8(disk)) return std::nullopt;
  json::Writer out;
  out.begin_object();
  out.key("folder").string(folder);
  out.key("disk").string(disk);
  out.end_object();
  return out.take();
}

Result<std::optional<Settings>> read_settings_file(const std::filesystem::path& path) {
  auto text = read_regular_file(path, kSettingsMaxBytes, FileLinks::Refuse);
  if (!text) {
    // Only a missing file is a success with an empty value, which start_session takes as "setup
    // not done". A damaged file is Io instead, so it does not send the user through setup again.
    if (text.error() == FileFailure::Missing) return std::optional<Settings>{};
    return std::unexpected(ErrorCode::Io);
  }
  auto settings = parse_settings(*text);
  if (!settings) return std::unexpected(ErrorCode::Io);
  return std::optional<Settings>(std::move(*settings));
}

std::string account_id_text(const AccountSession& session) { return session.login.user_id; }

// The null check comes before the session is read, so callers may pass the pointer of an account
// that is not signed in.
Result<std::filesystem::path> account_dir(const std::filesystem::path& data_dir, const AccountSession* session) {
  if (session == nullptr) return std::unexpected(ErrorCode::Authentication);
  return data_dir / account_id_text(*session);
}

Result<std::filesystem::path> settings_path(const std::filesystem::path& data_dir, const AccountSession* session) {
  auto dir = account_dir(data_dir, session);
  if (!dir) return std::unexpected(dir.error());
  return *dir / kSettingsFile;
}

std::string default_server_url() { return std::string(kDefaultServerUrl); }

}  // namespace sc::shell
