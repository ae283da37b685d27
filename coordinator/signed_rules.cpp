// The signed envelope of the group's rules: message, verification, signing and
// its JSON forms.
#include "coordinator/signed_rules.h"

#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "core/hex.h"

namespace sc {

namespace {

// The label has 29 characters, so 29 + 1 + 8 = 38. A longer or shorter label stops the build until
// the prefix constant follows.
static_assert(kRulesSigningLabel.size() + 1 + 8 == kRulesMessagePrefixBytes);
// libsodium takes plain pointers and relies on these sizes, so a mismatch with our array types
// would read or write past a buffer.
static_assert(crypto_sign_BYTES == kSignatureBytes);
static_assert(crypto_sign_PUBLICKEYBYTES == kKeyBytes);
static_assert(crypto_sign_SEEDBYTES == 32);

// The values index both kSignedFields and the bound record, so their order must match the table
// below. It is also the order of the array form. The count stays last.
enum SignedField : std::size_t { kVersion, kRules, kSignature, kSignedFieldCount };

// Reader and writer both take their key names from here, so a rename changes both at once.
constexpr std::array<json::Field, kSignedFieldCount> kSignedFields = {{
    {"version", json::Presence::Required},
    {"rules", json::Presence::Required},
    {"signature", json::Presence::Required},
}};

// Returns 0 to 15, or -1 for a character that is not a hex digit.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The one place where hex of either case is read: the rules signature, which
// must be exactly 128 digits.
std::optional<Signature64> read_signature_hex(std::string_view text) {
  // Checked first, so that index 2 * i + 1, at most 127, stays inside the text.
  if (text.size() != kRulesSignatureChars) return std::nullopt;
  Signature64 out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_digit_value(text[2 * i]);
    const int low = hex_digit_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first character gives the upper four bits: \"aF\" becomes 10 * 16 + 15 = 175.
    out[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return out;
}

// Ends the process, so no caller can go on with a half-made key or signature.
[[noreturn]] void stop_on_signature_failure() {
  std::fputs("signature operation failed\n", stderr);
  std::abort();
}

}  // namespace

// Signing and verification both build their bytes here, which keeps them identical. Any change to
// this layout or to the canonical JSON invalidates signatures already made.
Bytes rules_signing_message(std::uint64_t version, const Rules& rules) {
  const std::string json = rules_canonical_json(rules);
  Bytes message;
  message.reserve(kRulesMessagePrefixBytes + json.size());
  append_text(message, kRulesSigningLabel);
  message.push_back(0);
  // The fixed width keeps the JSON at offset 38 whatever the version is.
  append_u64be(message, version);
  append_text(message, json);
  return message;
}

bool verify_signed_rules(const PublicKey32& service_key, std::uint64_t retained_version, const SignedRules& record) {
  // Zero needs its own test: with a retained version of 0 the comparison alone would let it
  // through. An equal version is accepted, so the current record can be checked again.
  if (record.version == 0 || record.version < retained_version) return false;
  if (!validate_rules(record.rules)) return false;
  const auto signature = read_signature_hex(record.signature);
  if (!signature) return false;
  const Bytes message = rules_signing_message(record.version, record.rules);
  // libsodium's verification is the strict form: it refuses s not below the
  // group order, a small-order R or key, and a non-canonical key, and compares
  // the recomputed R with the given 32 bytes.
  return crypto_sign_verify_detached(signature->data(), message.data(), message.size(), service_key.data()) == 0;
}

std::optional<SignedRules> sign_rules(const SecretKey32& signing_seed, std::uint64_t version, const Rules& rules) {
  // The same version and bounds conditions as in verification, so a record is not signed only to
  // be refused later.
  if (version == 0 || !validate_rules(rules)) return std::nullopt;

  const Bytes message = rules_signing_message(version, rules);
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  SecretArray<crypto_sign_SECRETKEYBYTES> expanded;  // seed ‖ public key, wiped on every exit
  if (crypto_sign_seed_keypair(public_key.data(), expanded.data(), signing_seed.data()) != 0)
    stop_on_signature_failure();
  Signature64 signature{};
  // The length output may be null because a detached signature has a fixed size.
  if (crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), expanded.data()) != 0)
    stop_on_signature_failure();

  return SignedRules{.version = version, .rules = rules, .signature = hex_string(signature)};
}

// Stops at the first error, in the order binding, version, rules, signature. Only the form is
// checked: version 0 or a signature that isn't hex still reads, and verify_signed_rules has to
// judge it.
json::JsonResult<SignedRules> read_signed_rules(const json::Value& value) {
  auto bound = json::bind_record(value, kSignedFields, json::UnknownMembers::Refuse);
  if (!bound) return std::unexpected(bound.error());
  auto version = json::read_u64(bound->at(kVersion));
  if (!version) return std::unexpected(version.error());
  auto rules = read_rules(bound->at(kRules));
  if (!rules) return std::unexpected(rules.error());
  auto signature = json::read_string(bound->at(kSignature));
  if (!signature) return std::unexpected(signature.error());
  return SignedRules{.version = *version, .rules = std::move(*rules), .signature = std::move(*signature)};
}

json::JsonResult<SignedRules> parse_signed_rules(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return std::unexpected(document.error());
  return read_signed_rules(document->root());
}

// Neither validates nor verifies; it writes whatever the record holds.
void write_signed_rules(json::Writer& writer, const SignedRules& record) {
  writer.begin_object();
  writer.key(kSignedFields[kVersion].name).u64(record.version);
  writer.key(kSignedFields[kRules].name);
  write_rules(writer, record.rules);
  writer.key(kSignedFields[kSignature].name).string(record.signature);
  writer.end_object();
}

std::string signed_rules_json(const SignedRules& record) {
  json::Writer writer(1024 + record.signature.size());
  write_signed_rules(writer, record);
  return writer.take();
}

}  // namespace sc
