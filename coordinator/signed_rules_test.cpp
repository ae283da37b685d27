/*
 * Checks the signed message byte by byte, then signing, verification and the JSON envelope. Most
 * tests sign a fixture with a fixed, published key pair, change one thing and expect verification
 * to fail. Where sign_rules would decline, raw_signature_hex signs the bytes directly, so a
 * refusal can be pinned on the check under test and not on a bad signature. The strict group goes
 * further and builds signatures that fulfil the curve equation but must still be refused.
 */
#include "coordinator/signed_rules.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "coordinator/rules_fixture.h"
#include "core/hex.h"

namespace sc {
namespace {

using rules_fixture::full_rules;
using rules_fixture::kFullCanonical;
using rules_fixture::minimal_rules;

// RFC 8032, section 7.1, test 1: secret key (the seed) and public key.
constexpr std::string_view kRfcSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// Written out and not derived from the seed, so a wrong derivation in sign_rules shows up as a
// failed verification.
constexpr std::string_view kRfcPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// The seed is the 32-byte private input, not libsodium's 64-byte secret key; sign_rules expands it
// itself.
SecretKey32 rfc_seed() {
  auto bytes = parse_hex(kRfcSeedHex, 32);
  EXPECT_TRUE(bytes.has_value());
  return SecretKey32(std::span<const std::uint8_t, 32>(bytes->data(), 32));
}

PublicKey32 rfc_public_key() {
  auto key = parse_hex_fixed<32>(kRfcPublicHex);
  EXPECT_TRUE(key.has_value());
  return *key;
}

// A second key pair, for signatures by a key other than the service's.
struct KeyPair {
  // The seed is filled byte by byte in key_pair_from, and the public key is then derived from it.
  SecretKey32 seed;
  PublicKey32 public_key{};
};

// Gives the same pair for the same fill. Seed bytes count up from it: 7 yields 7, 8 and so on to
// 38, and the cast wraps values above 255.
KeyPair key_pair_from(std::uint8_t fill) {
  KeyPair pair;
  for (std::size_t i = 0; i < pair.seed.size(); ++i) pair.seed[i] = static_cast<std::uint8_t>(fill + i);
  SecretArray<crypto_sign_SECRETKEYBYTES> expanded;
  EXPECT_EQ(crypto_sign_seed_keypair(pair.public_key.data(), expanded.data(), pair.seed.data()), 0);
  return pair;
}

// Signs arbitrary bytes with the seed, bypassing every check of sign_rules.
std::string raw_signature_hex(const SecretKey32& seed, ByteView message) {
  // libsodium writes the public key along with the expanded secret key, so it needs a buffer even
  // though only the latter is used here.
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  SecretArray<crypto_sign_SECRETKEYBYTES> expanded;
  EXPECT_EQ(crypto_sign_seed_keypair(public_key.data(), expanded.data(), seed.data()), 0);
  Signature64 signature{};
  EXPECT_EQ(crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), expanded.data()), 0);
  return hex_string(signature);
}

// On text that can't be read the expectation records the failure, and a zero-filled signature is
// returned so the caller can carry on.
Signature64 signature_bytes(const std::string& hex) {
  auto bytes = parse_hex_signature(hex);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(Signature64{});
}

// If signing fails, the default record is returned. Its version is 0, which verification refuses,
// so a test can't succeed by accident on that fallback.
SignedRules signed_full(std::uint64_t version) {
  auto record = sign_rules(rfc_seed(), version, full_rules());
  EXPECT_TRUE(record.has_value());
  return record.value_or(SignedRules{});
}

