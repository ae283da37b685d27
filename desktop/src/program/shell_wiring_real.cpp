/*
 * Connects the program to the shell core. create_state builds the action channel, the shared View
 * and the command context, and must run first, because the other calls use what it fills in. The
 * update task and the worker then run on detached threads and meet the window side only through
 * the View, the channel and the program hooks. Page commands run on the caller's thread, except
 * "choose", which gets its own and replies later. A ready update travels from the update task to
 * the worker as an action with its manifest as JSON text, and is rebuilt there before the install.
 */
#include "desktop/src/program/shell_wiring_real.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/json.h"
#include "core/secret.h"
#include "desktop/src/platform/autostart.h"
#include "desktop/src/platform/disks.h"
#include "desktop/src/platform/file_dialog.h"
#include "desktop/src/platform/idle_time.h"
#include "desktop/src/platform/open_item.h"
#include "desktop/src/platform/secret_service_store.h"
#include "desktop/src/platform/thread_priority.h"
#include "desktop/src/shell_core/action.h"
#include "desktop/src/shell_core/page_commands.h"
#include "desktop/src/shell_core/settings_files.h"
#include "desktop/src/shell_core/view.h"
#include "desktop/src/shell_core/worker.h"
#include "desktop/src/shell_core/update/endpoint.h"
#include "desktop/src/shell_core/update/installer.h"
#include "desktop/src/shell_core/update/minisign.h"
#include "desktop/src/shell_core/update/release.h"
#include "desktop/src/shell_core/update/update_task.h"

namespace sc::program {

namespace {

// ---- Dialogs and start with the session -------------------------------------

platform::DialogRequest dialog_request(platform::DialogKind kind, const shell::DialogOptions& options) {
  platform::DialogRequest request;
  request.kind = kind;
  request.title = options.title;
  request.default_name = options.file_name;
  for (const auto& filter : options.filters) request.filters.push_back({filter.name, filter.extensions});
  return request;
}

// Blocking dialogs for `choose`, which runs on a thread of its own: each
// opens on the main loop and waits there for its answer.
class PlatformDialogs final : public shell::FileDialogs {
 public:
  std::vector<std::filesystem::path> open_files(const shell::DialogOptions& options) override {
    std::vector<std::filesystem::path> paths;
    // A dialog without a result gives the same empty list as one without paths, so callers see no
    // difference.
    if (auto chosen = run(platform::DialogKind::OpenFiles, options)) {
      for (auto& path : *chosen) paths.emplace_back(std::move(path));
    }
    return paths;
  }
  std::optional<std::filesystem::path> open_file(const shell::DialogOptions& options) override {
    return single(run(platform::DialogKind::OpenFile, options));
  }
  std::optional<std::filesystem::path> pick_folder(const shell::DialogOptions& options) override {
    return single(run(platform::DialogKind::PickFolder, options));
  }
  std::optional<std::filesystem::path> save_file(const shell::DialogOptions& options) override {
    return single(run(platform::DialogKind::SaveFile, options));
  }

 private:
  static platform::DialogResult run(platform::DialogKind kind, const shell::DialogOptions& options) {
    return platform::run_file_dialog_blocking(dialog_request(kind, options));
  }
  static std::optional<std::filesystem::path> single(platform::DialogResult result) {
    // Exactly one path counts as an answer; the size is checked before front(), which needs a
    // non-empty list.
    if (!result || result->size() != 1) return std::nullopt;
    return std::filesystem::path(std::move(result->front()));
  }
};

std::expected<bool, std::monostate> autostart(std::optional<bool> enabled) {
  const auto entry = platform::autostart_entry_path(kApplicationId);
  if (entry.empty()) return std::unexpected(std::monostate{});
  std::string program;
  // The program path is looked up only for switching on. For false or an absent value `program`
  // stays empty, so an unknown program path cannot stop those calls.
  if (enabled.value_or(false)) {
    auto path = platform::running_program_path();
    if (!path) return std::unexpected(std::monostate{});
    program = std::move(*path);
  }
  // `enabled` is handed on as it came, absent value included; the state returned, not the one
  // asked for, is the answer.
  auto state = platform::set_autostart(entry, enabled, program, kProductName);
  if (!state) return std::unexpected(std::monostate{});
  return *state;
}

// ---- The update task's hosts ------------------------------------------------

class ViewUpdateHost final : public shell::update::UpdateHost {
 public:
  ViewUpdateHost(std::shared_ptr<shell::SharedView> view, shell::ActionSender sender)
      : view_(std::move(view)), sender_(std::move(sender)) {}

