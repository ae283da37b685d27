#pragma once
// The heartbeat: tells the service this computer is online and keeps the
// session's held group rules current. Accepted rules are stored in the
// device record before they replace the held ones, so the record never holds
// older rules than the session.
#include <chrono>

#include "core/bytes.h"
#include "core/error_code.h"
#include "desktop-core/session/account_session.h"
#include "desktop-core/session/secret_store.h"
#include "desktop-core/wire/api_client.h"

namespace sc {

// Sends one heartbeat and gives the interval to the next one: the
// heartbeat_seconds of the rules held afterwards. Held rules that no longer
// verify with `service_key` are Trust before anything is sent. When the
// service names another rules version, the rules are fetched under the rules
// lock: accepted rules are stored, swapped in and reported on standard error
// as "rules applied version={} heartbeat_seconds={}"; a failed or older fetch
// keeps the held rules and reports "rules rejected offered_version={}
// retained_version={}" (with no rules held it is Trust). A failed request
// gives its code and leaves the held rules as they were.
[[nodiscard]] Result<std::chrono::seconds> send_heartbeat(AccountSession& session, ApiClient& client,
                                                          SecretStore& store, const PublicKey32& service_key);

}  // namespace sc