// Offsets are written as plain numbers, not taken from the header's constants, so a change to the
// layout fails here even if the constants change with it. The label fills bytes 0 to 28, the zero
// byte is 29, the version takes 30 to 37 and the JSON starts at 38.
TEST(RulesSigningMessage, LabelZeroByteBigEndianVersionThenCanonicalJson) {
  const Bytes message = rules_signing_message(1, full_rules());
  ASSERT_EQ(message.size(), 38 + kFullCanonical.size());
  EXPECT_EQ(as_text(ByteView(message).first(29)), "sorelind/coordinator/rules/v1");
  EXPECT_EQ(message[29], 0);
  const Bytes version_one = {0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_TRUE(std::equal(version_one.begin(), version_one.end(), message.begin() + 30));
  EXPECT_EQ(as_text(ByteView(message).subspan(38)), kFullCanonical);

  // Eight different bytes show the place of each one, whereas version 1 only shows where the
  // lowest byte goes.
  const Bytes wide = rules_signing_message(0x0102030405060708ull, full_rules());
  const Bytes wide_version = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(std::equal(wide_version.begin(), wide_version.end(), wide.begin() + 30));
}

// The two kinds of absent optional must also differ inside the signed bytes, since a verifier
// rebuilds them from the values alone.
TEST(RulesSigningMessage, AbsentCloudAmountIsInTheMessageAsNullAbsentGraceDaysIsNot) {
  Rules rules = full_rules();
  rules.cloud_budget_euro_cents.reset();
  rules.grace_days.reset();
  const Bytes message = rules_signing_message(3, rules);
  const std::string_view json = as_text(ByteView(message).subspan(38));
  EXPECT_NE(json.find("\"cloud_budget_euro_cents\":null,"), std::string_view::npos);
  EXPECT_EQ(json.find("grace_days"), std::string_view::npos);

  // Confirms that signer and verifier agree on such a record, not just that its text looks right.
  auto record = sign_rules(rfc_seed(), 3, rules);
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(verify_signed_rules(rfc_public_key(), 1, *record));
}

// Ed25519 uses no random input when signing, so equal seed and message must give equal bytes. That
// allows an exact comparison of two runs, and of sign_rules with a direct libsodium call.
TEST(SignRules, SeedIsTheRfc8032SecretKeyAndSignaturesAreDeterministicLowerCase) {
  const SignedRules record = signed_full(5);
  EXPECT_EQ(record.version, 5u);
  EXPECT_EQ(record.rules, full_rules());
  EXPECT_TRUE(is_canonical_hex(record.signature, 128));
  EXPECT_EQ(signed_full(5).signature, record.signature);
  // The published public key of this seed verifies what was signed.
  EXPECT_TRUE(verify_signed_rules(rfc_public_key(), 5, record));
  const Bytes message = rules_signing_message(5, full_rules());
  // Ties the output to rules_signing_message: a signature over any other bytes would differ.
  EXPECT_EQ(record.signature, raw_signature_hex(rfc_seed(), message));
}

// Shows each refusal alone: version 0 with valid rules, then a valid version with peer_network
// switched on. The minimal record proves that absent optionals don't stand in the way.
TEST(SignRules, GivesNothingForVersionZeroOrRulesOutOfBounds) {
  EXPECT_FALSE(sign_rules(rfc_seed(), 0, full_rules()).has_value());
  Rules rules = full_rules();
  rules.peer_network = true;
  EXPECT_FALSE(sign_rules(rfc_seed(), 1, rules).has_value());
  EXPECT_TRUE(sign_rules(rfc_seed(), 1, minimal_rules()).has_value());
}

// The retained version is a lower limit, not an exact match. A record of version 9 passes for 0 to
// 9 and fails from 10 on.
TEST(VerifySignedRules, AcceptsEveryRetainedVersionUpToTheSignedOne) {
  const SignedRules record = signed_full(9);
  for (std::uint64_t retained = 0; retained <= 9; ++retained)
    EXPECT_TRUE(verify_signed_rules(rfc_public_key(), retained, record)) << retained;
  EXPECT_FALSE(verify_signed_rules(rfc_public_key(), 10, record));
  EXPECT_FALSE(verify_signed_rules(rfc_public_key(), ~0ull, record));
}

// The same rule seen from the other side: the retained version stays at 7 while the record moves
// from 7 to 8, back to 6 and up to the largest 64-bit value.
TEST(VerifySignedRules, VersionMustNotGoBack) {
  const PublicKey32 key = rfc_public_key();
  EXPECT_TRUE(verify_signed_rules(key, 7, signed_full(7)));
  EXPECT_TRUE(verify_signed_rules(key, 7, signed_full(8)));
  EXPECT_FALSE(verify_signed_rules(key, 7, signed_full(6)));
  EXPECT_TRUE(verify_signed_rules(key, 7, signed_full(~0ull)));
}

TEST(VerifySignedRules, VersionZeroIsRefusedEvenWhenItsSignatureIsValid) {
  // Signed directly, because sign_rules returns nothing for version 0. The signature matches the
  // message, so the version is the only ground for refusal.
  const SignedRules record{
      .version = 0,
      .rules = full_rules(),
      .signature = raw_signature_hex(rfc_seed(), rules_signing_message(0, full_rules())),
  };
  // With 0 retained, the record isn't older than what is held, so only the separate test for zero
  // can refuse it.
  EXPECT_FALSE(verify_signed_rules(rfc_public_key(), 0, record));
  EXPECT_FALSE(verify_signed_rules(rfc_public_key(), 1, record));
}

// A valid signature doesn't excuse bad values: the bounds are checked on the receiving side as
// well.
TEST(VerifySignedRules, CorrectlySignedRulesOutOfBoundsAreRefused) {
  Rules rules = full_rules();
  rules.peer_network = true;
  const SignedRules record{
      .version = 4,
      .rules = rules,
      .signature = raw_signature_hex(rfc_seed(), rules_signing_message(4, rules)),
  };
  EXPECT_FALSE(verify_signed_rules(rfc_public_key(), 1, record));
}

// Each change leaves the record within bounds and at an acceptable version, so the signature
// itself has to catch it.
TEST(VerifySignedRules, AnyChangeAfterSigningIsRefused) {
  const PublicKey32 key = rfc_public_key();
  const SignedRules original = signed_full(12);
  // Without this check, the refusals below could come from a record that never verified at all.
  ASSERT_TRUE(verify_signed_rules(key, 1, original));

  SignedRules changed_rule = original;
  // 30 becomes 31, still far below the limit of 365.
  changed_rule.rules.trash_days += 1;
  EXPECT_FALSE(verify_signed_rules(key, 1, changed_rule));

  SignedRules dropped_optional = original;
  dropped_optional.rules.mass_delete_count.reset();
  EXPECT_FALSE(verify_signed_rules(key, 1, dropped_optional));

  SignedRules changed_version = original;
  // 13 is above the retained version 1, so it passes the version check and fails only because the
  // version is part of the signed message.
  changed_version.version += 1;
  EXPECT_FALSE(verify_signed_rules(key, 1, changed_version));

  const Signature64 bytes = signature_bytes(original.signature);
  // Flips the lowest bit of each of the 64 bytes in turn. Bytes 0 to 31 hold R and 32 to 63 hold
  // s, so both halves are covered.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    Signature64 flipped = bytes;
    flipped[i] ^= 0x01;
    SignedRules tampered = original;
    tampered.signature = hex_string(flipped);
    EXPECT_FALSE(verify_signed_rules(key, 1, tampered)) << "byte " << i;
  }

  // The record is untouched here; only the key differs.
  EXPECT_FALSE(verify_signed_rules(key_pair_from(7).public_key, 1, original));
}

