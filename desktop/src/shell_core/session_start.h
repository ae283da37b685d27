#pragma once
// The start of a session, the one road every sign-in, recovery and finished
// pairing takes: a first heartbeat proves the session, a heartbeat thread
// keeps it alive, the session becomes the worker's, and the view moves to
// setup step 1 (no settings for the account on this computer yet) or to the
// working step (settings found and the reserve in order).
#include <memory>

#include "core/error_code.h"
#include "desktop-core/session/account_session.h"
#include "desktop/src/shell_core/worker.h"

namespace sc::shell {

// The first heartbeat's failure is returned before anything changes. Once it
// succeeded the session and its heartbeat thread stay, even when reading the
// settings or checking the reserve fails afterwards (the view then stays at
// its step and that failure is returned).
[[nodiscard]] Status start_session(WorkerContext& context, std::shared_ptr<AccountSession> session);

}  // namespace sc::shell
