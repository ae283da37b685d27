/*
 * Runs the update cycle from start to installation. The task takes the folder lock, announces a
 * finished installation, then tries an update left by an earlier run. Without one it loops: fetch
 * the server's config, check the update site, download, store the installer and its record, and
 * hand both to install_when_due. Once an update has been handed over the task ends, whatever the
 * outcome, and a sleeper that returns false ends it too.
 */
#include "desktop/src/shell_core/update/update_task.h"

#include <unistd.h>

#include "desktop-core/wire/api_client.h"
#include "desktop-core/wire/service_routes.h"
#include "desktop/src/shell_core/atomic_file.h"
#include "desktop/src/shell_core/update/install_timing.h"
#include "desktop/src/shell_core/update/update_files.h"
#include "desktop/src/shell_core/update/updater.h"

namespace sc::shell::update {
namespace {

using std::chrono::seconds;

// The text the view shows after an installation arrived.
std::string updated_notice(std::string_view version) { return "Обновлено до " + std::string(version); }

// Start step: an update stored by an earlier run, checked again as a whole.
// Anything wrong with it removes both files.
std::optional<InstallUpdate> pick_up_pending(const UpdateFiles& files, const UpdaterSettings& updater,
                                             Pending& pending_out) {
  auto text = read_whole_file(files.pending_json);
  if (!text) return std::nullopt;
  auto usable = [&]() -> std::optional<InstallUpdate> {
    auto pending = read_pending(as_text(*text));
    if (!pending) return std::nullopt;
    // Compared again with the version running now, so a stored release that has since been
    // installed is dropped as not newer.
    auto prepared = prepare_update(pending->manifest, updater.platform);
    if (!prepared || !*prepared) return std::nullopt;
    auto installer = read_whole_file(files.pending_bin);
    if (!installer) return std::nullopt;
    if (pending->version != (*prepared)->version) return std::nullopt;
    // The installer was read back from disk, so its bytes are verified again here; the very buffer
    // that was checked is the one passed on.
    if (!verify_minisign(updater.key, (*prepared)->signature, *installer)) return std::nullopt;
    pending_out = std::move(*pending);
    return InstallUpdate{std::move(**prepared), std::move(*installer), files.folder};
  }();
  // With both files gone, the task falls through to the normal check and can download afresh.
  if (!usable) {
    (void)::unlink(files.pending_json.c_str());
    (void)::unlink(files.pending_bin.c_str());
  }
  return usable;
}

}  // namespace

Result<Config> fetch_server_config(const std::string& server_url) {
  auto client = new_api_client(server_url);
  if (!client) return std::unexpected(client.error());
  return get_config(*client);
}

std::uint64_t clamp_update_hours(std::uint64_t hours) {
  if (hours < kMinUpdateHours) return kMinUpdateHours;
  if (hours > kMaxUpdateHours) return kMaxUpdateHours;
  return hours;
}

void run_update_task(const UpdateTaskSettings& settings, const std::optional<std::filesystem::path>& data_dir,
                     const UpdateTaskSeams& seams) {
  UpdateHost& host = *seams.host;
  Sleeper& sleeper = *seams.sleeper;
  if (!data_dir) return;
  const UpdateFiles files(*data_dir);
  std::error_code ec;
  std::filesystem::create_directories(files.folder, ec);
  if (ec) return;
  // Held until this function returns, through all waits and the installation. A second task on the
  // same folder finds it taken and ends without retrying.
  const auto lock = UpdateLock::acquire(files.lock);
  if (!lock) return;

  // The marker is announced and removed only when it names the running version exactly; otherwise
  // it stays in place.
  if (auto installed = read_whole_file(files.installed);
      installed && as_text(*installed) == settings.running_version) {
    host.show_update_notice(updated_notice(settings.running_version));
    (void)::unlink(files.installed.c_str());
  }

  // Without a usable key nothing could ever be verified.
  auto key = parse_update_public_key(settings.public_key);
  if (!key) return;
  const UpdaterSettings updater_settings{*key, this_platform(settings.running_version), settings.site_roots_pem};

  Pending pending;
  if (auto ready = pick_up_pending(files, updater_settings, pending)) {
    (void)install_when_due(std::move(*ready), pending, host, *seams.clock, *seams.idle, sleeper);
    return;
  }

  while (true) {
    // Fetched anew on each pass, so a changed update site or interval takes effect without a
    // restart.
    auto config = fetch_server_config(settings.server_url);
    if (!config) {
      if (!sleeper.sleep_for(kConfigRetry)) return;
      continue;
    }
    // Clamping comes before the multiplication, so an extreme value from the server cannot
    // overflow it.
    const seconds interval(clamp_update_hours(config->update_hours) * 3600);
    // A failure in any step, like having no newer release, gives none, and the loop then waits the
    // full interval rather than the shorter-purpose config retry.
    auto ready = [&]() -> std::optional<InstallUpdate> {
      if (!config->update_site) return std::nullopt;
      auto updater = build_updater(updater_settings, *config->update_site);
      if (!updater) return std::nullopt;
      auto found = updater->check();
      if (!found || !*found) return std::nullopt;
      ReleaseUpdate& update = **found;
      if (!is_https_endpoint(update.url)) return std::nullopt;
      auto installer = updater->download(update);
      if (!installer) return std::nullopt;
      pending.manifest = update.manifest;
      pending.version = update.version;
      // A clock before 1970 stores 0, the same value read_pending gives for a missing time.
      pending.ready_at = seams.clock->unix_seconds().value_or(0);
      // The installer is written first and its record last, so a record of this release appears
      // only after its bytes are stored.
      if (!write_file_atomic(files.pending_bin, *installer)) return std::nullopt;
      if (!write_file_atomic(files.pending_json, as_bytes(write_pending(pending)))) return std::nullopt;
      // The version and manifest were copied into `pending` above, so the release can be moved out
      // here.
      return InstallUpdate{std::move(update), std::move(*installer), files.folder};
    }();
    if (ready) {
      (void)install_when_due(std::move(*ready), pending, host, *seams.clock, *seams.idle, sleeper);
      return;
    }
    if (!sleeper.sleep_for(interval)) return;
  }
}

}  // namespace sc::shell::update