TEST(VerifySignedRules, SignatureHexOfEitherCaseOnlyAndExactly128Characters) {
  const PublicKey32 key = rfc_public_key();
  const SignedRules original = signed_full(2);
  // Swaps in another signature text and keeps the version and rules, so the result depends on the
  // text alone.
  auto variant = [&](std::string signature) {
    SignedRules record = original;
    record.signature = std::move(signature);
    return verify_signed_rules(key, 1, record);
  };
  std::string upper = original.signature;
  // The lambda takes unsigned char because std::toupper is undefined for negative values other
  // than EOF.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // Makes sure the signature contains a letter; with digits only, the upper-case check would prove
  // nothing.
  ASSERT_NE(upper, original.signature);
  EXPECT_TRUE(variant(upper));
  std::string mixed = original.signature;
  // Raises the first digit of each pair only, so both cases can meet within one byte.
  for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
  EXPECT_TRUE(variant(mixed));

  // One character short, then one byte and one digit too long, then empty. The length must be
  // exact, so extra digits aren't ignored.
  EXPECT_FALSE(variant(original.signature.substr(0, 127)));
  EXPECT_FALSE(variant(original.signature + "00"));
  EXPECT_FALSE(variant(original.signature + "0"));
  EXPECT_FALSE(variant(""));
  // 'g' and 'G' come right after the last valid letters. The zero character checks that the text
  // isn't cut short as a C string would be.
  for (char bad : {'g', 'G', ' ', '+', '-', 'x', '\0'}) {
    std::string text = original.signature;
    // Index 40 is the first digit of byte 20. The length stays 128, so only the digit check can
    // refuse the text.
    text[40] = bad;
    // Printed as a number, since a space or a zero character would be invisible in the output.
    EXPECT_FALSE(variant(text)) << static_cast<int>(bad);
  }
}

