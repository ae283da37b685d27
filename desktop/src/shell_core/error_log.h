#pragma once
// The error log: one line per failed action or sync pass, kept in two
// generations of about 256 KiB so the user can hand a short history to
// support. A failure of the log itself is never reported: the line is lost.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/clock.h"
#include "core/error_code.h"

namespace sc::shell {

// A log at or beyond this size is rotated before the next line.
inline constexpr std::uint64_t kErrorLogRotateBytes = 262'144;

inline constexpr std::string_view kLogContextAction = "action";
inline constexpr std::string_view kLogContextSync = "sync";

// The previous generation's path: the extension replaced by "previous.log"
// ("errors.log" -> "errors.previous.log").
[[nodiscard]] std::filesystem::path previous_log_path(const std::filesystem::path& log);

// Appends "{unix seconds} {context} {message of code}\n" to the log, after
// creating its folder and rotating a log of kErrorLogRotateBytes or more
// (the previous generation removed first, then the log renamed to it).
// The line goes only into a regular file, never through a link at the log's
// name, and opening never waits. Silent: every failure drops the line.
void append_error_log(const std::filesystem::path& log, std::string_view context, ErrorCode code,
                      const Clock& clock = system_clock());

}  // namespace sc::shell
