/*
 * Turns a proven session into the worker's current one, then lets the account's settings file
 * choose the next view step. What can fail early is done before the context is touched; later
 * failures are returned with the session already installed.
 */
#include "desktop/src/shell_core/session_start.h"

#include <utility>

#include "desktop-core/catalog/reserve.h"
#include "desktop-core/session/session_heartbeat.h"
#include "desktop/src/shell_core/reserve_check.h"

namespace sc::shell {

Status start_session(WorkerContext& context, std::shared_ptr<AccountSession> session) {
  auto interval = send_heartbeat(*session, context.client, context.secrets(), context.service_key);
  if (!interval) return std::unexpected(interval.error());
  // The heartbeat thread gets a client of its own, apart from the worker's.
  auto heartbeat_client = new_api_client(context.server_url);
  if (!heartbeat_client) return std::unexpected(heartbeat_client.error());

  HeartbeatStop stop = start_heartbeat_thread(session, std::move(*heartbeat_client), context.services.secrets,
                                              context.service_key, *interval);
  // The previous heartbeat is stopped before its handle is replaced by the new one.
  stop_heartbeat(context);
  context.heartbeat_stop.emplace(std::move(stop));
  context.session = std::move(session);
  AccountSession& current = *context.session;

  auto path = settings_path(context.data_dir, &current);
  if (!path) return std::unexpected(path.error());
  auto stored = read_settings_file(*path);
  if (!stored) return std::unexpected(stored.error());

  // The outer result was a read failure; an empty inner value means there is no file yet.
  if (!stored->has_value()) {
    auto rules = session_rules(current);
    if (!rules) return std::unexpected(ErrorCode::Trust);
    auto size = reserve_bytes_needed(rules->rules, 0);
    if (!size) return std::unexpected(size.error());
    std::vector<DiskChoice> disks;
    // Disks are listed before the view is locked.
    if (context.services.disks) disks = list_disks(context.services.disks);
    auto view = context.view->lock();
    view->step = kStepReserveDisk;
    view->bytes = *size;
    view->quota = rules->rules.quota_bytes;
    view->disks = std::move(disks);
    return {};
  }

  const Settings& settings = **stored;
  // The settings reach the context only after the reserve check has passed.
  auto size = check_reserve(&current, context.catalog_bytes, settings.disk);
  if (!size) return std::unexpected(size.error());
  set_folders(*context.view->lock(), kStepWorking, display_path(settings.folder), display_path(settings.disk), *size);
  context.settings = settings;
  return {};
}

}  // namespace sc::shell
