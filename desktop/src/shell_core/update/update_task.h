#pragma once
// The update task: from the service's configuration to an installer that is
// ready on disk, handed to the install timing. It runs on a thread of its own
// for the life of the program, or until it has handed an update to the
// worker; every failure is dropped and retried later.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error_code.h"
#include "desktop-core/wire/config.h"
#include "desktop/src/shell_core/update/update_seams.h"

namespace sc::shell::update {

inline constexpr std::uint64_t kMinUpdateHours = 1;
inline constexpr std::uint64_t kMaxUpdateHours = 168;
inline constexpr std::chrono::seconds kConfigRetry{14'400};

struct UpdateTaskSettings {
  std::string running_version;  // "0.2.0"
  std::string server_url;       // the service's base URL (a setting)
  std::string public_key;       // base64 of a minisign public-key file (a setting)
  // Trust only these roots (PEM) for the update site; none: the system's.
  std::optional<std::string> site_roots_pem;
};

struct UpdateTaskSeams {
  UpdateHost* host = nullptr;
  WallClock* clock = nullptr;
  IdleTimeSource* idle = nullptr;
  Sleeper* sleeper = nullptr;
};

// GET /v1/config of the service, with a client made for this one request.
[[nodiscard]] Result<Config> fetch_server_config(const std::string& server_url);

// The check interval: 0 counts as 1 hour, more than 168 as 168.
[[nodiscard]] std::uint64_t clamp_update_hours(std::uint64_t hours);

// Runs the task until it has handed an update to the worker, a start step
// fails (no data folder, no updater folder, the lock held by another copy of
// the program, a key setting that is not a key), or the sleeper ends a wait.
// The lock on "lock" is held until it returns.
void run_update_task(const UpdateTaskSettings& settings, const std::optional<std::filesystem::path>& data_dir,
                     const UpdateTaskSeams& seams);

}  // namespace sc::shell::update
