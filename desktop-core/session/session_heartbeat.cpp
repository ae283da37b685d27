#include "desktop-core/session/session_heartbeat.h"

#include <cstdio>
#include <string>

#include "desktop-core/session/local_record.h"
#include "desktop-core/wire/rules_fetch.h"
#include "desktop-core/wire/service_routes.h"

namespace sc {
namespace {

// The session's record with other rules, for storing; the session's own copy
// is left as it is.
Local record_with_rules(const Local& local, const SignedRules& rules) {
  Local copy;
  copy.device = local.device.clone();
  copy.master = local.master.clone();
  copy.recovery = local.recovery.clone();
  copy.signed_create = local.signed_create;
  copy.rules = rules;
  copy.paired = local.paired;
  return copy;
}

// One whole line per write, so lines of other threads do not interleave.
void write_diagnostic(const std::string& line) { std::fputs(line.c_str(), stderr); }

// Fetches the rules the service now offers and adopts them when they verify
// and are not older than `offered`. Runs under the rules lock.
Status update_held_rules(AccountSession& session, ApiClient& client, SecretStore& store,
                         const PublicKey32& service_key, std::uint64_t offered) {
  HeldRules::Guard guard = session.rules.lock();
  std::optional<SignedRules>& held = guard.rules();
  auto fetched = fetch_rules(client, session.login.token, service_key, held);
  if (!fetched || fetched->version < offered) {
    if (!held) return std::unexpected(ErrorCode::Trust);
    write_diagnostic("rules rejected offered_version=" + std::to_string(offered) +
                     " retained_version=" + std::to_string(held->version) + "\n");
    return {};
  }
  const Local record = record_with_rules(session.local, *fetched);
  if (auto saved = save_local(store, session.login.user_id, record); !saved) return std::unexpected(saved.error());
  held = std::move(*fetched);
  write_diagnostic("rules applied version=" + std::to_string(held->version) +
                   " heartbeat_seconds=" + std::to_string(held->rules.heartbeat_seconds) + "\n");
  return {};
}

}  // namespace

Result<std::chrono::seconds> send_heartbeat(AccountSession& session, ApiClient& client, SecretStore& store,
                                            const PublicKey32& service_key) {
  const std::optional<SignedRules> held = session_rules(session);
  if (held && !verify_signed_rules(service_key, 1, *held)) return std::unexpected(ErrorCode::Trust);

  auto heartbeat = post_heartbeat(client, session.login.token);
  if (!heartbeat) return std::unexpected(heartbeat.error());

  if (!held || held->version != heartbeat->rules_version) {
    if (auto updated = update_held_rules(session, client, store, service_key, heartbeat->rules_version); !updated) {
      return std::unexpected(updated.error());
    }
  }

  const std::optional<SignedRules> now_held = session_rules(session);
  if (!now_held) return std::unexpected(ErrorCode::Trust);
  return std::chrono::seconds(now_held->rules.heartbeat_seconds);
}

}  // namespace sc
