/*
 * Builds the shared session and guards its group rules. Access to the held rules goes through a
 * Guard, which keeps the mutex for its lifetime; a Guard destroyed by an exception sets a poison
 * flag, and the next one to be built aborts the process.
 */
#include "desktop-core/session/account_session.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

namespace sc {
namespace {

// A holder failed while it held the rules: they may be half replaced, and
// nothing can tell, so the program stops rather than go on with them.
[[noreturn]] void stop_on_poisoned_rules() {
  std::fputs("fatal: the held rules were abandoned by a failed holder\n", stderr);
  std::abort();
}

}  // namespace

HeldRules::Guard::Guard(HeldRules& owner)
    : owner_(owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {
  if (owner_.poisoned_) stop_on_poisoned_rules();
}

HeldRules::Guard::~Guard() {
  // Compared with the count at entry, not with zero: a guard made during unwinding (1 at entry, 1
  // here) has ended normally. The flag is written under the mutex, since lock_ is released only
  // after this body.
  if (std::uncaught_exceptions() > exceptions_at_entry_) owner_.poisoned_ = true;
}

std::optional<SignedRules> HeldRules::copy() {
  Guard guard = lock();
  return guard.rules();
}

// `local` must stay declared before `rules`: members are initialised in declaration order, and the
// last initialiser empties `local.rules`.
AccountSession::AccountSession(Local record, std::string email_text, Login login_reply, DeviceKeys keys,
                               const Id16& account)
    : local(std::move(record)),
      email(std::move(email_text)),
      login(std::move(login_reply)),
      device_keys(std::move(keys)),
      account_id(account),
      rules(std::exchange(local.rules, std::nullopt)) {}

std::shared_ptr<AccountSession> make_account_session(Local record, std::string email, Login login, DeviceKeys keys,
                                                     const Id16& account_id) {
  return std::make_shared<AccountSession>(std::move(record), std::move(email), std::move(login), std::move(keys),
                                          account_id);
}

std::optional<SignedRules> session_rules(AccountSession& session) { return session.rules.copy(); }

}  // namespace sc