// Verification rebuilds the message from the values it read, so a reply may be laid out freely.
// The access value even uses the one-member object form, and the signature made over the canonical
// text still holds.
TEST(VerifySignedRules, ReplyTextLayoutDoesNotMatterOnlyTheValues) {
  const SignedRules signed_record = signed_full(3);
  // Spaces, another key order, the rules before the version, and grace_days
  // left as given.
  const std::string reply =
      "{ \"signature\" : \"" + signed_record.signature +
      "\",\n \"rules\": {\"peer_network\":false, \"cloud_stop_percent\":100, \"approval\":\"qr_only\","
      " \"quota_bytes\":200000000000, \"grace_days\":30, \"cloud_auto\":true, \"online_seconds\":180,"
      " \"heartbeat_seconds\":60, \"access\":{\"always_via_anchor\":null}, \"reserve_mode\":\"as_used\","
      " \"reserve_extra_percent\":10, \"anchor_min_free_bytes\":50000000000, \"always_quota_bytes\":20000000000,"
      " \"invitation_expires\":false, \"invitation_single_use\":true, \"invite_only\":true, \"trash_days\":30,"
      " \"member_limit\":12, \"mass_delete_seconds\":600, \"mass_delete_count\":100,"
      " \"additional_on_demand\":true, \"primary_full_copy\":true, \"cloud_price_micro_euro_per_gb\":2500,"
      " \"cloud_budget_euro_cents\":5000, \"cloud_member_threshold\":5, \"cloud_warn_percent\":80 },\n"
      " \"version\" : 3 }";
  auto record = parse_signed_rules(reply);
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(verify_signed_rules(rfc_public_key(), 3, *record));

  // A null grace_days verifies against a signature over the canonical form
  // without it.
  Rules no_grace = full_rules();
  // The signature covers a record without grace_days, so its signed bytes have no such key.
  no_grace.grace_days.reset();
  auto signed_no_grace = sign_rules(rfc_seed(), 3, no_grace);
  ASSERT_TRUE(signed_no_grace.has_value());
  std::string null_grace = signed_rules_json(*signed_no_grace);
  // Replacing zero characters inserts the null member in front of reserve_extra_percent. Reading
  // turns it back into an absent value, and the rebuilt message again leaves it out.
  null_grace.replace(null_grace.find("\"reserve_extra_percent\""), 0, "\"grace_days\" : null , ");
  auto read_null_grace = parse_signed_rules(null_grace);
  ASSERT_TRUE(read_null_grace.has_value());
  EXPECT_TRUE(verify_signed_rules(rfc_public_key(), 1, *read_null_grace));
}

