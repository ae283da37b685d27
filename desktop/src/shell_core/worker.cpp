#include "desktop/src/shell_core/worker.h"

#include <sodium.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "core/hex.h"
#include "desktop-core/session/account_devices.h"
#include "desktop-core/sync/local_scan.h"
#include "desktop-core/sync/sync_pass.h"
#include "desktop-core/sync/sync_root.h"
#include "desktop-core/wire/service_routes.h"
#include "desktop/src/shell_core/action_handler.h"
#include "desktop/src/shell_core/error_log.h"
#include "desktop/src/shell_core/pairing_poll.h"
#include "desktop/src/shell_core/reserve_check.h"
#include "desktop/src/shell_core/rows.h"
#include "desktop/src/shell_core/sync_progress_report.h"

namespace sc::shell {
namespace {

constexpr std::string_view kSyncingText = "Синхронизация";
constexpr std::string_view kOfflineText = "Нет связи с облаком";
constexpr std::string_view kQuotaText = "Место в облаке закончилось";
constexpr std::string_view kTrustText =
    "Подлинность данных не подтверждена. Отправка остановлена. Передайте журнал ошибок поддержке.";

Result<PublicKey32> decode_service_key(std::string_view text) {
  auto bytes = parse_hex_digest(text);
  if (!bytes) return std::unexpected(ErrorCode::Trust);
  PublicKey32 key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1) return std::unexpected(ErrorCode::Trust);
  return key;
}

// The engine's handle on the session for one pass or action.
TransferContext transfer_context(WorkerContext& context, const std::filesystem::path& state_dir) {
  AccountSession& session = *context.session;
  return TransferContext{.client = context.client,
                         .token = session.login.token,
                         .master_key = session.local.master,
                         .context_id = session.account_id,
                         .signing_key = session.device_keys.sign_seed(),
                         .state_dir = state_dir,
                         .random = context.random(),
                         .fs = context.fs()};
}

// The number of trash entries deleted within the storage's mass-deletion
// window, or 0 when it does not reach the storage's count.
std::uint64_t mass_deletion_count(const Storage& storage, const Catalog& catalog, std::uint64_t now) {
  if (!storage.mass_delete_seconds || catalog.trash.empty()) return 0;
  const std::uint64_t since = now > *storage.mass_delete_seconds ? now - *storage.mass_delete_seconds : 0;
  const auto n = static_cast<std::uint64_t>(std::count_if(
      catalog.trash.begin(), catalog.trash.end(), [since](const TrashEntry& entry) { return entry.deleted_at >= since; }));
  if (!storage.mass_delete_count || n < *storage.mass_delete_count) return 0;
  return n;
}

struct MassDeletion {
  std::uint64_t count = 0;
  std::uint64_t days = 0;
};

// Applies a good cycle's catalogue; gives the notification to hand over.
// `rows_kept` tells whether the rows stayed as they were.
std::optional<MassDeletion> apply_catalog(View& view, const Catalog& catalog, std::uint64_t now, bool& rows_kept) {
  clear_cycle_error(view);
  const bool seen_before = view.last_catalog_version && *view.last_catalog_version == catalog.version;
  if (!seen_before) {
    ++view.file_revision;
    ++view.trash_revision;
    if (!catalog.files.empty()) view.checked = now;
  }
  std::optional<MassDeletion> notify;
  if (view.storage) {
    const std::uint64_t n = mass_deletion_count(*view.storage, catalog, now);
    if (view.storage->trash_days && n > view.mass_count) {
      view.mass_count = n;
      notify = MassDeletion{n, *view.storage->trash_days};
    }
  }
  view.last_catalog_version = catalog.version;
  rows_kept = seen_before && rows_are_the_catalogs(view, catalog);
  if (rows_kept) {
    set_status(view, kStatusProtected, kProtectedTitle);
  } else {
    rows_after_good_pass(view, catalog);
  }
  return notify;
}

void apply_error(View& view, ErrorCode code) {
  switch (code) {
    case ErrorCode::Unavailable:
      set_status(view, kStatusOffline, kOfflineText);
      rows_after_offline_cycle(view);
      return;
    case ErrorCode::Quota:
      set_status(view, kStatusQuota, kQuotaText);
      return;
    case ErrorCode::Conflict:
    case ErrorCode::Busy:
      set_status(view, kStatusWorking, pending_line(view.pending, view.pending_bytes));
      return;
    case ErrorCode::Trust:
      set_status(view, kStatusTrust, kTrustText);
      show_cycle_error(view, error_message(code));
      return;
    case ErrorCode::MissingFolder:
      set_status(view, kStatusPaused, error_message(code));
      return;
    default:
      set_status(view, kStatusWorking, pending_line(view.pending, view.pending_bytes));
      show_cycle_error(view, error_message(code));
      return;
  }
}

}  // namespace

std::uint64_t unix_now(const Clock& clock) { return clock.unix_seconds(); }

