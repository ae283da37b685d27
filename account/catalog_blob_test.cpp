/*
 * Checks the entry list on its own, then whole blobs opened against an account head. The blobs are
 * sealed here by calling libsodium directly, which makes them an independent statement of the
 * format. account_publishing and make_blob must agree on the account id and on which key belongs
 * to which number, or the valid blobs would not open.
 */
#include "account/catalog_blob.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/hkdf.h"
#include "core/sha256.h"

namespace sc {
namespace {

// Consecutive byte values: starting at 1 gives 1 to 32 and starting at 100 gives 100 to 131, so
// the two account keys share no byte.
std::array<std::uint8_t, 32> key_bytes(std::uint8_t first) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

// The context id is the same for every n, so the object id alone makes a pair unique; entry(1) and
// entry(1, 3) repeat a pair despite their different key numbers.
CatalogEntry entry(std::uint8_t n, std::uint64_t key_number = 1) {
  CatalogEntry e;
  e.context_id.fill(0xC0);
  e.object_id.fill(n);
  e.value = 1000u + n;
  e.key_number = key_number;
  e.first_value.fill(static_cast<std::uint8_t>(n + 1));
  e.second_value.fill(static_cast<std::uint8_t>(n + 2));
  return e;
}

// An account head with two keys whose catalog_hash names `blob`.
OpenedAccount account_publishing(ByteView blob) {
  // Key number 1 is the key starting at 1 and number 2 the one starting at 100, which is the
  // default key of make_blob.
  OpenedAccount account;
  account.head.account_id.fill(0xAA);
  account.head.key_count = 2;
  account.head.catalog_hash = sha256(blob);
  account.keys.append(key_bytes(1));
  account.keys.append(key_bytes(100));
  return account;
}

// Nothing in the system writes a catalogue blob; this builds one from the
// format with libsodium directly.
Bytes make_blob(ByteView plaintext, std::uint64_t key_number, std::uint8_t key_first = 100) {
  // Must equal the account id of the head, since it goes into both the header and the key
  // derivation.
  Id16 account_id;
  account_id.fill(0xAA);
  Bytes blob = {'S', 'C', 'C', 'A', 'T', 2, 0, 0};
  append_bytes(blob, account_id);
  append_u64le(blob, key_number);
  // The nonce fills offsets 32 to 55 and completes the 56-byte header, which is then passed as
  // associated data.
  for (std::uint8_t i = 0; i < 24; ++i) blob.push_back(i);
  const auto account_key = key_bytes(key_first);
  const SecretKey32 key = hkdf_sha256_key(account_id, account_key, as_bytes("sorelind/catalog/v2"));
  // The 16 extra bytes hold the tag, which follows the ciphertext.
  Bytes sealed(plaintext.size() + 16);
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &n, plaintext.data(), plaintext.size(), blob.data(), 56,
                                             nullptr, blob.data() + 32, key.data());
  append_bytes(blob, sealed);
  return blob;
}

TEST(CatalogEntries, RoundTrip) {
  const std::vector<CatalogEntry> entries = {entry(1), entry(2, 4096), entry(3, 7)};
  const Bytes plaintext = encode_catalog_entries(entries);
  EXPECT_EQ(plaintext.size(), 4u + 3 * 112);
  const auto decoded = decode_catalog_entries(plaintext);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, entries);
  EXPECT_TRUE(decode_catalog_entries(encode_catalog_entries({})).value().empty());
}