// The counterpart of the test above: the reader is free about layout, but the signer is not. Only
// a signature over the canonical bytes counts.
TEST(VerifySignedRules, SignatureOverAnyOtherTextOfTheSameValuesFails) {
  const std::string_view head = "{\"quota_bytes\":200000000000";
  ASSERT_TRUE(kFullCanonical.starts_with(head));
  // Adds two spaces near the start and keeps the rest, the smallest kind of change that gives
  // other bytes for the same values.
  const std::string spaced = "{ \"quota_bytes\": 200000000000" + kFullCanonical.substr(head.size());
  ASSERT_NE(spaced, kFullCanonical);
  auto same_values = parse_rules(spaced);
  ASSERT_TRUE(same_values.has_value());
  ASSERT_EQ(*same_values, full_rules());

  // Built by hand with the correct label, zero byte and version, so the spaced JSON is the only
  // difference from the real message.
  Bytes message;
  append_text(message, kRulesSigningLabel);
  message.push_back(0);
  append_u64be(message, 3);
  append_text(message, spaced);
  const SignedRules record{.version = 3, .rules = *same_values, .signature = raw_signature_hex(rfc_seed(), message)};
  EXPECT_FALSE(verify_signed_rules(rfc_public_key(), 1, record));

  // Now the JSON is canonical and only the byte order of the version is wrong: 3 is written as 03
  // 00 00 and so on, not with the 3 in the last byte.
  Bytes little_endian;
  append_text(little_endian, kRulesSigningLabel);
  little_endian.push_back(0);
  append_u64le(little_endian, 3);
  append_text(little_endian, kFullCanonical);
  const SignedRules wrong_order{
      .version = 3, .rules = full_rules(), .signature = raw_signature_hex(rfc_seed(), little_endian)};
  EXPECT_FALSE(verify_signed_rules(rfc_public_key(), 1, wrong_order));
}

// ---- Strict Ed25519: each forged signature below satisfies the plain
// verification equation s·B = R + k·A, yet must be refused. ----

// The group order L, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// libsodium's reduction takes 64 bytes. Zeros in the upper, more significant half leave the
// little-endian value unchanged, so the result is the input modulo L.
std::array<std::uint8_t, 32> reduce_scalar(const std::uint8_t* scalar32) {
  std::array<std::uint8_t, 64> wide{};
  std::copy(scalar32, scalar32 + 32, wide.begin());
  std::array<std::uint8_t, 32> out{};
  crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
  return out;
}

// k = SHA-512(R ‖ A ‖ M) mod L.
std::array<std::uint8_t, 32> challenge(const std::uint8_t* r, const PublicKey32& a, ByteView message) {
  // Hashing in steps gives the same digest as hashing R, A and M joined together, without building
  // that buffer.
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, r, 32);
  crypto_hash_sha512_update(&state, a.data(), a.size());
  crypto_hash_sha512_update(&state, message.data(), message.size());
  std::array<std::uint8_t, 64> digest{};
  crypto_hash_sha512_final(&state, digest.data());
  std::array<std::uint8_t, 32> k{};
  crypto_core_ed25519_scalar_reduce(k.data(), digest.data());
  return k;
}

