#pragma once
// The worker: the one thread that runs the shell's slow work, one thing at a
// time. It owns the WorkerContext and lends it by exclusive reference to the
// action handler, the start of a session and the pairing poll. It runs the
// actions that arrive through the action channel (each in its frame), polls
// pairing every 2 s and, at the working step, runs a sync cycle 3 s after the
// previous cycle's requests ended (at once after an action). Each cycle runs
// on the background cycle thread while the worker waits for it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/random_source.h"
#include "desktop-core/catalog/catalog_records.h"
#include "desktop-core/session/account_session.h"
#include "desktop-core/session/pairing/pairing_challenge.h"
#include "desktop-core/session/pairing/pairing_request.h"
#include "desktop-core/session/secret_store.h"
#include "desktop-core/sync/sync_pass.h"
#include "desktop-core/wire/api_client.h"
#include "desktop/src/shell_core/action.h"
#include "desktop/src/shell_core/action_frame.h"
#include "desktop/src/shell_core/cycle_thread.h"
#include "desktop/src/shell_core/heartbeat_thread.h"
#include "desktop/src/shell_core/item_opener.h"
#include "desktop/src/shell_core/quiet_cycles.h"
#include "desktop/src/shell_core/records.h"
#include "desktop/src/shell_core/settings_files.h"
#include "desktop/src/shell_core/state_folder_lock.h"
#include "desktop/src/shell_core/view.h"
#include "desktop/src/shell_core/worker_schedule.h"

namespace sc::shell {

// What the worker is given by set-up besides the view and the channel. Every
// member has a working default except the secret store, the disk listing and
// the opener, which the program fills in from the platform.
struct WorkerServices {
  std::shared_ptr<SecretStore> secrets;
  RandomSource* random = &system_random();
  const Clock* clock = &system_clock();
  // The volumes for the reserve's disk choice.
  DiskListing disks;
  // Opens and reveals items; without one, opening fails with the Io message.
  std::shared_ptr<ItemOpener> opener;
  // Lowers the cycle thread's priority once, at its start.
  LowerThreadPriority lower_priority;
  // Hands the mass-deletion notification (count, trash days) to the main
  // thread without waiting; may be empty.
  std::function<void(std::uint64_t count, std::uint64_t days)> notify_mass_deletion;
  // Installs a pending update; without one, InstallUpdate fails with Io.
  UpdateInstaller install_update;
  // The file system under the sync folder and the state folder, for the
  // cycle's walk and the engine (tests count or fail its calls).
  FileSystem* fs = &system_file_system();
  // Makes the watch of the sync folder (see quiet_cycles.h); without one,
  // every cycle walks the folder.
  MakeFolderWatch watch_folder = [] { return make_system_folder_watch(); };
};

// The built-in settings of the worker.
struct WorkerSettings {
  std::string server_url;
  // The service verification key: 64 lower-case hex characters.
  std::string service_key_hex;
  // The local data folder; none when it cannot be resolved.
  std::optional<std::filesystem::path> data_dir;
};

// The state the worker owns.
struct WorkerContext {
  ApiClient client;
  std::string server_url;
  PublicKey32 service_key{};
  std::filesystem::path data_dir;
  std::shared_ptr<SharedView> view;
  std::shared_ptr<AccountSession> session;
  std::optional<HeartbeatStop> heartbeat_stop;
  std::optional<Settings> settings;
  std::optional<std::filesystem::path> reserve_disk;
  std::uint64_t catalog_bytes = 0;
  // Kept from one sync pass to the next.
  std::unique_ptr<PassMemory> pass_memory = std::make_unique<PassMemory>();
  // The catalogue the last pass gave back, once the memory it freed was
  // checked (see run_sync_cycle); emptied when an action runs.
  std::weak_ptr<const Catalog> checked_catalog;
  // The last catalogue whose files' bytes were summed into catalog_bytes.
  std::weak_ptr<const Catalog> counted_catalog;
  std::optional<PairingRequest> joining;
  std::optional<PairingChallenge> approving;
  // The session's account folder, held from the first sync cycle until the
  // session ends (sign-out, or the process ends).
  StateFolderLock state_lock;
  // Whether the next cycle may leave the folder unwalked, and the watch
  // that tells.
  QuietCycles quiet;

  // Beside the fields above: the error log's path and the services.
  std::filesystem::path log_path;
  WorkerServices services;

  [[nodiscard]] RandomSource& random() const { return *services.random; }
  [[nodiscard]] const Clock& clock() const { return *services.clock; }
  [[nodiscard]] SecretStore& secrets() const { return *services.secrets; }
  [[nodiscard]] FileSystem& fs() const { return *services.fs; }
};

// The start: decodes the service key (Trust unless 64 canonical hex
// characters of a valid Ed25519 key), builds the client (its error), needs
// the local data folder (Io), sets log_path in the view. Gives the context.
[[nodiscard]] Result<WorkerContext> make_worker_context(const WorkerSettings& settings,
                                                        std::shared_ptr<SharedView> view, WorkerServices services);

// Stops the session's heartbeat thread, if one runs: one stop message, then
// the sending end is dropped.
void stop_heartbeat(WorkerContext& context);

// The result of one sync cycle: the catalogue in effect after its pass, or
// the failure that ended it.
using CycleResult = Result<SharedCatalog>;

// The cycle's requests and pass (steps 1 to 18), on the calling thread.
[[nodiscard]] CycleResult run_sync_cycle(WorkerContext& context);
// What the worker shows while another process holds the account's state
// folder: the status word and its text.
inline constexpr std::string_view kHeldElsewhereStatus = kStatusOffline;
inline constexpr std::string_view kHeldElsewhereText = "Это облако уже синхронизирует другая запущенная копия программы";

// Before a cycle: takes (or keeps) the lock of the session's state folder.
// Gives false when the cycle must not run because another process holds it;
// true when it is held here, and also without a session or state folder,
// which the cycle itself reports. A lock that cannot be taken for any other
// reason is Io.
[[nodiscard]] Result<bool> hold_state_folder(WorkerContext& context);

// After a cycle: one "sync" log line for a failure, then the result shown in
// the view (status, texts, rows, revisions, mass deletion).
void apply_cycle_result(WorkerContext& context, const CycleResult& result);

// The worker's jobs on the real subsystems, for the loop of worker_schedule.
class Worker final : public WorkerJobs {
 public:
  Worker(WorkerContext context, ActionReceiver receiver);
  ~Worker() override;

  Wait run_next_action(std::chrono::milliseconds limit) override;
  void pairing_poll() override;
  bool at_working_step() override;
  void sync_cycle(WorkerSchedule& schedule) override;

  [[nodiscard]] WorkerContext& context() { return context_; }

 private:
  WorkerContext context_;
  ActionReceiver receiver_;
  std::unique_ptr<CycleThread> cycle_thread_;
};

// The body of the worker thread: the start, then the loop until the action
// channel closes. A failed start puts its code's message into the view's
// error and ends.
void sync_worker_thread(ActionReceiver receiver, std::shared_ptr<SharedView> view, WorkerSettings settings,
                        WorkerServices services);

// The UNIX seconds of the clock (0 before 1970).
[[nodiscard]] std::uint64_t unix_now(const Clock& clock);

}  // namespace sc::shell
