#pragma once
// The seam between the program (window, tray, notification, GTK loop) and
// the shell core (View, Ui, action channel, worker, update task, page
// commands). Set-up calls these in its fixed order; the shell core's adapter
// implements them.
#include <cstdint>
#include <string_view>

#include "desktop/src/program/page_commands.h"
#include "desktop/src/program/server_settings.h"

namespace sc::program {

// What the shell may ask of the program; safe to call from any thread.
class ProgramHooks {
 public:
  virtual ~ProgramHooks() = default;
  virtual void show_main_window() = 0;
  // Shows the mass-deletion notification on the main thread; does not wait.
  virtual void post_trash_notification(std::uint64_t count, std::uint64_t days) = 0;
  // Ends the program with this exit code (after flushing the standard streams).
  virtual void exit_program(int code) = 0;
};

class ShellWiring {
 public:
  virtual ~ShellWiring() = default;

  // Set-up, after the tray exists: the action channel, the preferences, the
  // default folder, the error-log path, the View at step 0 and Ui.
  virtual void create_state(const ServerSettings& settings, ProgramHooks& hooks) = 0;
  // After the tray refresher and the notification slot: the update task.
  virtual void start_update_task() = 0;
  // Last: the worker thread (never joined).
  virtual void start_worker() = 0;

  // The page's commands (the dispatcher of the eleven).
  virtual PageCommands& commands() = 0;

  // Read and written under the View's lock by the implementation.
  [[nodiscard]] virtual bool close_to_tray() = 0;
  [[nodiscard]] virtual bool update_ready() = 0;
  virtual void request_update() = 0;
  // The notification's "restore" button: TrashChange for every trash row the
  // View holds (nothing while paused or without rows).
  virtual void restore_all_trash() = 0;
};

}  // namespace sc::program