TEST(VerifySignedRulesStrict, ScalarNotBelowTheGroupOrderIsRefused) {
  const SignedRules original = signed_full(6);
  Signature64 bytes = signature_bytes(original.signature);
  // s + L: the same residue, so the plain equation still holds.
  unsigned carry = 0;
  // Adds byte by byte from the least significant end. For example 0xff + 0xed = 0x1ec stores 0xec
  // and carries 1.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = bytes[32 + i] + kGroupOrder[i] + carry;
    bytes[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // s is below L, and L is a little over 2^252, so the sum stays under 2^254 and fits in 32 bytes.
  ASSERT_EQ(carry, 0u);
  const Signature64 original_bytes = signature_bytes(original.signature);
  // Proves that the forged scalar is the original one modulo L, so the refusal is due to its size
  // and not to an error in the addition.
  const auto reduced = reduce_scalar(bytes.data() + 32);
  ASSERT_TRUE(std::equal(reduced.begin(), reduced.end(), original_bytes.begin() + 32));

  SignedRules record = original;
  record.signature = hex_string(bytes);
  EXPECT_FALSE(verify_signed_rules(rfc_public_key(), 1, record));
}

TEST(VerifySignedRulesStrict, SmallOrderPublicKeyIsRefused) {
  // A = the neutral element (order 1), R = B, s = 1: s·B = R + k·A for every
  // message.
  PublicKey32 neutral{};
  // The neutral point has y = 1, which is encoded as a first byte of 1 followed by zeros.
  neutral[0] = 1;
  std::array<std::uint8_t, 32> one{};
  one[0] = 1;
  std::array<std::uint8_t, 32> base{};
  // Multiplying by 1 yields the encoded base point. The variant without clamping is needed, since
  // clamping would change the scalar.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(base.data(), one.data()), 0);

  Signature64 bytes{};
  // A signature is R followed by s, 32 bytes each.
  std::copy(base.begin(), base.end(), bytes.begin());
  std::copy(one.begin(), one.end(), bytes.begin() + 32);
  const SignedRules record{.version = 2, .rules = full_rules(), .signature = hex_string(bytes)};
  EXPECT_FALSE(verify_signed_rules(neutral, 1, record));
}

TEST(VerifySignedRulesStrict, SmallOrderCommitmentIsRefused) {
  // R = the neutral element and s = k·a, so s·B = k·A = R + k·A.
  const PublicKey32 key = rfc_public_key();
  const SecretKey32 seed = rfc_seed();
  // Repeats Ed25519's own derivation of the secret scalar a: hash the seed with SHA-512 and take
  // the first 32 bytes.
  std::array<std::uint8_t, 64> expanded{};
  crypto_hash_sha512(expanded.data(), seed.data(), seed.size());
  // Clears the three lowest bits; the next two lines clear the top bit and set the one below it.
  expanded[0] &= 248;
  expanded[31] &= 127;
  expanded[31] |= 64;
  // The clamped scalar is larger than L. Reducing it is harmless because B has order L, so a * B
  // stays the same point.
  const auto secret_scalar = reduce_scalar(expanded.data());
  sodium_memzero(expanded.data(), expanded.size());

  std::array<std::uint8_t, 32> neutral{};
  neutral[0] = 1;
  const Bytes message = rules_signing_message(2, full_rules());
  // The hash includes R, so k must be computed with the neutral element already in that place.
  const auto k = challenge(neutral.data(), key, message);
  std::array<std::uint8_t, 32> s{};
  // The product is reduced modulo L, which keeps s in range and leaves R as the only irregular
  // part.
  crypto_core_ed25519_scalar_mul(s.data(), k.data(), secret_scalar.data());

  std::array<std::uint8_t, 32> s_b{};
  std::array<std::uint8_t, 32> k_a{};
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(s_b.data(), s.data()), 0);
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(k_a.data(), k.data(), key.data()), 0);
  // Checks the equation itself before the refusal is tested, so a mistake in the forging can't
  // make the test pass.
  ASSERT_EQ(s_b, k_a);

  Signature64 bytes{};
  std::copy(neutral.begin(), neutral.end(), bytes.begin());
  std::copy(s.begin(), s.end(), bytes.begin() + 32);
  const SignedRules record{.version = 2, .rules = full_rules(), .signature = hex_string(bytes)};
  EXPECT_FALSE(verify_signed_rules(key, 1, record));
}

// ---- JSON forms of the envelope ----

TEST(SignedRulesJson, WritesCompactInFieldOrderAndReadsBack) {
  const SignedRules record = signed_full(42);
  const std::string text = signed_rules_json(record);
  // The full text is compared, which fixes the field order, the lack of spaces and the version
  // written as a plain number.
  EXPECT_EQ(text, "{\"version\":42,\"rules\":" + kFullCanonical + ",\"signature\":\"" + record.signature + "\"}");
  auto read = parse_signed_rules(text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->version, 42u);
  EXPECT_EQ(read->rules, record.rules);
  EXPECT_EQ(read->signature, record.signature);
}

