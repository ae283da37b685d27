#pragma once
// What the page bridge needs from the shell: one call per page command,
// answered with a JSON value (as text) or rejected with a plain text.
// The shell's command dispatcher sits behind this; the bridge knows nothing
// of the commands' meaning beyond their names.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sc::program {

// The eleven commands the page may call; any other name is refused by the
// bridge before it reaches the shell.
inline constexpr std::array<std::string_view, 11> kPageCommands = {
    "model",  "protected_rows", "issue_rows", "trash_rows", "trash_change", "delete_rows",
    "login",  "act",            "choose",     "preferences", "startup",
};

[[nodiscard]] bool is_page_command(std::string_view name);

struct CommandReply {
  bool ok = false;
  std::string text;  // the JSON value when ok, else the rejection text

  static CommandReply value(std::string json) { return {true, std::move(json)}; }
  static CommandReply reject(std::string message) { return {false, std::move(message)}; }
};

// Answers a call later; may be called from any thread, exactly once.
using CommandResponder = std::function<void(CommandReply)>;

class PageCommands {
 public:
  virtual ~PageCommands() = default;
  // Runs one call on the main thread. A command that finishes at once returns
  // its reply; one that works on (a dialog) returns nullopt and answers
  // through `later`, from whatever thread its work ends on.
  virtual std::optional<CommandReply> invoke(std::string_view name, std::string_view args_json,
                                             CommandResponder later) = 0;
};

}  // namespace sc::program
