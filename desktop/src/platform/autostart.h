#pragma once
// Start with the session: an XDG autostart entry
// "$XDG_CONFIG_HOME/autostart/<application id>.desktop" whose Exec line runs
// this program. On when the entry exists, off when it does not; every change
// is read back.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace sc::platform {

// The entry's file for an application identifier; empty when neither
// XDG_CONFIG_HOME (absolute) nor HOME is known.
[[nodiscard]] std::filesystem::path autostart_entry_path(std::string_view application_id);

// The Exec value for running `program` with no arguments, escaped for a
// desktop entry: the path quoted, with '"', '`', '$' and '\' escaped inside
// the quotes, '%' doubled, and then the string-value escape of the file
// format applied (each '\' doubled). A path holding a line feed cannot be
// written (errc::invalid_argument), nor an empty or relative one.
[[nodiscard]] std::expected<std::string, std::error_code> desktop_exec_value(std::string_view program);

// The entry's whole text.
[[nodiscard]] std::expected<std::string, std::error_code> autostart_entry_text(std::string_view program,
                                                                              std::string_view name);

// On when the entry's file exists (whatever it holds), off when it does not;
// any other failure to look at it is an error.
[[nodiscard]] std::expected<bool, std::error_code> query_autostart(const std::filesystem::path& entry);

// With `wanted` nullopt only reads. On: writes the entry (over any older one,
// through the atomic write, creating the folder), then reads back; off:
// removes the entry when it exists, then reads back. A read-back that differs
// from the wanted state is errc::io_error.
[[nodiscard]] std::expected<bool, std::error_code> set_autostart(const std::filesystem::path& entry,
                                                                 std::optional<bool> wanted,
                                                                 std::string_view program, std::string_view name);

// The running program's file (/proc/self/exe).
[[nodiscard]] std::expected<std::string, std::error_code> running_program_path();

}  // namespace sc::platform