// The envelope treats the signature as an ordinary string, so content that could never verify must
// still survive writing and reading.
TEST(SignedRulesJson, SignatureIsWrittenAsHeldWithStringEscapes) {
  SignedRules record = signed_full(1);
  record.signature = std::string("A\"\\/\x7f\b\t\n\f\r\x01", 11);
  const std::string text = signed_rules_json(record);
  EXPECT_TRUE(text.ends_with(",\"signature\":\"A\\\"\\\\/\x7f\\b\\t\\n\\f\\r\\u0001\"}")) << text;
  auto read = parse_signed_rules(text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->signature, record.signature);
}

// The order is version, rules, signature. Two or four values are refused, even when the fourth is
// null.
TEST(SignedRulesJson, ArrayFormOfThreeValues) {
  const SignedRules record = signed_full(8);
  auto read = parse_signed_rules("[8," + kFullCanonical + ",\"" + record.signature + "\"]");
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(verify_signed_rules(rfc_public_key(), 8, *read));
  EXPECT_FALSE(parse_signed_rules("[8," + kFullCanonical + "]").has_value());
  EXPECT_FALSE(parse_signed_rules("[8," + kFullCanonical + ",\"" + record.signature + "\",null]").has_value());
}

TEST(SignedRulesJson, RefusesFormFaults) {
  // Well-formed hex that belongs to no real signature, which is enough here because reading never
  // verifies.
  const std::string sig = "\"signature\":\"" + std::string(128, 'a') + "\"";
  const std::string rules = "\"rules\":" + kFullCanonical;
  struct Case {
    const char* what;
    std::string text;
    // Whether the text reads at all; it says nothing about verification.
    bool reads;
  };
  // The rows that read mark how far the reader goes: any key order, any version that fits 64 bits
  // and any string as the signature. 18446744073709551615 is the largest such version, and one
  // more is refused. For the 27th key, substr drops the closing brace of the rules so that a
  // member can be added before closing them again.
  const Case cases[] = {
      {"any order", "{" + sig + "," + rules + ",\"version\":5}", true},
      {"version 0 reads (verification refuses it)", "{\"version\":0," + rules + "," + sig + "}", true},
      {"largest version", "{\"version\":18446744073709551615," + rules + "," + sig + "}", true},
      {"signature any string", "{\"version\":5," + rules + ",\"signature\":\"not hex\"}", true},
      {"extra key", "{\"version\":5," + rules + "," + sig + ",\"key_id\":1}", false},
      {"version twice", "{\"version\":5,\"version\":5," + rules + "," + sig + "}", false},
      {"missing signature", "{\"version\":5," + rules + "}", false},
      {"missing version", "{" + rules + "," + sig + "}", false},
      {"version past 64 bits", "{\"version\":18446744073709551616," + rules + "," + sig + "}", false},
      {"negative version", "{\"version\":-1," + rules + "," + sig + "}", false},
      {"version 5.0", "{\"version\":5.0," + rules + "," + sig + "}", false},
      {"version as string", "{\"version\":\"5\"," + rules + "," + sig + "}", false},
      {"signature as bytes", "{\"version\":5," + rules + ",\"signature\":[1,2]}", false},
      {"signature null", "{\"version\":5," + rules + ",\"signature\":null}", false},
      {"rules null", "{\"version\":5,\"rules\":null," + sig + "}", false},
      {"rules with a 27th key",
       "{\"version\":5,\"rules\":" + kFullCanonical.substr(0, kFullCanonical.size() - 1) + ",\"extra\":1}," + sig + "}",
       false},
  };
  for (const Case& each : cases) EXPECT_EQ(parse_signed_rules(each.text).has_value(), each.reads) << each.what;
}

}  // namespace
}  // namespace sc
