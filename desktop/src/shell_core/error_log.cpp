/*
 * Appends one line per call to a log kept in two files. Each call stands alone: it makes the
 * folder, moves a full log aside, builds the line in memory and only then opens the file. Size is
 * judged before the new line is added, so a log can end up past the bound by one line.
 */
#include "desktop/src/shell_core/error_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "desktop/src/shell_core/regular_file.h"

namespace sc::shell {

std::filesystem::path previous_log_path(const std::filesystem::path& log) {
  std::filesystem::path previous = log;
  previous.replace_extension("previous.log");
  return previous;
}

void append_error_log(const std::filesystem::path& log, std::string_view context, ErrorCode code,
                      const Clock& clock) {
  std::error_code ec;
  if (log.has_parent_path()) {
    std::filesystem::create_directories(log.parent_path(), ec);
    if (ec) return;
  }

  struct stat st {};
  // A failed stat, as on the very first line when no log exists, just skips the rotation.
  if (::stat(log.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kErrorLogRotateBytes) {
    const std::filesystem::path previous = previous_log_path(log);
    // ENOENT is the normal case of a first rotation, with no older generation to remove.
    if (::unlink(previous.c_str()) != 0 && errno != ENOENT) return;
    if (::rename(log.c_str(), previous.c_str()) != 0) return;
  }

  std::string line = std::to_string(clock.unix_seconds());
  line.push_back(' ');
  line.append(context);
  line.push_back(' ');
  line.append(error_message(code));
  line.push_back('\n');

  // Only a regular file receives the line: a named pipe or a device at the
  // log's name loses it, and opening never waits for a pipe's reader.
  auto file = open_regular_file(log, O_WRONLY | O_APPEND | O_CREAT, FileLinks::Refuse);
  if (!file) return;
  std::size_t done = 0;
  // A write may take only part of the line, so the loop goes on from the first unwritten byte.
  while (done < line.size()) {
    const ssize_t n = ::write(file->get(), line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace sc::shell