Result<WorkerContext> make_worker_context(const WorkerSettings& settings, std::shared_ptr<SharedView> view,
                                          WorkerServices services) {
  map_large_blocks_apart();  // before the passes' large blocks come and go
  auto key = decode_service_key(settings.service_key_hex);
  if (!key) return std::unexpected(key.error());
  auto client = new_api_client(settings.server_url);
  if (!client) return std::unexpected(client.error());
  if (!settings.data_dir) return std::unexpected(ErrorCode::Io);
  std::filesystem::path log_path = *settings.data_dir / kErrorLogFile;
  view->lock()->log_path = display_path(log_path);
  QuietCycles quiet(services.watch_folder);
  return WorkerContext{.client = std::move(*client),
                       .server_url = settings.server_url,
                       .service_key = *key,
                       .data_dir = *settings.data_dir,
                       .view = std::move(view),
                       .quiet = std::move(quiet),
                       .log_path = std::move(log_path),
                       .services = std::move(services)};
}

void stop_heartbeat(WorkerContext& context) {
  if (!context.heartbeat_stop) return;
  context.heartbeat_stop->send();
  context.heartbeat_stop.reset();
}

CycleResult run_sync_cycle(WorkerContext& context) {
  {
    // A folder whose files are all protected stays "protected" through a
    // cycle that finds nothing to do; the listing below, or the pass's
    // progress, shows the work as soon as there is some.
    auto view = context.view->lock();
    if (view->status != kStatusProtected) set_status(*view, kStatusWorking, kSyncingText);
  }
  if (!context.session) return std::unexpected(ErrorCode::Authentication);
  if (!context.settings) return std::unexpected(ErrorCode::Invalid);
  AccountSession& session = *context.session;
  const Settings settings = *context.settings;

  auto state_dir = account_dir(context.data_dir, &session);
  if (!state_dir) return std::unexpected(state_dir.error());

  // At rest the folder is not walked: the rows stay as the last walk left
  // them and the pass is told the folder is as that walk saw it (see
  // quiet_cycles.h). Otherwise one walk of the folder serves the whole
  // cycle: its listing rebuilds the rows, and the pass below takes the walk
  // instead of walking again. The walk comes first after a change or when
  // none came for five minutes, and otherwise once the requests before the
  // pass have been answered, so that a cycle failing before its pass
  // (offline, say) costs no walk.
  const MonoTime now = context.clock().monotonic();
  const QuietCycles::Walk walk = context.quiet.walk_needed(settings.folder, now, context.fs());
  // The last pass found nothing to do in the folder its walk saw; after a
  // change that word holds no more, also when this cycle fails before its
  // pass (offline, say) and the next one would not walk.
  if (walk == QuietCycles::Walk::Changed) context.pass_memory->settled.reset();
  const bool quiet = walk == QuietCycles::Walk::Skip && context.pass_memory->settled.has_value();
  std::optional<ListedWalk> listed;
  const auto walk_folder = [&]() -> Status {
    FolderWatch* watch = context.quiet.begin_walk(settings.folder, context.clock().monotonic());
    auto walked = list_and_walk_local_files(settings.folder, context.fs(), watch);
    context.quiet.end_walk(walked, context.fs());
    if (!walked) return std::unexpected(walked.error());
    listed = std::move(*walked);
    auto view = context.view->lock();
    const bool changed = rows_at_cycle_start(*view, listed->listing.files);
    if (changed) context.quiet.rows_changed();
    if (changed || view->pending > 0) set_status(*view, kStatusWorking, kSyncingText);
    return {};
  };
  if (!quiet && context.quiet.walk_first(walk, now)) {
    if (auto walked = walk_folder(); !walked) return std::unexpected(walked.error());
  }

  auto members = account_members(session, context.client);
  if (!members) return std::unexpected(members.error());

  auto devices = get_device_rows(context.client, session.login.token);
  if (!devices) return std::unexpected(devices.error());
  context.view->lock()->devices = std::move(*devices);

  auto storage = get_storage(context.client, session.login.token);
  if (!storage) return std::unexpected(storage.error());
  context.view->lock()->storage = std::move(*storage);

  auto reserve = check_reserve(&session, context.catalog_bytes, settings.disk);
  if (reserve) context.view->lock()->bytes = *reserve;
  auto told = put_storage(context.client, session.login.token, reserve.has_value());
  if (!told) return std::unexpected(told.error());
  if (!reserve) return std::unexpected(reserve.error());
  if (!quiet && !listed) {
    if (auto walked = walk_folder(); !walked) return std::unexpected(walked.error());
  }

  SyncProgressReport report(context.view, context.clock());
  auto root = open_sync_root(settings.folder, *state_dir);
  if (!root) return std::unexpected(root.error());
  TransferContext transfer = transfer_context(context, *state_dir);
  auto catalog = sync_pass(*root, transfer, *members, report.callback(), context.clock(), {}, nullptr,
                           context.pass_memory.get(), listed ? &listed->walk : nullptr, quiet);
  if (report.changed_view()) context.quiet.rows_changed();
  // A pass that gives back the very catalogue the one before gave (the head
  // did not move and nothing changed, nor did an action run in between)
  // freed what that pass freed, and the allocator holds what it held after
  // it, which was checked then. Looking walks every free list of the
  // allocator (milliseconds once a large folder has been synchronised), so
  // it is skipped while a pass only repeats the catalogue last looked after.
  const bool repeat = catalog && *catalog != nullptr && context.checked_catalog.lock() == *catalog;
  if (!repeat) return_freed_memory();
  context.checked_catalog = catalog ? std::weak_ptr<const Catalog>(*catalog) : std::weak_ptr<const Catalog>();
  if (!catalog) return std::unexpected(catalog.error());

  // A catalogue is never changed once given out: the one the last pass gave
  // back still holds the bytes counted then.
  if (context.counted_catalog.lock() != *catalog) {
    std::uint64_t bytes = 0;
    for (const Entry& entry : (*catalog)->files) {
      bytes = entry.size > std::numeric_limits<std::uint64_t>::max() - bytes ? std::numeric_limits<std::uint64_t>::max()
                                                                             : bytes + entry.size;
    }
    context.counted_catalog = *catalog;
    context.catalog_bytes = bytes;
  }

  auto grown = check_reserve(&session, context.catalog_bytes, settings.disk);
  if (!grown) return std::unexpected(grown.error());
  auto after = get_storage(context.client, session.login.token);
  if (!after) return std::unexpected(after.error());
  {
    auto view = context.view->lock();
    view->bytes = *grown;
    view->storage = std::move(*after);
  }
  return catalog;
}

