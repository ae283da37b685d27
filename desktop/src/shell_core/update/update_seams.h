#pragma once
// What the update task needs from the rest of the program, each behind one
// narrow interface so tests drive it with fakes: the view and tray, the worker's
// action channel, the wall clock, the user's idle time, the waits between
// steps, the installer runner and the restart.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/error_code.h"

namespace sc::shell::update {

struct InstallUpdate;

// A ready update as the view and the tray show it.
struct ReadyOffer {
  std::string version;
  std::string notes;
  bool important = false;
};

// The two user choices the install timing reads before every decision.
struct InstallWish {
  bool update_requested = false;  // the user asked to install now
  bool night_updates = false;     // the user allows installing at night
};

// The view side of the update task. Every call takes the view's lock only for
// the fields it names.
class UpdateHost {
 public:
  virtual ~UpdateHost() = default;
  // Sets the information line `update_notice` ("Обновлено до {}").
  virtual void show_update_notice(std::string text) = 0;
  // Sets `update_ready` to the version and `update_important`.
  virtual void show_ready_update(const ReadyOffer& offer) = 0;
  // Reads `update_requested` and `night_updates`.
  [[nodiscard]] virtual InstallWish read_install_wish() = 0;
  // Sends the install action to the worker; false when the channel is closed.
  [[nodiscard]] virtual bool send_install(InstallUpdate action) = 0;
};

// The tray item "update_now" and the view field it follows.
class UpdateItemHost {
 public:
  virtual ~UpdateItemHost() = default;
  // Whether `update_ready` is non-empty.
  [[nodiscard]] virtual bool update_ready() = 0;
  // Enables or disables the tray item; failures are the host's to ignore.
  virtual void set_update_item_enabled(bool enabled) = 0;
};

// Local time of day, for the night rule.
struct LocalTime {
  int hour = 0;    // 0 to 23
  int minute = 0;  // 0 to 59
  int second = 0;  // 0 to 60
};

class WallClock {
 public:
  virtual ~WallClock() = default;
  // UNIX seconds; none when the clock reads before 1970.
  [[nodiscard]] virtual std::optional<std::uint64_t> unix_seconds() = 0;
  [[nodiscard]] virtual LocalTime local_time() = 0;
};

// The system's clock and the local time zone.
class SystemWallClock final : public WallClock {
 public:
  std::optional<std::uint64_t> unix_seconds() override;
  LocalTime local_time() override;
};

// How long the user has not touched keyboard or mouse.
class IdleTimeSource {
 public:
  virtual ~IdleTimeSource() = default;
  // Milliseconds since the last input; none when no source answers.
  [[nodiscard]] virtual std::optional<std::uint64_t> idle_milliseconds() = 0;
};

// The waits of the update task and the tray refresher.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Waits for the duration; false when the program is ending and the caller
  // must stop at once.
  [[nodiscard]] virtual bool sleep_for(std::chrono::milliseconds duration) = 0;
};

// Waits on a condition variable until the duration passes or stop() is called.
class StoppableSleeper final : public Sleeper {
 public:
  bool sleep_for(std::chrono::milliseconds duration) override;
  // Ends the current wait and every later one.
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
};

// Starts the verified installer bytes and waits for them to finish.
class InstallerRunner {
 public:
  virtual ~InstallerRunner() = default;
  [[nodiscard]] virtual Status run(ByteView installer) = 0;
};

// Starts the program again and ends this process; returns only when the new
// program could not be started (Io), and this process then goes on.
class Restarter {
 public:
  virtual ~Restarter() = default;
  [[nodiscard]] virtual Status restart() = 0;
};

}  // namespace sc::shell::update
