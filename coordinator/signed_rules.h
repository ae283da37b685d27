#pragma once
// The signed envelope around the group's rules: a version, the rules and an
// Ed25519 signature by the service's signing key over a message rebuilt from
// the values (never from the text as received), so spacing and key order of
// the JSON do not matter, only the values.
// Pure functions: no state, no threads, no I/O.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "coordinator/rules.h"
#include "core/bytes.h"
#include "core/json.h"
#include "core/secret.h"

namespace sc {

// The domain label of the signed message; a zero byte follows it there.
inline constexpr std::string_view kRulesSigningLabel = "sorelind/coordinator/rules/v1";
// Label, its zero byte and the 8-byte big-endian version.
inline constexpr std::size_t kRulesMessagePrefixBytes = 38;
// The signature as text: 64 bytes, two hex characters each.
inline constexpr std::size_t kRulesSignatureChars = 128;

struct SignedRules {
  std::uint64_t version = 0;  // 0 is never accepted
  Rules rules;
  // As received: checked only by verify_signed_rules, which accepts hex
  // digits of either case; sign_rules writes lower case.
  std::string signature;
};

// label ‖ 0x00 ‖ version (u64 big-endian) ‖ rules_canonical_json(rules).
[[nodiscard]] Bytes rules_signing_message(std::uint64_t version, const Rules& rules);

// True only when the version is not 0 and not below retained_version, the rules
// pass validate_rules, the signature is exactly 128 hex characters (either
// case) and it verifies strictly (s below the group order, no small-order R or
// key) over the message rebuilt from the record's own values.
[[nodiscard]] bool verify_signed_rules(const PublicKey32& service_key, std::uint64_t retained_version,
                                       const SignedRules& record);

// Signs with the 32-byte Ed25519 seed of the service key. Nothing for version 0
// or rules that fail validate_rules. The derived secret key is wiped.
[[nodiscard]] std::optional<SignedRules> sign_rules(const SecretKey32& signing_seed, std::uint64_t version,
                                                    const Rules& rules);

// Reads {"version", "rules", "signature"} in any order (no other key, none
// twice) or the array of exactly these three values.
[[nodiscard]] json::JsonResult<SignedRules> read_signed_rules(const json::Value& value);
// Parses text and reads it as above.
[[nodiscard]] json::JsonResult<SignedRules> parse_signed_rules(std::string_view text);

// Appends the compact form as one value: "version", "rules" in canonical form,
// "signature" as held.
void write_signed_rules(json::Writer& writer, const SignedRules& record);
[[nodiscard]] std::string signed_rules_json(const SignedRules& record);

}  // namespace sc
