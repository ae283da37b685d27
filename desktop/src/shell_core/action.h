#pragma once
// The messages the worker runs: 26 kinds of user request (and the update
// task's install), sent through one unbounded first-in-first-out channel with
// any number of senders and exactly one receiver, the worker thread. Secret
// fields are SecretText, so an action wipes them whenever it is destroyed,
// run or not (also when a send fails or the queue is dropped).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/error_code.h"
#include "desktop-core/recovery_sheet/sheet_code_error.h"
#include "desktop-core/session/recovery/recovery_error.h"
#include "desktop/src/shell_core/secret_text.h"

namespace sc::shell {

namespace actions {

// Sent by the update task when an install is due; the worker loop runs it
// itself and never hands it to the action handler. `release_json` is the
// verified release record in compact JSON.
struct InstallUpdate {
  std::string version;
  std::string release_json;
  Bytes installer;
  std::filesystem::path updater_dir;
};
struct TrashChange {
  std::vector<std::string> ids;
  bool restore = false;
};
struct ListInvites {};
struct CreateInvite {};
struct RevokeInvite {
  std::string id;
};
struct HideInvite {};
struct Recover {
  std::string email;
  SecretText password;
  SecretText code;
  std::optional<std::filesystem::path> file;  // photo or PDF of the sheet
};
struct ShowSheet {
  SecretText password;
};
struct SaveSheet {
  std::filesystem::path path;
};
struct HideSheet {};
struct Transfer {
  std::string email;
  SecretText password;
};
struct PairYes {};
struct PairNo {};
struct RevokeDevice {
  std::string id;  // the device's fingerprint hex
};
struct SignIn {
  std::string email;
  SecretText password;
};
struct Disk {
  std::filesystem::path path;
};
struct DefaultFolder {
  std::filesystem::path path;
};
struct Folder {
  std::filesystem::path path;
};
struct ChangeCopy {
  std::filesystem::path path;
};
struct Finish {
  bool saved = false;
};
struct AddFiles {
  std::vector<std::filesystem::path> files;
};
struct DeleteFiles {
  std::vector<std::string> names;  // '/'-separated, relative to the sync folder
};
struct OpenItem {
  std::string name;  // '/'-separated, relative to the sync folder
  bool reveal = false;
};
struct Retry {};
struct OpenFolder {};
struct Logout {};

}  // namespace actions

// The tag of a kind is its index in this variant (0 InstallUpdate to 25 Logout).
using Action = std::variant<actions::InstallUpdate, actions::TrashChange, actions::ListInvites,
                            actions::CreateInvite, actions::RevokeInvite, actions::HideInvite,
                            actions::Recover, actions::ShowSheet, actions::SaveSheet, actions::HideSheet,
                            actions::Transfer, actions::PairYes, actions::PairNo, actions::RevokeDevice,
                            actions::SignIn, actions::Disk, actions::DefaultFolder, actions::Folder,
                            actions::ChangeCopy, actions::Finish, actions::AddFiles, actions::DeleteFiles,
                            actions::OpenItem, actions::Retry, actions::OpenFolder, actions::Logout>;

inline constexpr std::size_t kActionKindCount = std::variant_size_v<Action>;
static_assert(kActionKindCount == 26);

// The kind's name ("InstallUpdate" ... "Logout"), for diagnostics only.
[[nodiscard]] std::string_view action_kind_name(const Action& action);

// ---- The failure of an action ---------------------------------------------

enum class ActionErrorKind : std::uint8_t { Code, Platform, SheetCode, Recovery, Encoding, NotAMember };

// Shown by message(); logged as log_code(): the ErrorCode for Code,
// Authentication for NotAMember, Io for every other kind.
struct ActionError {
  ActionErrorKind kind = ActionErrorKind::Code;
  ErrorCode code = ErrorCode::Io;  // Code
  std::string platform_text;       // Platform: the system's own message
  SheetCodeError sheet;            // SheetCode
  RecoveryError recovery;          // Recovery

