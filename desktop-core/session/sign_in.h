#pragma once
// Sign-in and sign-out. Sign-in turns an e-mail and a password into a session:
// on a new account this computer makes the account's keys and first state;
// on a known computer it checks its device record and binds itself to the new
// token. An existing account without this computer's record is refused: such
// a computer joins by pairing or recovery.
#include <memory>
#include <string>
#include <string_view>

#include "core/error_code.h"
#include "core/random_source.h"
#include "desktop-core/session/account_session.h"
#include "desktop-core/session/secret_store.h"
#include "desktop-core/wire/api_client.h"

namespace sc {

// `password` is wiped (used bytes, then capacity) as soon as the session
// request is done, on every road. `random` makes the keys of a new account.
// A new account's record is stored before its first state is sent, so a
// sign-in that fails afterwards sends the same state again next time.
[[nodiscard]] Result<std::shared_ptr<AccountSession>> sign_in(ApiClient& client, SecretStore& store,
                                                               std::string_view email, std::string& password,
                                                               RandomSource& random);

// Ends the session's token on the service. The device record stays.
[[nodiscard]] Status sign_out(const AccountSession& session, ApiClient& client);

}  // namespace sc
