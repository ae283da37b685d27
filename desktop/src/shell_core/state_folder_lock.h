#pragma once
// One process at a time per account on this computer: the worker holds an
// exclusive lock on the account's state folder (the folder of desktop.json
// and the sync journal) for as long as its session lasts, so two copies of
// the program never run sync passes over one journal and one folder. The
// lock is an advisory whole-file lock (flock) on "sync.lock" in that folder:
// the system drops it when the holding process ends, however it ends.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace sc::shell {

inline constexpr std::string_view kStateLockFile = "sync.lock";

class StateFolderLock {
 public:
  // What an attempt to take the lock found.
  enum class Taken { Here, Elsewhere };

  StateFolderLock() = default;
  ~StateFolderLock();
  StateFolderLock(StateFolderLock&& other) noexcept;
  StateFolderLock& operator=(StateFolderLock&& other) noexcept;
  StateFolderLock(const StateFolderLock&) = delete;
  StateFolderLock& operator=(const StateFolderLock&) = delete;

  // Holds the lock of `folder` from now on, never waiting: Here once it is
  // held (at once when it already was), Elsewhere while another open of the
  // lock file (another process, or another worker in this one) holds it. A
  // lock held on another folder is let go first. The folder must exist; the
  // lock file is created in it (mode 0600, never through a symbolic link) and
  // must be a regular file.
  // Any other failure is the system's error, and nothing is held then.
  [[nodiscard]] std::expected<Taken, std::error_code> take(const std::filesystem::path& folder);

  // Lets the lock go (nothing when none is held).
  void release();

  [[nodiscard]] bool held() const { return fd_ >= 0; }
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

 private:
  int fd_ = -1;
  std::filesystem::path folder_;
};

}  // namespace sc::shell