TEST(CatalogEntries, MalformedAndOverLimitPlaintexts) {
  std::vector<CatalogEntry> full;
  for (std::uint32_t i = 0; i < kCatalogMaxEntries; ++i) {
    CatalogEntry e = entry(0);
    // Spreads the index over two bytes so that all 4,096 pairs differ: 4,095 gives FF 0F.
    e.object_id[0] = static_cast<std::uint8_t>(i);
    e.object_id[1] = static_cast<std::uint8_t>(i >> 8);
    full.push_back(e);
  }
  ASSERT_EQ(decode_catalog_entries(encode_catalog_entries(full)).value().size(), 4096u);

  Bytes announces_4097 = encode_catalog_entries(full);
  // The body still holds 4,096 entries, so the expected Limit also shows that the count is judged
  // before the length.
  announces_4097[0] = 0x01;
  announces_4097[1] = 0x10;  // 4,097
  Bytes one_short = encode_catalog_entries(std::vector{entry(1)});
  one_short.pop_back();
  Bytes one_over = encode_catalog_entries(std::vector{entry(1)});
  one_over.push_back(0);
  struct Case {
    const char* name;
    Bytes plaintext;
    AccountError error;
  };
  const Case cases[] = {
      {"three bytes", Bytes{0, 0, 0}, AccountError::Malformed},
      {"announces 4,097 entries", announces_4097, AccountError::Limit},
      {"one byte short", one_short, AccountError::Malformed},
      {"one byte over", one_over, AccountError::Malformed},
      {"key number 0", encode_catalog_entries(std::vector{entry(1, 0)}), AccountError::Malformed},
      {"key number 4,097", encode_catalog_entries(std::vector{entry(1, 4097)}), AccountError::Malformed},
      {"repeated pair", encode_catalog_entries(std::vector{entry(1), entry(2), entry(1, 3)}), AccountError::Malformed},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_catalog_entries(c.plaintext);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error(), c.error) << c.name;
  }
}

TEST(CatalogBlob, OpensTheBlobTheHeadPublishes) {
  const std::vector<CatalogEntry> entries = {entry(1), entry(2)};
  const Bytes blob = make_blob(encode_catalog_entries(entries), 2);
  const auto opened = open_catalog(account_publishing(blob), blob);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, entries);
  // The smallest blob: an empty list (4 bytes) sealed.
  const Bytes smallest = make_blob(encode_catalog_entries({}), 2);
  // 56 header bytes, 4 of count and 16 of tag. A 72-byte blob passes the size check but has no
  // room for the count.
  EXPECT_EQ(smallest.size(), 76u);
  EXPECT_TRUE(open_catalog(account_publishing(smallest), smallest).has_value());
}

TEST(CatalogBlob, RefusesBlobsTheHeadDoesNotVouchFor) {
  const Bytes plaintext = encode_catalog_entries(std::vector{entry(1)});
  const Bytes good = make_blob(plaintext, 2);
  // Correctly sealed for this account and key, so the digest is the one thing that can refuse it.
  const Bytes other = make_blob(encode_catalog_entries(std::vector{entry(9)}), 2);
  // Flips one bit of the good blob. The head is then made to publish the changed bytes, so the
  // digest matches and a later check has to refuse them.
  auto changed = [&](std::size_t at) {
    Bytes b = good;
    b[at] ^= 1;
    return b;
  };
  Bytes announces_4097 = Bytes{0x01, 0x10, 0, 0};
  struct Case {
    const char* name;
    Bytes blob;
    bool head_publishes_it;  // false: the head names `good` instead
    AccountError error;
  };
  // The changed offsets fall in the magic (3), the account id (10), the nonce (40) and the tag
  // (last byte). The blob under the other key names key 1 but is sealed with key 2, so its number
  // is in range and decryption fails.
  const Case cases[] = {
      {"digest differs from the head's, though it decrypts", other, false, AccountError::Crypto},
      {"71 bytes", Bytes(71, 0), true, AccountError::Crypto},
      {"over 2 MiB", Bytes(kCatalogBlobMaxBytes + 1, 0), true, AccountError::Crypto},
      {"magic", changed(3), true, AccountError::Crypto},
      {"account id", changed(10), true, AccountError::Crypto},
      {"key number 0", make_blob(plaintext, 0), true, AccountError::Malformed},
      {"key number 3 of 2", make_blob(plaintext, 3), true, AccountError::Malformed},
      {"sealed under the other key", make_blob(plaintext, 1), true, AccountError::Crypto},
      {"nonce", changed(40), true, AccountError::Crypto},
      {"tag", changed(good.size() - 1), true, AccountError::Crypto},
      {"announces 4,097 entries", make_blob(announces_4097, 2), true, AccountError::Limit},
  };
  for (const auto& c : cases) {
    const auto opened = open_catalog(account_publishing(c.head_publishes_it ? c.blob : good), c.blob);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace sc
