/*
 * Switches starting with the session on and off by writing or removing one desktop entry file,
 * whose presence alone is the state. A caller gets the file's path from autostart_entry_path and
 * hands it to query_autostart or set_autostart; the latter builds the text through
 * autostart_entry_text and desktop_exec_value. Nothing is cached, so each query looks at the file
 * system afresh, and failures come back as error codes.
 */
#include "desktop/src/platform/autostart.h"

#include <cstdlib>

#include "desktop/src/shell_core/atomic_file.h"

namespace sc::platform {

namespace fs = std::filesystem;

// Empty and relative values of either variable are passed over, so XDG_CONFIG_HOME=conf with
// HOME=/home/anna gives a file in /home/anna/.config/autostart.
fs::path autostart_entry_path(std::string_view application_id) {
  fs::path base;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = fs::path(home) / ".config";
  } else {
    return {};
  }
  return base / "autostart" / (std::string(application_id) + ".desktop");
}

std::expected<std::string, std::error_code> desktop_exec_value(std::string_view program) {
  if (program.empty() || program.front() != '/' || program.find('\n') != std::string_view::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  // The quoting rule of the Exec key: inside double quotes, '"', '`', '$'
  // and '\' take a backslash; '%' is a field code unless doubled.
  std::string quoted = "\"";
  // The path /a$b%c becomes "/a\$b%%c", with the double quotes as part of the result.
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The string-value escape of the file format is undone before the quoting
  // rule, so every backslash is written twice; a carriage return or tab is
  // written as its escape so the line stays one line.
  std::string value;
  // A backslash in the path ends up as four: the quoting made it two, and this pass doubles each
  // of those. In the same way \$ becomes \\$.
  for (char c : quoted) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '\r') {
      value += "\\r";
    } else if (c == '\t') {
      value += "\\t";
    } else {
      value += c;
    }
  }
  return value;
}

std::expected<std::string, std::error_code> autostart_entry_text(std::string_view program, std::string_view name) {
  auto exec = desktop_exec_value(program);
  if (!exec) return std::unexpected(exec.error());
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=";
  text += name;
  text += "\nExec=";
  text += *exec;
  text += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

std::expected<bool, std::error_code> query_autostart(const fs::path& entry) {
  if (entry.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  std::error_code ec;
  // The link itself is looked at, not its target, so an entry that is a dangling link still counts
  // as on.
  const auto status = fs::symlink_status(entry, ec);
  // Only a missing file or folder means off. A plain file where a folder of the path should be
  // gives not_a_directory, which is returned as an error.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec);
  return fs::exists(status);
}

std::expected<bool, std::error_code> set_autostart(const fs::path& entry, std::optional<bool> wanted,
                                                   std::string_view program, std::string_view name) {
  if (!wanted) return query_autostart(entry);
  if (entry.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  std::error_code ec;
  if (*wanted) {
    // The text is built before the folder is created, so a refused program path leaves the disk
    // untouched.
    auto text = autostart_entry_text(program, name);
    if (!text) return std::unexpected(text.error());
    fs::create_directories(entry.parent_path(), ec);
    if (ec) return std::unexpected(ec);
    auto written = sc::shell::write_file_atomic(entry, as_bytes(*text));
    if (!written) return std::unexpected(written.error());
  } else {
    auto found = query_autostart(entry);
    if (!found) return std::unexpected(found.error());
    // When the file vanishes between the query and this call, remove returns false without an
    // error, and that counts as done.
    if (*found && !fs::remove(entry, ec) && ec) return std::unexpected(ec);
    if (ec) return std::unexpected(ec);
  }
  auto found = query_autostart(entry);
  if (!found) return std::unexpected(found.error());
  if (*found != *wanted) return std::unexpected(std::make_error_code(std::errc::io_error));
  return *found;
}

std::expected<std::string, std::error_code> running_program_path() {
  std::error_code ec;
  const auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return path.string();
}

}  // namespace sc::platform
