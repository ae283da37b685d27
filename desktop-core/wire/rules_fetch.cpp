/*
 * Sends one GET for the rules and passes the reply through two gates, the signature and version
 * check and then a comparison with the held rules.
 */
#include "desktop-core/wire/rules_fetch.h"

#include "desktop-core/wire/request_json.h"

namespace sc {

Result<SignedRules> fetch_rules(ApiClient& client, std::string_view token, const PublicKey32& verification_key,
                                const std::optional<SignedRules>& held) {
  auto fetched = request_json(client, "GET", "/v1/rules", token, nullptr, read_signed_rules);
  if (!fetched) return std::unexpected(fetched.error());
  // Lowest version accepted: 1 when nothing is held, 5 when version 5 is held.
  const std::uint64_t retained = held ? held->version : 1;
  if (!verify_signed_rules(verification_key, retained, *fetched)) return std::unexpected(ErrorCode::Trust);
  // One version names one set of rules; the signatures may differ.
  if (held && fetched->version == held->version && !(fetched->rules == held->rules)) {
    return std::unexpected(ErrorCode::Trust);
  }
  return fetched;
}

}  // namespace sc
