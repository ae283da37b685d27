#pragma once
// What a signed-in computer learns from, and changes in, the account-state
// chain: the signing keys of every member computer, the account's keys, and
// the removal of another computer. Each call fetches and checks the chain
// afresh.
#include <string_view>
#include <vector>

#include "account/account_box.h"
#include "core/bytes.h"
#include "core/error_code.h"
#include "core/random_source.h"
#include "desktop-core/session/account_session.h"
#include "desktop-core/wire/api_client.h"

namespace sc {

// The distinct Ed25519 keys of every computer that is an active member in any
// state of the chain, in order of first appearance. A computer removed later
// stays in the list: what it signed while it was a member stays valid. A key
// that is not a valid curve point gives Trust.
[[nodiscard]] Result<std::vector<PublicKey32>> account_members(AccountSession& session, ApiClient& client);

// The chain's head with the account's key list as this computer opens it. The
// list's first key must be the record's first account key; anything else
// (this computer not an active member, a box that does not open) is Trust.
[[nodiscard]] Result<OpenedAccount> open_account_keys(AccountSession& session, ApiClient& client);

// Removes another computer from the account by appending a remove-member
// state signed by this computer. `device_id` is the computer's fingerprint
// as 64 lower-case hex characters (else Trust); this computer's own id is
// Invalid, with nothing sent. A computer that is not an active member of the
// head is Trust, and nothing is posted.
[[nodiscard]] Status revoke_device(AccountSession& session, ApiClient& client, std::string_view device_id,
                                   RandomSource& random);

}  // namespace sc
