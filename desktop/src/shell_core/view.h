#pragma once
// The one model the native side shares with the page. Every producer (the
// worker and its progress callback, the page's commands, the tray, the update
// task) locks it, copies values in or out and unlocks at once; no lock is
// ever held across a network call, a file transfer, a child process or a
// dialog. The page reads it whole through the command `model`.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "desktop/src/shell_core/action.h"
#include "desktop/src/shell_core/records.h"
#include "desktop/src/shell_core/rows.h"
#include "desktop/src/shell_core/secret_text.h"

namespace sc::shell {

inline constexpr std::string_view kProgramVersion = "0.2.0";
inline constexpr std::size_t kViewMemberCount = 39;

// Setup steps.
inline constexpr std::uint8_t kStepSignIn = 0;
inline constexpr std::uint8_t kStepReserveDisk = 1;
inline constexpr std::uint8_t kStepSyncFolder = 2;
inline constexpr std::uint8_t kStepRecoverySheet = 3;
inline constexpr std::uint8_t kStepWorking = 4;

// Pairing sides.
inline constexpr std::uint8_t kPairNone = 0;
inline constexpr std::uint8_t kPairJoining = 1;
inline constexpr std::uint8_t kPairApproving = 2;

// Status words.
inline constexpr std::string_view kStatusWorking = "working";
inline constexpr std::string_view kStatusProtected = "protected";
inline constexpr std::string_view kStatusOffline = "offline";
inline constexpr std::string_view kStatusQuota = "quota";
inline constexpr std::string_view kStatusTrust = "trust";
inline constexpr std::string_view kStatusPaused = "paused";

// The model. The 39 sent members carry their page names; the members after
// them are never sent. `sheet`, `qr` and `invite_link` are secrets: they
// are wiped whenever they are replaced and when the view goes away.
// Default-constructed, the view is in its after-start-up state except for
// the members set-up fills in (log_path, default_folder and the two
// preferences).
struct View {
  std::string version;
  std::string log_path;
  std::string update_notice;
  std::string update_ready;
  bool update_important = false;
  bool night_updates = true;
  bool close_to_tray = true;
  std::uint64_t quota = 0;
  std::vector<DiskChoice> disks;
  std::string default_folder;
  std::uint8_t step = kStepSignIn;
  std::string status;
  std::string error;
  bool busy = false;
  std::string folder;
  std::string disk;
  std::uint64_t bytes = 0;
  std::string pair_text;
  std::string pair_code;
  std::uint8_t pair_side = kPairNone;
  SecretText sheet;
  SecretText qr;
  bool recovery_required = false;
  bool confirm_again = false;
  std::vector<Invite> invites;
  SecretText invite_link;
  bool invite_site_missing = false;
  std::optional<Storage> storage;
  std::uint64_t file_count = 0;
  std::uint64_t file_revision = 0;
  std::vector<DeviceRow> devices;
  std::optional<std::uint64_t> checked;
  std::uint64_t pending = 0;
  std::uint64_t pending_bytes = 0;
  std::string status_text;
  std::uint64_t trash_count = 0;
  std::uint64_t trash_revision = 0;
  std::uint64_t mass_count = 0;
  bool update_requested = false;

  // Held beside the sent members, under the same lock, never sent.
  std::vector<FileRow> file_rows;  // ascending byte order of name
  std::vector<TrashRow> trash_rows;  // newest first
  std::optional<std::uint64_t> last_catalog_version;
  // `error` holds a failed cycle's message, which the next good pass takes
  // away again; any other message there is the user's to read until the next
  // action.
  bool error_from_cycle = false;
};

// The model reply: one JSON object with all 39 members, members in byte order
// of their names, absent values as null. The text holds the secrets of the
// view: the caller hands it to the page and then lets the SecretText go
// (which wipes it); it is never logged.
[[nodiscard]] SecretText view_to_json(const View& view);

// Sign-out: every member back to its after-start-up value except the two
// preferences; log_path and default_folder stay empty from then on. Wipes the
// secrets it drops.
void reset_view_after_sign_out(View& view);

// Several members in one step; the caller holds the lock.
void set_status(View& view, std::string_view status, std::string_view text);
// The error line. An action's or a pairing poll's message stays until the
// next action clears it; a cycle's failure shows its message only where no
// such message stands, and a good pass clears only a cycle's message.
void show_error(View& view, std::string_view message);
void show_cycle_error(View& view, std::string_view message);
void clear_error(View& view);
void clear_cycle_error(View& view);
void set_pair_status(View& view, std::uint8_t side, std::string_view text, std::string_view code);
void set_folders(View& view, std::uint8_t step, std::string_view folder, std::string_view disk, std::uint64_t bytes);
// Shows the recovery sheet: its code text and its QR image as the data URL
// "data:image/png;base64," + base64 of the PNG. The caller wipes its own
// copies of the code text and the PNG.
void set_sheet(View& view, std::string_view code_text, ByteView png);
// Hides the sheet, wiping both texts.
void clear_sheet(View& view);

// The view behind its one mutex, shared by reference count.
class SharedView {
 public:
  // Holds the lock for its life; gives the view for reading and writing.
  class Locked {
   public:
    explicit Locked(SharedView& owner) : lock_(owner.mutex_), view_(owner.view_) {}
    View* operator->() const { return &view_; }
    View& operator*() const { return view_; }

   private:
    std::unique_lock<std::mutex> lock_;
    View& view_;
  };

  SharedView() = default;
  explicit SharedView(View initial) : view_(std::move(initial)) {}
  SharedView(const SharedView&) = delete;
  SharedView& operator=(const SharedView&) = delete;

  [[nodiscard]] Locked lock() { return Locked(*this); }

 private:
  std::mutex mutex_;
  View view_;
};

// The application state of the shell: the sending end of the action channel
// and the shared view. Registered once by set-up and never changed.
struct Ui {
  ActionSender sender;
  std::shared_ptr<SharedView> view;
};

}  // namespace sc::shell