  // The lock is a temporary that lasts for this one assignment.
  void show_update_notice(std::string text) override { view_->lock()->update_notice = std::move(text); }
  void show_ready_update(const shell::update::ReadyOffer& offer) override {
    // Both fields change under one lock, so a reader that takes it once sees the version and the
    // importance of the same offer.
    auto locked = view_->lock();
    locked->update_ready = offer.version;
    locked->update_important = offer.important;
  }
  shell::update::InstallWish read_install_wish() override {
    // One lock for both flags gives the task a consistent pair.
    auto locked = view_->lock();
    return {.update_requested = locked->update_requested, .night_updates = locked->night_updates};
  }
  bool send_install(shell::update::InstallUpdate action) override {
    // The result of the send goes back to the update task, which learns this way whether the
    // channel took the action.
    return sender_.send(shell::Action(to_worker_action(std::move(action))));
  }

 private:
  std::shared_ptr<shell::SharedView> view_;
  shell::ActionSender sender_;
};

// The worker's install step: the action back into the update's own form,
// then the install with the memory-file runner and the restart.
class InstallStep {
 public:
  // Either value may be absent; the step is still built and reports that only when an install is
  // asked for.
  InstallStep(std::optional<shell::update::UpdatePublicKey> key, std::optional<std::filesystem::path> program)
      : key_(key), program_(std::move(program)) {}

  Status operator()(shell::actions::InstallUpdate&& action) {
    // Without a verification key or a recorded program path nothing is installed, and the action
    // is left unread.
    if (!key_ || !program_) return std::unexpected(ErrorCode::Io);
    auto update = from_worker_action(std::move(action));
    if (!update) return std::unexpected(update.error());
    // The runner and the restarter live on this stack frame and are passed by pointer, so they
    // serve this one call only.
    shell::update::MemfdInstallerRunner runner;
    shell::update::ProgramRestarter restarter(*program_);
    shell::update::InstallSeams seams{.key = *key_, .runner = &runner, .restarter = &restarter};
    return shell::update::install_pending_update(std::move(*update), seams);
  }