  [[nodiscard]] static ActionError of_code(ErrorCode code) { return {.kind = ActionErrorKind::Code, .code = code}; }
  // A platform file or process error keeping the system's message text.
  [[nodiscard]] static ActionError of_platform(std::error_code error);
  [[nodiscard]] static ActionError of_sheet(SheetCodeError error) {
    return {.kind = ActionErrorKind::SheetCode, .sheet = error};
  }
  [[nodiscard]] static ActionError of_recovery(RecoveryError error) {
    return {.kind = ActionErrorKind::Recovery, .recovery = error};
  }
  // The settings record could not be encoded (a path that is not Unicode).
  [[nodiscard]] static ActionError encoding() { return {.kind = ActionErrorKind::Encoding}; }
  // A sign-in with the right password on a computer the account does not
  // hold yet.
  [[nodiscard]] static ActionError not_a_member() { return {.kind = ActionErrorKind::NotAMember}; }

  [[nodiscard]] std::string message() const;
  [[nodiscard]] ErrorCode log_code() const {
    if (kind == ActionErrorKind::Code) return code;
    return kind == ActionErrorKind::NotAMember ? ErrorCode::Authentication : ErrorCode::Io;
  }
};

// The message of an Encoding failure.
inline constexpr std::string_view kEncodingMessage = "Путь нельзя сохранить в настройках: он не в Юникоде.";
// The message of a NotAMember failure; it names the button that joins this
// computer to the account.
inline constexpr std::string_view kNotAMemberMessage =
    "Этот компьютер ещё не подключён к аккаунту. Пароль верный: чтобы подключить компьютер, выберите "
    "«Переношу облако на новый компьютер».";

using ActionResult = std::expected<void, ActionError>;

// ---- The channel ------------------------------------------------------------

struct ActionQueue;  // shared by the two ends

// A sending end; copies share the channel. The channel closes for the
// receiver once every sending end is gone and the queue is empty.
class ActionSender {
 public:
  ActionSender() = default;
  explicit ActionSender(std::shared_ptr<ActionQueue> queue);
  ActionSender(const ActionSender& other);
  ActionSender& operator=(const ActionSender& other);
  ActionSender(ActionSender&& other) noexcept;
  ActionSender& operator=(ActionSender&& other) noexcept;
  ~ActionSender();

  // False once the receiver is gone (or for a default-made sender). The
  // action is then destroyed at once, its secrets wiped.
  [[nodiscard]] bool send(Action action) const;

 private:
  void release();
  std::shared_ptr<ActionQueue> queue_;
};

enum class ReceiveEnd : std::uint8_t { Timeout, Closed };

// The one receiving end. Dropping it closes the channel for the senders and
// destroys every queued action.
class ActionReceiver {
 public:
  explicit ActionReceiver(std::shared_ptr<ActionQueue> queue);
  ActionReceiver(const ActionReceiver&) = delete;
  ActionReceiver& operator=(const ActionReceiver&) = delete;
  ActionReceiver(ActionReceiver&& other) noexcept = default;
  ActionReceiver& operator=(ActionReceiver&& other) noexcept;
  ~ActionReceiver();

  // The next action in sending order, waiting up to `timeout`; Timeout when
  // none came, Closed when every sender is gone and nothing is queued.
  [[nodiscard]] std::expected<Action, ReceiveEnd> receive(std::chrono::milliseconds timeout);
  // Without waiting.
  [[nodiscard]] std::expected<Action, ReceiveEnd> try_receive();

 private:
  void release();
  std::shared_ptr<ActionQueue> queue_;
};

struct ActionChannel {
  ActionSender sender;
  ActionReceiver receiver;
};
[[nodiscard]] ActionChannel make_action_channel();

// Puts the action into the channel. When the receiver is gone the action is
// destroyed (its secrets wiped) and the Io message is the failure text, which
// the calling command gives to the page as its rejection.
[[nodiscard]] std::expected<void, std::string> send_action(const ActionSender& sender, Action action);

}  // namespace sc::shell
