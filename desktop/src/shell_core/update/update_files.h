#pragma once
// The updater folder and its files: "lock" (held by the running update task),
// "pending.bin" (the installer as downloaded), "pending.json" (its `Pending`
// record) and "installed" (the version being installed).
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace sc::shell::update {

inline constexpr std::string_view kUpdaterFolderName = "updater";
inline constexpr std::string_view kLockName = "lock";
inline constexpr std::string_view kPendingJsonName = "pending.json";
inline constexpr std::string_view kPendingBinName = "pending.bin";
inline constexpr std::string_view kInstalledName = "installed";

struct UpdateFiles {
  explicit UpdateFiles(const std::filesystem::path& data_dir);
  std::filesystem::path folder;
  std::filesystem::path lock;
  std::filesystem::path pending_json;
  std::filesystem::path pending_bin;
  std::filesystem::path installed;
};

// An exclusive lock on the whole "lock" file, held while the object lives.
class UpdateLock {
 public:
  // Opens (creating when missing, never truncating) and locks without
  // waiting; none when the file cannot be opened or another holder has it.
  [[nodiscard]] static std::optional<UpdateLock> acquire(const std::filesystem::path& path);
  UpdateLock(UpdateLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UpdateLock& operator=(UpdateLock&&) = delete;
  UpdateLock(const UpdateLock&) = delete;
  ~UpdateLock();

 private:
  explicit UpdateLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The whole file; none when it cannot be read.
[[nodiscard]] std::optional<Bytes> read_whole_file(const std::filesystem::path& path);

}  // namespace sc::shell::update