 private:
  std::optional<shell::update::UpdatePublicKey> key_;
  std::optional<std::filesystem::path> program_;
};

// ---- The page commands ------------------------------------------------------

CommandReply to_reply(std::string_view name, shell::CommandOutcome outcome) {
  switch (outcome.status) {
    case shell::CommandStatus::Resolved:
      // The view points into `outcome`, which ends with this call, so the text is copied into the
      // reply.
      return CommandReply::value(std::string(outcome.text.view()));
    case shell::CommandStatus::Rejected:
      return CommandReply::reject(std::string(outcome.text.view()));
    case shell::CommandStatus::NotHandled:
      break;
  }
  // Reached for NotHandled; the name is needed only for this text.
  return CommandReply::reject("unknown command: " + std::string(name));
}

// Runs `work` on a detached thread of its own; false, with `work` dropped
// unrun, when the system gives no further thread.
template <typename Work>
bool start_detached(Work&& work) {
  try {
    // The thread outlives this call, so `work` must own what it uses or point to things that live
    // longer.
    std::thread(std::forward<Work>(work)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

class DispatchCommands final : public PageCommands {
 public:
  // The context is kept by pointer and read at each command, so it may be filled in after this
  // object is built, but it must outlive the running "choose" threads.
  explicit DispatchCommands(const shell::CommandContext* context) : context_(context) {}

  std::optional<CommandReply> invoke(std::string_view name, std::string_view args_json,
                                     CommandResponder later) override {
    if (name == "choose") {
      // A dialog blocks until answered: off the main loop, which shows it.
      // The argument text may hold a password and is wiped whether or not
      // the thread runs.
      const bool started =
          start_detached([context = context_, args = shell::SecretText::copy_of(args_json), later = std::move(later)] {
            // Runs on the detached thread: `args` is a copy because the caller's view may be gone
            // by now, and the responder is called from here, not from the main loop.
            later(to_reply("choose", shell::invoke_dispatch_text(*context, "choose", args.view())));
          });
      // The responder was dropped with the work, so the rejection is returned directly; the page
      // gets one answer either way.
      if (!started) return CommandReply::reject(std::string(error_message(ErrorCode::Io)));
      return std::nullopt;
    }
    // The other commands finish before this returns and leave `later` unused.
    return to_reply(name, shell::invoke_dispatch_text(*context_, name, args_json));
  }

 private:
  const shell::CommandContext* context_;
};

// ---- The adapter ------------------------------------------------------------

class RealShell final : public ShellWiring {
 public:
  void create_state(const ServerSettings& settings, ProgramHooks& hooks) override {
    // The worker's notification callback keeps this pointer, so the hooks must outlive the worker
    // thread.
    hooks_ = &hooks;
    // Copied, because start_update_task and start_worker read the settings after this call has
    // returned.
    settings_ = settings;
    // The program's own file, before any update could replace it.
    if (auto program = shell::update::record_program_path()) program_path_ = std::move(*program);
    // A key that does not parse does not stop the start: update_key_ stays empty, and InstallStep
    // answers with the Io error.
    if (auto key = shell::update::parse_update_public_key(settings.update_public_key)) update_key_ = *key;

    auto channel = shell::make_action_channel();
    // The receiving end waits here until start_worker hands it to the worker; actions can be sent
    // as soon as `ui_` has the sender.
    receiver_.emplace(std::move(channel.receiver));
    data_dir_ = shell::local_data_dir();
    // No data folder and preferences that do not load both end in the default preferences.
    const shell::Preferences preferences =
        data_dir_ ? shell::load_preferences(*data_dir_).value_or(shell::Preferences{}) : shell::Preferences{};
    // Filled in as a plain local value, so no lock is needed until it is shared below.
    shell::View view;
    view.night_updates = preferences.night_updates;
    view.close_to_tray = preferences.close_to_tray;
    if (auto folder = shell::default_sync_folder()) view.default_folder = shell::display_path(*folder);
    if (data_dir_) view.log_path = shell::display_path(*data_dir_ / shell::kErrorLogFile);
    ui_.view = std::make_shared<shell::SharedView>(std::move(view));
    ui_.sender = std::move(channel.sender);

    // The context points at members of this object, which therefore must stay at its address.
    context_.ui = &ui_;
    context_.dialogs = &dialogs_;
    context_.autostart = autostart;
  }

  void start_update_task() override {
    // Takes its own share of the View and a copy of the sender, so create_state must have set
    // both.
    update_host_ = std::make_unique<ViewUpdateHost>(ui_.view, ui_.sender);
    shell::update::UpdateTaskSettings settings{.running_version = std::string(shell::kProgramVersion),
                                               .server_url = settings_.server_url,
                                               .public_key = settings_.update_public_key};
    shell::update::UpdateTaskSeams seams{
        .host = update_host_.get(), .clock = &wall_clock_, .idle = &idle_, .sleeper = &sleeper_};
    // The thread owns its settings and its copy of the data folder, while `seams` holds bare
    // pointers to members of this object.
    std::thread([settings = std::move(settings), data_dir = data_dir_, seams] {
      shell::update::run_update_task(settings, data_dir, seams);
    }).detach();
  }

  void start_worker() override {
    shell::WorkerServices services;
    services.secrets = std::make_shared<SecretServiceStore>();
    platform::UserSpace space;
    // Without a profile folder `space.home` keeps its default.
    if (auto home = shell::profile_dir()) space.home = std::move(*home);
    if (data_dir_) space.data_dir = *data_dir_;
    // The closure owns its copy of the paths, and the volumes are listed anew at each call.
    services.disks = [space = std::move(space)] { return platform::list_volumes(space); };
    services.opener = std::make_shared<platform::GioItemOpener>();
    services.lower_priority = platform::lower_current_thread_priority;
    // A local copy of the pointer lets the callback capture the hooks without capturing `this`.
    ProgramHooks* hooks = hooks_;
    services.notify_mass_deletion = [hooks](std::uint64_t count, std::uint64_t days) {
      hooks->post_trash_notification(count, days);
    };
    // Takes copies of the key and the path recorded by create_state; values set later would not
    // reach the worker.
    services.install_update = InstallStep(update_key_, program_path_);
    shell::WorkerSettings settings{
        .server_url = settings_.server_url, .service_key_hex = settings_.service_key, .data_dir = data_dir_};
    // std::thread stores the arguments itself: the receiver moves over for good, while the View is
    // shared with `ui_` and the update host.
    std::thread(shell::sync_worker_thread, std::move(*receiver_), ui_.view, std::move(settings),
                std::move(services))
        .detach();
    // Drops the moved-from receiver. The channel has one receiving end, so start_worker can run
    // only once for each create_state.
    receiver_.reset();
  }

  PageCommands& commands() override { return commands_; }

  bool close_to_tray() override { return ui_.view->lock()->close_to_tray; }
  // The version text doubles as the flag: empty until show_ready_update stores one, so a stored
  // "1.2.0" makes this true.
  bool update_ready() override { return !ui_.view->lock()->update_ready.empty(); }
  // Only sets a flag; the update task sees it the next time it calls read_install_wish.
  void request_update() override { ui_.view->lock()->update_requested = true; }

  void restore_all_trash() override { send_restore_all_trash(ui_); }

 private:
  ProgramHooks* hooks_ = nullptr;
  ServerSettings settings_;
  std::optional<std::filesystem::path> program_path_;
  std::optional<shell::update::UpdatePublicKey> update_key_;
  // Empty when there is no local data folder; the update task and the worker then receive that
  // empty value.
  std::optional<std::filesystem::path> data_dir_;
  // Holds a value only between create_state and start_worker.
  std::optional<shell::ActionReceiver> receiver_;
  shell::Ui ui_;
  PlatformDialogs dialogs_;
  shell::CommandContext context_;
  // Takes the address now; create_state fills the context in before any command should arrive.
  DispatchCommands commands_{&context_};
  // The update task's seams live as long as the program.
  std::unique_ptr<ViewUpdateHost> update_host_;
  shell::update::SystemWallClock wall_clock_;
  platform::SystemIdleTime idle_;
  shell::update::StoppableSleeper sleeper_;
};

}  // namespace

// Detached threads keep pointers to members of this object, so the owner must hold it as long as
// they run.
std::unique_ptr<ShellWiring> make_shell_wiring() { return std::make_unique<RealShell>(); }

std::unique_ptr<PageCommands> make_page_commands(const shell::CommandContext* context) {
  // The context is not owned; the caller keeps it alive.
  return std::make_unique<DispatchCommands>(context);
}

void send_restore_all_trash(const shell::Ui& ui) {
  // Held until the function returns, send included, so the pause check and the ids come from one
  // state of the View.
  auto locked = ui.view->lock();
  if (locked->status == shell::kStatusPaused || locked->trash_rows.empty()) return;
  // One action carries all the ids: three rows give one TrashChange with three ids, not three
  // actions.
  shell::actions::TrashChange change{.restore = true};
  change.ids.reserve(locked->trash_rows.size());
  for (const auto& row : locked->trash_rows) change.ids.push_back(row.id);
  (void)ui.sender.send(shell::Action(std::move(change)));  // a closed channel drops it
}

shell::actions::InstallUpdate to_worker_action(shell::update::InstallUpdate action) {
  // The manifest goes across as JSON text. The version is copied beside it, but from_worker_action
  // does not read it and takes the release from the text alone.
  return shell::actions::InstallUpdate{.version = action.update.version,
                                       .release_json = json::write_value(action.update.manifest),
                                       .installer = std::move(action.installer),
                                       .updater_dir = std::move(action.updater_dir)};
}

Result<shell::update::InstallUpdate> from_worker_action(shell::actions::InstallUpdate&& action) {
  // Stays alive through read_release, which works on the root of this parsed document.
  auto manifest = json::parse(action.release_json);
  if (!manifest) return std::unexpected(ErrorCode::Io);
  // The release is read again for this platform and the running version, so a manifest that does
  // not pass here stops the install with the Io error.
  auto update =
      shell::update::read_release(manifest->root(), shell::update::this_platform(shell::kProgramVersion));
  if (!update) return std::unexpected(ErrorCode::Io);
  return shell::update::InstallUpdate{.update = std::move(*update),
                                      .installer = std::move(action.installer),
                                      .updater_dir = std::move(action.updater_dir)};
}

}  // namespace sc::program
