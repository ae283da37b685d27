#pragma once
// The heartbeat thread of a session: it keeps the session alive on the
// service and the group's rules current, with a client of its own, and ends
// at once when the worker stops it. The worker keeps only the stop sender.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/bytes.h"
#include "desktop-core/session/account_session.h"
#include "desktop-core/session/secret_store.h"
#include "desktop-core/wire/api_client.h"

namespace sc::shell {

// The channel between the sender and the thread. One stop message, or the
// sender going away, ends the thread.
struct HeartbeatChannel {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;      // a stop message, or the sender dropped
  bool finished = false;  // the thread has released the session and ended
  std::uint64_t heartbeats = 0;  // heartbeats the thread sent (success or not)
  std::chrono::seconds interval{0};  // the interval of the next wait
};

// The sending end, kept by the worker. Dropping it closes the channel.
class HeartbeatStop {
 public:
  explicit HeartbeatStop(std::shared_ptr<HeartbeatChannel> channel) : channel_(std::move(channel)) {}
  HeartbeatStop(HeartbeatStop&&) noexcept = default;
  HeartbeatStop& operator=(HeartbeatStop&& other) noexcept;
  HeartbeatStop(const HeartbeatStop&) = delete;
  HeartbeatStop& operator=(const HeartbeatStop&) = delete;
  ~HeartbeatStop();

  // Sends the stop message.
  void send();
  // The channel, for tests that watch the thread.
  [[nodiscard]] const std::shared_ptr<HeartbeatChannel>& channel() const { return channel_; }

 private:
  std::shared_ptr<HeartbeatChannel> channel_;
};

// Starts the detached thread: it waits `first_interval` (or until stopped),
// then sends a heartbeat with its own `client`; a success sets the next
// interval to the one the heartbeat gave, a failure keeps the interval. The
// thread holds the session, the client and the store until it ends. A thread
// that cannot be started stops the program with "failed to spawn thread".
[[nodiscard]] HeartbeatStop start_heartbeat_thread(std::shared_ptr<AccountSession> session, ApiClient client,
                                                   std::shared_ptr<SecretStore> store, const PublicKey32& service_key,
                                                   std::chrono::seconds first_interval);

}  // namespace sc::shell
