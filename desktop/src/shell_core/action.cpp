/*
 * Carries actions from any number of sending ends to one receiving end, and turns a failed action
 * into the text shown for it. Both ends share one ActionQueue, whose mutex guards the deque, the
 * sender count and the receiver flag. Sending appends and wakes the receiver, which waits for an
 * action, the last sender's departure or its timeout. Actions still queued when the last sender
 * goes are delivered before the channel reports Closed.
 */
#include "desktop/src/shell_core/action.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace sc::shell {

namespace {

// Indexed by the variant's tag, so the order must match Action: tag 1 is "TrashChange". The array
// size rejects a surplus name, but a swapped pair compiles unnoticed and a missing one leaves an
// empty name at the end.
constexpr std::array<std::string_view, kActionKindCount> kKindNames = {
    "InstallUpdate", "TrashChange", "ListInvites", "CreateInvite", "RevokeInvite", "HideInvite", "Recover",
    "ShowSheet",     "SaveSheet",   "HideSheet",   "Transfer",     "PairYes",      "PairNo",     "RevokeDevice",
    "SignIn",        "Disk",        "DefaultFolder", "Folder",     "ChangeCopy",   "Finish",     "AddFiles",
    "DeleteFiles",   "OpenItem",    "Retry",       "OpenFolder",   "Logout",
};

}  // namespace

std::string_view action_kind_name(const Action& action) { return kKindNames[action.index()]; }

ActionError ActionError::of_platform(std::error_code error) {
  return {.kind = ActionErrorKind::Platform, .platform_text = error.message()};
}

std::string ActionError::message() const {
  switch (kind) {
    case ActionErrorKind::Code:
      return std::string(error_message(code));
    case ActionErrorKind::Platform:
      return platform_text;
    case ActionErrorKind::SheetCode:
      return sheet_code_error_message(sheet);
    case ActionErrorKind::Recovery:
      return recovery_error_message(recovery);
    case ActionErrorKind::Encoding:
      return std::string(kEncodingMessage);
    case ActionErrorKind::NotAMember:
      return std::string(kNotAMemberMessage);
  }
  // Reached only if `kind` holds a value outside the enumeration.
  return std::string(error_message(ErrorCode::Io));
}

// ---- The channel ------------------------------------------------------------

struct ActionQueue {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<Action> queue;
  // Counts the ActionSender objects that hold this queue; the shared_ptr count would include the
  // receiver.
  std::size_t senders = 0;
  bool receiver_alive = true;
};

ActionSender::ActionSender(std::shared_ptr<ActionQueue> queue) : queue_(std::move(queue)) {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  ++queue_->senders;
}

// Delegates so that the copy is counted like a new sender.
ActionSender::ActionSender(const ActionSender& other) : ActionSender(other.queue_) {}

ActionSender& ActionSender::operator=(const ActionSender& other) {
  if (this != &other) {
    // The copy is counted before the old queue is released. If both share a queue with 2 senders,
    // the count goes 2, 3, 2 and cannot touch 0 on the way.
    ActionSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The count follows the pointer: the source is left null, its release does nothing, and the total
// stays right.
ActionSender::ActionSender(ActionSender&& other) noexcept : queue_(std::move(other.queue_)) {}

ActionSender& ActionSender::operator=(ActionSender&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

ActionSender::~ActionSender() { release(); }

void ActionSender::release() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    --queue_->senders;
  }
  // Wakes a waiting receiver so it can notice that no sender is left. This must precede the reset,
  // which may destroy the queue.
  queue_->arrived.notify_all();
  queue_.reset();
}

bool ActionSender::send(Action action) const {
  if (!queue_) return false;
  {
    std::lock_guard lock(queue_->mutex);
    // Checked under the same lock as the push, so no action can slip in after the receiver has
    // emptied the queue.
    if (!queue_->receiver_alive) return false;  // `action` is destroyed on return
    queue_->queue.push_back(std::move(action));
  }
  queue_->arrived.notify_one();
  return true;
}

ActionReceiver::ActionReceiver(std::shared_ptr<ActionQueue> queue) : queue_(std::move(queue)) {}

ActionReceiver& ActionReceiver::operator=(ActionReceiver&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

ActionReceiver::~ActionReceiver() { release(); }

void ActionReceiver::release() {
  if (!queue_) return;
  std::deque<Action> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_alive = false;
    dropped.swap(queue_->queue);
  }
  queue_.reset();
  // `dropped` goes out of scope here, outside the lock, wiping every secret.
}

std::expected<Action, ReceiveEnd> ActionReceiver::receive(std::chrono::milliseconds timeout) {
  if (!queue_) return std::unexpected(ReceiveEnd::Closed);
  std::unique_lock lock(queue_->mutex);
  // The predicate absorbs spurious wakeups. With a timeout of 0 it amounts to a single look, which
  // is what try_receive relies on.
  queue_->arrived.wait_for(lock, timeout, [&] { return !queue_->queue.empty() || queue_->senders == 0; });
  if (!queue_->queue.empty()) {
    Action action = std::move(queue_->queue.front());
    queue_->queue.pop_front();
    return action;
  }
  if (queue_->senders == 0) return std::unexpected(ReceiveEnd::Closed);
  return std::unexpected(ReceiveEnd::Timeout);
}

std::expected<Action, ReceiveEnd> ActionReceiver::try_receive() { return receive(std::chrono::milliseconds(0)); }

ActionChannel make_action_channel() {
  auto queue = std::make_shared<ActionQueue>();
  // Constructed from a copy of the pointer, which sets the count to 1; the moves into the returned
  // channel leave it there.
  ActionSender sender(queue);
  ActionReceiver receiver(std::move(queue));
  return ActionChannel{std::move(sender), std::move(receiver)};
}

std::expected<void, std::string> send_action(const ActionSender& sender, Action action) {
  if (sender.send(std::move(action))) return {};
  return std::unexpected(std::string(error_message(ErrorCode::Io)));
}

}  // namespace sc::shell
