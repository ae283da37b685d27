#pragma once
// The eleven commands the page calls, as plain functions from a command name
// and a JSON argument object to a JSON reply or a rejection text. The bridge
// in the program hands the page's argument text to invoke_dispatch_text,
// which parses it (with wiping on: arguments may hold a password), and hands
// the outcome back to the page; replies and arguments are never logged.
//
// Ten commands run synchronously on the main thread. `choose` may open a
// modal dialog: the bridge runs its call on a pool thread, and two calls may
// run at once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "desktop/src/shell_core/atomic_file.h"
#include "desktop/src/shell_core/secret_text.h"
#include "desktop/src/shell_core/settings_files.h"
#include "desktop/src/shell_core/view.h"

namespace sc::shell {

inline constexpr std::size_t kRowsPerReply = 100;
inline constexpr std::string_view kAutostartFailure = "Не удалось изменить или проверить автозапуск при входе в систему";

// ---- Seams that the platform layer implements ------------------------------

// A native file dialog: optional title and default file name, filters of a
// name and extensions without the dot. No starting folder, no owner window.
struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
  bool operator==(const DialogFilter&) const = default;
};
struct DialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> file_name;
  std::vector<DialogFilter> filters;
  bool operator==(const DialogOptions&) const = default;
};

// Each dialog gives no result when cancelled or when it cannot be shown. The
// calls block until the user answers.
class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  virtual std::vector<std::filesystem::path> open_files(const DialogOptions& options) = 0;
  virtual std::optional<std::filesystem::path> open_file(const DialogOptions& options) = 0;
  virtual std::optional<std::filesystem::path> pick_folder(const DialogOptions& options) = 0;
  virtual std::optional<std::filesystem::path> save_file(const DialogOptions& options) = 0;
};

// Start with the session: none reads the current state, true turns it on,
// false off; gives the resulting state, or fails (its reason is dropped).
using Autostart = std::function<std::expected<bool, std::monostate>(std::optional<bool> enabled)>;

// What the commands need besides the page's arguments.
struct CommandContext {
  Ui* ui = nullptr;
  FileDialogs* dialogs = nullptr;  // `choose`; without it every dialog counts as cancelled
  Autostart autostart;             // `startup`; without it `startup` fails
  // Where the local data folder (`preferences`) and the profile folder
  // (`choose` "default_folder") are resolved from.
  FolderEnvironment folders = FolderEnvironment::from_process();
  AtomicWriteFault write_fault;  // tests only
};

enum class CommandStatus : std::uint8_t {
  Resolved,    // `text` is the JSON reply
  Rejected,    // `text` is the rejection text
  NotHandled,  // not one of the eleven names; the bridge rejects the call itself
};

// The text may hold secrets (the model reply carries the recovery sheet and
// the invitation link): it is wiped when the outcome goes away.
struct CommandOutcome {
  CommandStatus status = CommandStatus::NotHandled;
  SecretText text;
};

// Runs the named command (exact, case-sensitive) with `arguments`, a JSON
// object of lowerCamelCase keys (null or a non-object counts as no keys).
// Arguments are read in the command's order; the first one missing (when
// required) or of the wrong type rejects the call with
// "invalid args `{key}` for command `{command}`: {reason}" and the body does
// not run.
[[nodiscard]] CommandOutcome invoke_dispatch(const CommandContext& context, std::string_view command,
                                             const json::Value& arguments);

// The bridge's entry: `arguments_json` is the page's argument text, parsed
// here with wiping on (it may hold a password). An unknown command is
// NotHandled before anything is parsed; text that is not one valid JSON value
// (cut short, nested too deep, too large, a lone surrogate) rejects the call
// with the Invalid message and no body runs; anything else goes on to
// invoke_dispatch.
[[nodiscard]] CommandOutcome invoke_dispatch_text(const CommandContext& context, std::string_view command,
                                                  std::string_view arguments_json);

}  // namespace sc::shell
