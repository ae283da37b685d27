#include "desktop/src/shell_core/update/installer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "desktop/src/shell_core/atomic_file.h"
#include "desktop/src/shell_core/update/update_files.h"

extern char** environ;

namespace sc::shell::update {

Status install_pending_update(InstallUpdate action, const InstallSeams& seams) {
  const auto io = std::unexpected(ErrorCode::Io);
  const std::filesystem::path& folder = action.updater_dir;
  const std::filesystem::path installed = folder / kInstalledName;
  if (!write_file_atomic(installed, as_bytes(action.update.version))) return io;
  if (::unlink((folder / kPendingJsonName).c_str()) != 0) return io;
  (void)::unlink((folder / kPendingBinName).c_str());

  const bool ran = verify_minisign(seams.key, action.update.signature, action.installer).has_value() &&
                   seams.runner != nullptr && seams.runner->run(action.installer).has_value();
  if (!ran) {
    (void)::unlink(installed.c_str());
    return io;
  }
  if (seams.restarter != nullptr) return seams.restarter->restart();
  return {};
}

namespace {

bool write_all(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Starts `path` with `argv` and waits for it; its exit status, or none.
std::optional<int> spawn_and_wait(const std::string& path, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return status;
}

}  // namespace

Status MemfdInstallerRunner::run(ByteView installer) {
  const auto io = std::unexpected(ErrorCode::Io);
  // Not close-on-exec: an installer that is a script is read by its
  // interpreter through the same descriptor's path.
  const int fd = ::memfd_create("installer", MFD_ALLOW_SEALING);
  if (fd < 0) return io;
  const bool ready = write_all(fd, installer) &&
                     ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
  std::optional<int> status;
  if (ready) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    status = spawn_and_wait(path, {"installer", std::string(kQuietFlag)});
  }
  ::close(fd);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return io;
  return {};
}

Result<std::filesystem::path> record_program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ErrorCode::Io);
  return path;
}

Status ProgramRestarter::restart() {
  std::string path = program_.string();
  std::vector<char*> argv{path.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn reports a program that could not be executed as its own
  // failure, so only a started program ends this one.
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    return std::unexpected(ErrorCode::Io);
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace sc::shell::update
