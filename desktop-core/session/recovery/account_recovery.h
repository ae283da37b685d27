#pragma once
// Taking an account over with its recovery code when no member computer is
// at hand: the service vouches for the chain's head with a witness, this
// computer proves it holds the recovery secret by signing a recovery state
// that removes every earlier member and adds itself, and becomes the
// account's only member. Also the recovery code as the sheet shows it.
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/error_code.h"
#include "core/random_source.h"
#include "core/secret.h"
#include "desktop-core/session/account_session.h"
#include "desktop-core/session/recovery/recovery_error.h"
#include "desktop-core/session/secret_store.h"
#include "desktop-core/wire/api_client.h"

namespace sc {

// The code as the user typed it from the sheet.
struct TypedRecoveryCode {
  std::string_view text;
};
// The bytes of the file the user picked: a photo (PNG or JPEG) of the sheet
// or the sheet PDF this program saved.
struct RecoveryCodeFile {
  ByteView bytes;
};
using RecoveryCodeSource = std::variant<TypedRecoveryCode, RecoveryCodeFile>;

// The whole recovery. The user id of the sign-in must be 32 lower-case hex
// characters before anything else is sent, and the code is read only after
// the recovery attempt was made (the service counts attempts, a typing error
// included). The recovery secret and the token digest are wiped on every
// road; `password` is wiped once the sign-in request is done. The device
// record is stored only after the service accepted the recovery state.
[[nodiscard]] RecoveryResult<std::shared_ptr<AccountSession>> recover_account(
    ApiClient& client, SecretStore& store, const PublicKey32& service_key, std::string_view email,
    std::string& password, const RecoveryCodeSource& code, RandomSource& random, const Clock& clock);

// The sheet code of the recovery code in the session's record, for the
// computer that created the account (not paired): Authentication otherwise,
// or when the record holds no valid code.
[[nodiscard]] Result<SecretBytes> recovery_code_text(const AccountSession& session);

// The same text after the password was checked with a sign-in of its own
// (ended at once). Authentication when that sign-in names another account or
// the record holds no code. `password` is wiped.
[[nodiscard]] Result<SecretBytes> recovery_code_text_checked(const AccountSession& session, ApiClient& client,
                                                             std::string& password);

}  // namespace sc
