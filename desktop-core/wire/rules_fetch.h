#pragma once
// The rules fetch: GET /v1/rules, read as SignedRules and accepted only when
// it verifies against the service verification key with a version not below
// the one held; a reply that claims the held version must carry exactly the
// held rules. Whether to adopt the result is the caller's decision.
#include <optional>
#include <string_view>

#include "coordinator/signed_rules.h"
#include "core/bytes.h"
#include "core/error_code.h"
#include "desktop-core/wire/api_client.h"

namespace sc {

[[nodiscard]] Result<SignedRules> fetch_rules(ApiClient& client, std::string_view token,
                                              const PublicKey32& verification_key,
                                              const std::optional<SignedRules>& held);

}  // namespace sc
