#pragma once
// How long the user has not touched keyboard or mouse, for the night install
// of updates: the desktop's idle monitor over the session bus, else the X
// screen saver extension.
#include <cstdint>
#include <optional>

#include "desktop/src/shell_core/update/update_seams.h"

namespace sc::platform {

// The X server of $DISPLAY through its screen saver extension.
class XScreenSaverIdleTime final : public shell::update::IdleTimeSource {
 public:
  std::optional<std::uint64_t> idle_milliseconds() override;
};

// The desktop's idle monitor (org.gnome.Mutter.IdleMonitor) on the session bus.
class DesktopIdleMonitor final : public shell::update::IdleTimeSource {
 public:
  std::optional<std::uint64_t> idle_milliseconds() override;
};

// The desktop's idle monitor when it answers, else the X screen saver
// extension; none when neither answers.
class SystemIdleTime final : public shell::update::IdleTimeSource {
 public:
  std::optional<std::uint64_t> idle_milliseconds() override;

 private:
  DesktopIdleMonitor monitor_;
  XScreenSaverIdleTime screen_saver_;
};

}  // namespace sc::platform
