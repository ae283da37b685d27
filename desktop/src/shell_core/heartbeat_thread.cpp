/*
 * Runs a detached thread that sends heartbeats until its channel is closed. The worker's handle
 * and the thread share only the channel, whose mutex guards the stop flag, the interval and the
 * counters. Closing sets the flag and wakes the thread, but does not wait for it to end.
 */
#include "desktop/src/shell_core/heartbeat_thread.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "desktop-core/session/session_heartbeat.h"

namespace sc::shell {
namespace {

// Closing twice is harmless, and a moved-from handle has no channel, hence the null check.
void close_channel(const std::shared_ptr<HeartbeatChannel>& channel) {
  if (!channel) return;
  {
    std::lock_guard lock(channel->mutex);
    channel->stop = true;
  }
  channel->changed.notify_all();
}

void heartbeat_loop(std::shared_ptr<HeartbeatChannel> channel, std::shared_ptr<AccountSession> session,
                    ApiClient client, std::shared_ptr<SecretStore> store, PublicKey32 service_key) {
  for (;;) {
    {
      std::unique_lock lock(channel->mutex);
      const std::chrono::seconds interval = channel->interval;
      // The predicate is checked before sleeping too, so a stop sent before the wait begins is not
      // lost. True means stop; a timeout means a heartbeat is due.
      if (channel->changed.wait_for(lock, interval, [&] { return channel->stop; })) break;
    }
    // Sent without the lock, so a slow request does not block the worker's stop.
    auto next = send_heartbeat(*session, client, *store, service_key);
    {
      std::lock_guard lock(channel->mutex);
      ++channel->heartbeats;
      if (next) channel->interval = *next;
    }
    channel->changed.notify_all();
  }
  // Release everything before telling anyone the thread is over.
  session.reset();
  store.reset();
  { ApiClient dropped = std::move(client); }
  {
    std::lock_guard lock(channel->mutex);
    channel->finished = true;
  }
  channel->changed.notify_all();
}

}  // namespace

HeartbeatStop& HeartbeatStop::operator=(HeartbeatStop&& other) noexcept {
  if (this != &other) {
    // The thread this handle ran until now must be told to stop before its channel is replaced.
    close_channel(channel_);
    channel_ = std::move(other.channel_);
  }
  return *this;
}

HeartbeatStop::~HeartbeatStop() { close_channel(channel_); }

void HeartbeatStop::send() { close_channel(channel_); }

HeartbeatStop start_heartbeat_thread(std::shared_ptr<AccountSession> session, ApiClient client,
                                     std::shared_ptr<SecretStore> store, const PublicKey32& service_key,
                                     std::chrono::seconds first_interval) {
  auto channel = std::make_shared<HeartbeatChannel>();
  channel->interval = first_interval;
  try {
    std::thread(heartbeat_loop, channel, std::move(session), std::move(client), std::move(store), service_key)
        .detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return HeartbeatStop(std::move(channel));
}

}  // namespace sc::shell
