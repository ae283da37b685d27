#pragma once
// A signed-in session: the device record, the e-mail, the service's sign-in
// reply, this computer's keys, the account id of the chain and the held group
// rules. The worker and the heartbeat thread share one session through a
// reference count; the held rules are its only mutable part and sit behind a
// mutex of their own.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "account/device_keys.h"
#include "coordinator/signed_rules.h"
#include "core/bytes.h"
#include "desktop-core/session/local_record.h"
#include "desktop-core/wire/login.h"

namespace sc {

// The group rules a session holds. A holder that leaves the lock by an
// exception marks them poisoned; every later lock stops the program, since
// the rules may be half replaced.
class HeldRules {
 public:
  explicit HeldRules(std::optional<SignedRules> rules) : rules_(std::move(rules)) {}
  HeldRules(const HeldRules&) = delete;
  HeldRules& operator=(const HeldRules&) = delete;

  // Exclusive access to the rules until the guard goes away.
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    std::optional<SignedRules>& rules() { return owner_.rules_; }

   private:
    friend class HeldRules;
    explicit Guard(HeldRules& owner);
    HeldRules& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  // Waits for the lock; a poisoned lock stops the program.
  [[nodiscard]] Guard lock() { return Guard(*this); }
  // A copy taken under the lock.
  [[nodiscard]] std::optional<SignedRules> copy();

 private:
  std::mutex mutex_;
  std::optional<SignedRules> rules_;
  bool poisoned_ = false;
};

struct AccountSession {
  // Takes the record's rules as the held rules; `local.rules` stays none.
  AccountSession(Local record, std::string email_text, Login login_reply, DeviceKeys keys, const Id16& account);
  AccountSession(const AccountSession&) = delete;
  AccountSession& operator=(const AccountSession&) = delete;

  // The device record without its rules; wiped when the session goes away.
  Local local;
  // As the user typed it.
  std::string email;
  // The bearer token and the user id (the key of the device record).
  Login login;
  DeviceKeys device_keys;
  // The account id of the chain's first state.
  Id16 account_id{};
  HeldRules rules;
};

[[nodiscard]] std::shared_ptr<AccountSession> make_account_session(Local record, std::string email, Login login,
                                                                   DeviceKeys keys, const Id16& account_id);

// A copy of the held rules, or none. Waits while a heartbeat replaces them.
[[nodiscard]] std::optional<SignedRules> session_rules(AccountSession& session);

}  // namespace sc
