// Published vectors for the signing and key-agreement wrappers.
#include <gtest/gtest.h>

#include <string_view>

#include "account/ed25519.h"
#include "account/x25519.h"
#include "core/hex.h"

namespace sc {
namespace {

// Two digits make one byte, so the empty message of the first vector becomes zero bytes. A parse
// failure is recorded, and the empty fallback lets the test run on.
Bytes from_hex(std::string_view text) {
  auto bytes = parse_hex(text, text.size() / 2);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(Bytes{});
}

// N counts bytes, not digits: 64 hex digits go with array_from_hex<32>. After a recorded parse
// failure the result is N zero bytes.
template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view text) {
  auto bytes = parse_hex_fixed<N>(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(std::array<std::uint8_t, N>{});
}

SecretKey32 secret_from_hex(std::string_view text) {
  const auto bytes = array_from_hex<32>(text);
  return SecretKey32(std::span<const std::uint8_t, 32>(bytes));
}

// One signing case as hex text. The table below fills the fields by position, so their order here
// must match it.
struct Ed25519Vector {
  std::string_view seed, public_key, message, signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
constexpr Ed25519Vector kEd25519Vectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// Ed25519 signing is deterministic: one seed and message give the same 64 bytes each time, so the
// signature can be compared directly with the published one. The messages are 0, 1 and 2 bytes
// long.
TEST(Ed25519, PublishedVectorsSignAndVerify) {
  for (const auto& v : kEd25519Vectors) {
    const SecretKey32 seed = secret_from_hex(v.seed);
    const PublicKey32 public_key = array_from_hex<32>(v.public_key);
    const Signature64 expected = array_from_hex<64>(v.signature);
    const Bytes message = from_hex(v.message);
    EXPECT_EQ(ed25519_public_key(seed), public_key);
    EXPECT_EQ(ed25519_sign(seed, message), expected);
    EXPECT_TRUE(ed25519_verify(public_key, message, expected));
  }
}

TEST(Ed25519, RefusesAlteredMessageSignatureOrKey) {
  // The third vector's message is two bytes, af82, so index 1 exists below; the first vector's
  // empty message would leave nothing to alter.
  const auto& v = kEd25519Vectors[2];
  const PublicKey32 public_key = array_from_hex<32>(v.public_key);
  const Signature64 signature = array_from_hex<64>(v.signature);
  Bytes message = from_hex(v.message);

  Bytes other_message = message;
  other_message[1] ^= 0x01;
  EXPECT_FALSE(ed25519_verify(public_key, other_message, signature));
  Signature64 other_signature = signature;
  // Byte 10 lies in R, the first 32 bytes of a signature; s fills the other 32 and is altered in
  // the next test.
  other_signature[10] ^= 0x01;
  EXPECT_FALSE(ed25519_verify(public_key, message, other_signature));
  // A well-formed key that belongs to another seed must fail too, not just a damaged one.
  EXPECT_FALSE(ed25519_verify(array_from_hex<32>(kEd25519Vectors[0].public_key), message, signature));
}

TEST(Ed25519, RefusesNonCanonicalScalarAndSmallOrderKey) {
  const auto& v = kEd25519Vectors[0];
  const PublicKey32 public_key = array_from_hex<32>(v.public_key);
  Signature64 signature = array_from_hex<64>(v.signature);
  // s + L, the same signature with a scalar at or above the group order.
  const std::array<std::uint8_t, 32> order = array_from_hex<32>(
      "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // Adds the order to s as 256-bit little-endian numbers: each step keeps the low 8 bits and
  // carries the rest. The first byte is 5f + ed = 14c, which stores 4c and carries 1; the next is
  // b8 + d3 + 1 = 18c. The top byte is 0b + 10 = 1b, so no carry is lost at the end.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + order[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // Adding the order does not change s times the base point, so the signature equation still holds
  // and only a range check on s can refuse it. Without that check one message would have a second
  // accepted signature.
  EXPECT_FALSE(ed25519_verify(public_key, {}, signature));

  // The identity point as public key, with any signature.
  PublicKey32 identity{};
  // A point is encoded by its y coordinate, little-endian, so y = 1 is a one followed by zeros.
  identity[0] = 1;
  EXPECT_FALSE(ed25519_verify(identity, {}, array_from_hex<64>(v.signature)));
}

TEST(X25519, PublishedScalarMultiplication) {
  // RFC 7748, section 5.2, first vector.
  const SecretKey32 scalar = secret_from_hex("a54f4c828768a77796d343651b334a1868cc800ff7302462a754596d7106aaec");
  const PublicKey32 u = array_from_hex<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  // X25519 adjusts the scalar before multiplying: the low three bits of the first byte are
  // cleared, a5 to a0, and the last byte c4 becomes 44. The vector therefore covers that step as
  // well.
  const auto out = x25519_shared_secret(scalar, u);
  ASSERT_TRUE(out.has_value());
  // The wrapper hands back the raw X25519 output, not a hash of it, so the published value can be
  // compared as it stands.
  EXPECT_EQ(hex_string(out->view()), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

TEST(X25519, PublishedDiffieHellman) {
  // RFC 7748, section 6.1.
  const SecretKey32 alice = secret_from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const SecretKey32 bob = secret_from_hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
  const PublicKey32 alice_public = x25519_public_key(alice);
  const PublicKey32 bob_public = x25519_public_key(bob);
  EXPECT_EQ(hex_string(alice_public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_string(bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own secret with the other's public key and must reach the same 32
  // bytes; sealing and opening a box depend on this.
  const auto ab = x25519_shared_secret(alice, bob_public);
  const auto ba = x25519_shared_secret(bob, alice_public);
  // ASSERT_TRUE leaves the test on failure, so the dereferences below run only when both
  // agreements hold a value.
  ASSERT_TRUE(ab.has_value() && ba.has_value());
  EXPECT_EQ(hex_string(ab->view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(hex_string(ba->view()), hex_string(ab->view()));
}

TEST(X25519, LowOrderPeerKeysAreNotContributory) {
  // Points of small order and their non-canonical encodings: every agreement
  // with them yields all zeros.
  constexpr std::string_view kLowOrder[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  // One ordinary secret is enough: the adjusted scalar is a multiple of 8, which takes points of
  // these small orders to the neutral element whichever secret is used.
  const SecretKey32 own = secret_from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  for (const std::string_view point : kLowOrder) {
    // An all-zero result would be the same for anyone's secret, so the wrapper must report Crypto
    // and not pass it on as a shared key.
    const auto shared = x25519_shared_secret(own, array_from_hex<32>(point));
    ASSERT_FALSE(shared.has_value()) << point;
    EXPECT_EQ(shared.error(), AccountError::Crypto) << point;
  }
}

}  // namespace
}  // namespace sc
