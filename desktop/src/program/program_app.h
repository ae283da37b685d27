#pragma once
// The program's start, set-up and end on GTK's main loop.
#include <functional>
#include <memory>
#include <string>

#include "desktop/src/program/embedded_site.h"
#include "desktop/src/program/shell_wiring.h"

namespace sc::platform {
class Tray;
}

namespace sc::program {

class PageHost;

// Tray item ids and texts.
inline constexpr std::string_view kTrayOpen = "open";
inline constexpr std::string_view kTrayUpdateNow = "update_now";
inline constexpr std::string_view kTrayExit = "exit";

// The running program as set-up left it (main thread only).
class Program {
 public:
  virtual ~Program() = default;
  virtual PageHost& page() = 0;
  virtual platform::Tray& tray() = 0;
  virtual ShellWiring& shell() = 0;
  // The tray handler and the window's close handler, as the user reaches them.
  virtual void handle_tray_menu(std::string_view id) = 0;
  virtual void show_trash_notification(std::uint64_t count, std::uint64_t days) = 0;
};

struct ProgramOptions {
  const EmbeddedSite* site = nullptr;
  std::unique_ptr<ShellWiring> shell;
  // Runs on the main thread after every finished load of the page (test
  // drivers and tools).
  std::function<void(Program&)> on_page_loaded;
};

// The mass-deletion notification's second text.
[[nodiscard]] std::string trash_notification_text(std::uint64_t count, std::uint64_t days);

// Builds the context on a start-up thread with an 8 MiB stack (exit 101 with
// one standard-error line when it fails), opens GTK and registers the
// application on the session bus (exit 101 with "Не удалось открыть Сорелинд
// облако: ..." when either fails). A copy that finds another one of this
// session already running asks it to show its window and ends with 0;
// otherwise it creates the window and runs set-up, then the main loop. Never
// returns: the program ends through exit_program (_exit after flushing),
// because the worker and other detached threads may be in the middle of their
// work.
[[noreturn]] void run_program(ProgramOptions options);

// Flushes the standard streams and ends the process at once with `code`.
[[noreturn]] void exit_program_now(int code);

}  // namespace sc::program
