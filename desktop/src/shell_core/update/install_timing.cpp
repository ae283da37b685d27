#include "desktop/src/shell_core/update/install_timing.h"

namespace sc::shell::update {

bool should_install_update(const InstallWish& wish, bool important, std::uint64_t ready_at, WallClock& clock,
                           IdleTimeSource& idle) {
  if (wish.update_requested) return true;
  if (wish.night_updates) {
    const int hour = clock.local_time().hour;
    if (hour >= kNightFirstHour && hour <= kNightLastHour) {
      const auto idle_ms = idle.idle_milliseconds();
      if (idle_ms && *idle_ms >= kNightIdleMilliseconds) return true;
    }
  }
  if (important && ready_at != 0) {
    const auto now = clock.unix_seconds();
    if (now) {
      const std::uint64_t waited = *now > ready_at ? *now - ready_at : 0;
      if (waited >= kImportantDelaySeconds) return true;
    }
  }
  return false;
}

bool install_when_due(InstallUpdate action, const Pending& pending, UpdateHost& host, WallClock& clock,
                      IdleTimeSource& idle, Sleeper& sleeper) {
  const bool important = is_important(pending.manifest);
  host.show_ready_update(ReadyOffer{pending.version, action.update.notes, important});
  while (!should_install_update(host.read_install_wish(), important, pending.ready_at, clock, idle)) {
    if (!sleeper.sleep_for(kDecisionInterval)) return false;
  }
  // A closed channel drops the action; the files stay for the next start.
  (void)host.send_install(std::move(action));
  return true;
}

void refresh_update_item(UpdateItemHost& host, Sleeper& sleeper) {
  do {
    host.set_update_item_enabled(host.update_ready());
  } while (sleeper.sleep_for(kUpdateItemInterval));
}

}  // namespace sc::shell::update
