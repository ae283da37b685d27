#pragma once
// When a ready update is installed: when the user asks, at night while the
// computer is idle, or one day after an important update became ready.
#include <chrono>
#include <cstdint>

#include "desktop/src/shell_core/update/installer.h"
#include "desktop/src/shell_core/update/release.h"
#include "desktop/src/shell_core/update/update_seams.h"

namespace sc::shell::update {

inline constexpr std::uint64_t kNightIdleMilliseconds = 900'000;
inline constexpr std::uint64_t kImportantDelaySeconds = 86'400;
inline constexpr int kNightFirstHour = 2;
inline constexpr int kNightLastHour = 4;
inline constexpr std::chrono::seconds kDecisionInterval{1};
inline constexpr std::chrono::seconds kUpdateItemInterval{2};

// The first rule that holds makes it time:
// 1. the user asked (`update_requested`);
// 2. `night_updates`, the local hour is 2, 3 or 4 and the user has been idle
//    at least 900,000 ms (no night install when no idle source answers);
// 3. the update is important, `ready_at` is not 0, the clock reads after
//    1970 and at least 86,400 s have passed since `ready_at`.
// The clock and the idle source are asked only when their rule is reached.
[[nodiscard]] bool should_install_update(const InstallWish& wish, bool important, std::uint64_t ready_at,
                                         WallClock& clock, IdleTimeSource& idle);

// Shows the ready update, decides at once and then every second, and sends
// the install action to the worker when it is time (a refused send is
// dropped). Returns true once the action was sent (or its send failed), false
// when the sleeper ended the wait first.
bool install_when_due(InstallUpdate action, const Pending& pending, UpdateHost& host, WallClock& clock,
                      IdleTimeSource& idle, Sleeper& sleeper);

// Keeps the tray item enabled exactly while an update is ready, looking every
// two seconds, the first time at once; returns when the sleeper ends a wait.
void refresh_update_item(UpdateItemHost& host, Sleeper& sleeper);

}  // namespace sc::shell::update
