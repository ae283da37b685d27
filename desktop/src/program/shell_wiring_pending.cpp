/*
 * Implements ShellWiring without any state or threads: the set-up and request calls do nothing,
 * and the queries give fixed answers. Each page command is rejected at once, so the responder is
 * dropped without being called.
 */
#include "desktop/src/program/shell_wiring_pending.h"

namespace sc::program {

namespace {

class PendingCommands final : public PageCommands {
 public:
  std::optional<CommandReply> invoke(std::string_view, std::string_view, CommandResponder) override {
    return CommandReply::reject("Не удалось прочитать или сохранить данные");
  }
};

class PendingShell final : public ShellWiring {
 public:
  void create_state(const ServerSettings&, ProgramHooks&) override {}
  void start_update_task() override {}
  void start_worker() override {}
  PageCommands& commands() override { return commands_; }
  bool close_to_tray() override { return true; }
  bool update_ready() override { return false; }
  void request_update() override {}
  void restore_all_trash() override {}

 private:
  PendingCommands commands_;
};

}  // namespace

// shell_wiring_real.cpp defines the same function, so a program links only one of the two.
std::unique_ptr<ShellWiring> make_shell_wiring() { return std::make_unique<PendingShell>(); }

}  // namespace sc::program
