#pragma once
// Sign-in and sign-out. Sign-in turns an e-mail and a password into a session:
// on a new account this computer makes the account's keys and first state;
// on a known computer it checks its device record and binds itself to the new
// token. An existing account without this computer's record is refused: such
// a computer joins by pairing or recovery.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error_code.h"
#include "core/random_source.h"
#include "desktop-core/session/account_session.h"
#include "desktop-core/session/secret_store.h"
#include "desktop-core/wire/api_client.h"

namespace sc {

// What an Authentication refusal of sign_in means when the service took the
// e-mail and the password.
enum class SignInRefusal : std::uint8_t {
  None,
  // The account exists, its password is right, and this computer holds no
  // record of it: this computer is not a member yet and joins by pairing or
  // by the recovery sheet. The new server session has been ended.
  NotAMember,
};

// `password` is wiped (used bytes, then capacity) as soon as the session
// request is done, on every road. `random` makes the keys of a new account.
// A new account's record is stored before its first state is sent, so a
// sign-in that fails afterwards sends the same state again next time.
// `refusal`, when given, is set to what an Authentication result means
// (None for every other result).
[[nodiscard]] Result<std::shared_ptr<AccountSession>> sign_in(ApiClient& client, SecretStore& store,
                                                               std::string_view email, std::string& password,
                                                               RandomSource& random,
                                                               SignInRefusal* refusal = nullptr);

// Ends the session's token on the service. The device record stays.
[[nodiscard]] Status sign_out(const AccountSession& session, ApiClient& client);

}  // namespace sc