Result<bool> hold_state_folder(WorkerContext& context) {
  if (!context.session) return true;
  auto state_dir = account_dir(context.data_dir, context.session.get());
  if (!state_dir) return true;
  auto taken = context.state_lock.take(*state_dir);
  if (!taken) return std::unexpected(from_io_error(taken.error()));
  return *taken == StateFolderLock::Taken::Here;
}

void apply_cycle_result(WorkerContext& context, const CycleResult& result) {
  if (!result) append_error_log(context.log_path, kLogContextSync, result.error(), context.clock());
  std::optional<MassDeletion> notify;
  bool rows_kept = false;
  {
    auto view = context.view->lock();
    if (result) {
      notify = apply_catalog(*view, **result, unix_now(context.clock()), rows_kept);
    } else {
      apply_error(*view, result.error());
    }
  }
  context.quiet.cycle_ended(result.has_value(), rows_kept && context.pass_memory->settled.has_value());
  if (notify && context.services.notify_mass_deletion) {
    context.services.notify_mass_deletion(notify->count, notify->days);
  }
}

Worker::Worker(WorkerContext context, ActionReceiver receiver)
    : context_(std::move(context)),
      receiver_(std::move(receiver)),
      cycle_thread_(std::make_unique<CycleThread>(context_.services.lower_priority)) {}

Worker::~Worker() {
  // Dropping the context closes the heartbeat's channel.
  cycle_thread_.reset();
}

WorkerJobs::Wait Worker::run_next_action(std::chrono::milliseconds limit) {
  auto action = receiver_.receive(limit);
  if (!action) return action.error() == ReceiveEnd::Closed ? Wait::Closed : Wait::TimedOut;
  const UpdateInstaller install = [this](actions::InstallUpdate&& update) -> Status {
    if (!context_.services.install_update) return std::unexpected(ErrorCode::Io);
    return context_.services.install_update(std::move(update));
  };
  const ActionHandler handle = [this](Action&& next) { return handle_action(context_, std::move(next)); };
  context_.checked_catalog.reset();  // what the action freed is looked at after the next pass
  context_.quiet.forget();           // and the folder is walked again
  (void)run_action_frame(*context_.view, context_.log_path, std::move(*action), handle, install, context_.clock());
  return Wait::ActionRan;
}

void Worker::pairing_poll() { run_pairing_poll(context_); }

bool Worker::at_working_step() { return context_.view->lock()->step == kStepWorking; }

void Worker::sync_cycle(WorkerSchedule& schedule) {
  auto held = hold_state_folder(context_);
  if (!held || !*held) {
    // No pass may run: another copy of the program works on this account's
    // journal and folder, or the lock itself failed.
    schedule.sync_requests_ended();
    context_.quiet.forget();
    if (!held) {
      apply_cycle_result(context_, std::unexpected(held.error()));
    } else {
      set_status(*context_.view->lock(), kHeldElsewhereStatus, kHeldElsewhereText);
    }
    return;
  }
  CycleResult result = std::unexpected(ErrorCode::Io);
  cycle_thread_->run([&] { result = run_sync_cycle(context_); });
  schedule.sync_requests_ended();
  apply_cycle_result(context_, result);
}

void sync_worker_thread(ActionReceiver receiver, std::shared_ptr<SharedView> view, WorkerSettings settings,
                        WorkerServices services) {
  auto context = make_worker_context(settings, view, std::move(services));
  if (!context) {
    show_error(*view->lock(), error_message(context.error()));
    return;
  }
  Worker worker(std::move(*context), std::move(receiver));
  WorkerSchedule schedule(worker.context().clock());
  run_worker_loop(worker, schedule);
}

}  // namespace sc::shell
