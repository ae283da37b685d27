/*
 * Tests sealing, opening, presealing and resealing of containers over memory streams, temporary
 * files and streams that fail on purpose, against exact sizes, exact errors and a second decoder
 * built from library primitives. Fixture supplies one writer's keys and context; tests seal with
 * it, then change stored bytes, expectations or stream behaviour and open again. The byte count in
 * RecordingOutput shows when a refusal came: zero means before decryption, whole chunks mean
 * during the second pass. A changed body gets past the signature check only after resign; two
 * seals can be compared only when both draw the same scripted randomness. Many cases run with zero
 * and three helpers, so the serial and threaded paths must agree.
 */
#include "core/object_container.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <cstdio>
#include <numeric>

#include "core/object_fd_stream.h"
#include "core/sha256.h"

namespace sc {
namespace {

// Typed as 64 bits because the size lists below mix it with std::uint64_t values, and a braced
// list in a range-for compiles only when its elements share one type.
constexpr std::uint64_t kChunk = kObjectChunkBytes;
// The largest size a seal accepts, passed as the opener's maximum when a test must not fail with
// Limit.
constexpr std::uint64_t kAnyMax = kObjectMaxPlaintextBytes;

// Gives the run first, first + 1, ... so different starting values give different keys. The cast
// wraps past 255: from 240, index 15 holds 255 and index 16 holds 0.
SecretKey32 key_of(std::uint8_t first) {
  SecretKey32 key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

// libsodium derives both halves of the pair from the 32-byte seed and insists on writing the
// expanded secret key too, so that half goes to a local array and is wiped before returning.
PublicKey32 public_of(const SecretKey32& seed) {
  PublicKey32 pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  sodium_memzero(sk.data(), sk.size());
  return pk;
}

Id16 id_of(std::uint8_t fill) {
  Id16 id;
  id.fill(fill);
  return id;
}

// Distinct, non-repeating bytes (a keystream), quick to make under the sanitizers.
Bytes pattern(std::uint64_t size, std::uint8_t seed = 7) {
  // The seed byte fills the key and the nonce stays zero, so the result is repeatable. Calls with
  // the same seed share a prefix: pattern(5, s) equals the first five bytes of pattern(9, s).
  // Tests that need different contents of equal length must therefore pass different seeds.
  Bytes out(size);
  std::array<std::uint8_t, crypto_stream_chacha20_KEYBYTES> key{};
  key.fill(seed);
  std::array<std::uint8_t, crypto_stream_chacha20_NONCEBYTES> nonce{};
  // Skipped for size 0, where data() of an empty vector may be null.
  if (size != 0) crypto_stream_chacha20(out.data(), size, nonce.data(), key.data());
  return out;
}

// Counts what an open hands out, and can refuse bytes.
class RecordingOutput final : public ObjectOutput {
 public:
  bool write(ByteView bytes) override {
    // A block that would cross the limit is refused whole and not counted; one that ends exactly
    // on it is accepted. `received` therefore stays at the end of the last accepted block, which
    // lets tests compare it with a multiple of the chunk size.
    if (fail_after_ && received + bytes.size() > *fail_after_) return false;
    received += bytes.size();
    data.insert(data.end(), bytes.begin(), bytes.end());
    return true;
  }
  // Empty means no limit. Set it before the first write of the run being tested.
  std::optional<std::size_t> fail_after_;
  std::size_t received = 0;
  Bytes data;
};

// The same container, without lending its bytes: the open copies them in.
class CopyingInput final : public ObjectInput {
 public:
  explicit CopyingInput(ByteView bytes) : memory_(bytes) {}
  std::uint64_t size() const override { return memory_.size(); }
  bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) override { return memory_.read_at(offset, out); }

 private:
  // Held as a member, not inherited from: anything MemoryObjectInput offers beyond size and
  // read_at stays hidden, so the opener has to go through read_at.
  MemoryObjectInput memory_;
};

// One writer with its account key, signing seed and object context. Tests copy `context` and
// change one field to get an expectation that must not match.
struct Fixture {
  SecretKey32 account_key = key_of(1);
  SecretKey32 seed = key_of(100);
  // Computed from `seed`, so it has to stay declared after it: members are initialised in
  // declaration order, and the other way round it would read an unset seed.
  PublicKey32 signer = public_of(seed);
  ObjectKeyContext context{id_of(0xA1), id_of(0xB2), 1};

  Bytes seal(ByteView plaintext, ObjectThreads threads = {}) const {
    auto sealed = seal_object_to_memory(context, account_key, seed, plaintext, system_random(), threads);
    EXPECT_TRUE(sealed.has_value());
    // A failed seal has already been recorded as a test failure above; the empty result just lets
    // the function return.
    return sealed.value_or(Bytes{});
  }
  Bytes seal_scripted(ByteView plaintext, ObjectThreads threads) const {
    ScriptedRandom random;
    // With the fallback off, a seal that drew more than the scripted bytes would fail here and not
    // quietly take system bytes, which would make two runs differ.
    random.set_fallback_to_system(false);
    // Exactly one seal's worth, in drawing order: a 32-byte content key, a 16-byte nonce prefix
    // and a 24-byte wrap nonce, 72 bytes together. Since they are fixed, two calls with the same
    // plaintext must give identical containers.
    random.push(pattern(32 + 16 + 24, 99));
    auto sealed = seal_object_to_memory(context, account_key, seed, plaintext, random, threads);
    EXPECT_TRUE(sealed.has_value());
    return sealed.value_or(Bytes{});
  }
  ObjectResult<std::size_t> open(ByteView stored, RecordingOutput& out, const ObjectKeyContext& expected,
                                 std::span<const PublicKey32> signers, std::uint64_t max = kAnyMax,
                                 ObjectThreads threads = {}, bool copying = false) const {
    // Chooses between the two ways an opener can get stored bytes: copied into its own buffers
    // here, or from the memory input below.
    if (copying) {
      CopyingInput input(stored);
      return open_object(input, expected, account_key, max, signers, out, threads);
    }
    MemoryObjectInput input(stored);
    return open_object(input, expected, account_key, max, signers, out, threads);
  }
};

// Re-signs a container after its body was changed, as a writer holding the
// device key would.
void resign(Bytes& stored, const SecretKey32& seed) {
  // Needs at least 64 stored bytes, or the subtraction below wraps. Call it after the last change
  // to the body, because the digest covers every byte before the signature, header and tags
  // included.
  Sha256 digest;
  digest.update(object_signature_label());
  digest.update(ByteView(stored).first(stored.size() - kObjectSignatureBytes));
  const Digest32 d = digest.finish();
  PublicKey32 pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  // What is signed is the 32-byte digest, not the container itself. The old signature is
  // overwritten in place, so the size stays the same; the length pointer is null because an
  // Ed25519 signature is 64 bytes long.
  crypto_sign_detached(stored.data() + stored.size() - kObjectSignatureBytes, nullptr, d.data(), d.size(),
                       sk.data());
}

TEST(ObjectHeader, DecodesOnlyTheBoundsItAllows) {
  ObjectHeader base;
  base.context_id = id_of(1);
  base.object_id = id_of(2);
  base.key_number = 1;
  base.chunk_size = kObjectChunkBytes;
  base.plaintext_size = 5;
  struct Case {
    const char* name;
    void (*change)(ObjectHeader&);
    bool decodes;
  };
  // Each bound is tried on both sides: 65,536 and 8,388,608 decode while half the first and twice
  // the second do not. The chunk size 3 x 65,536 = 196,608 lies inside that range and is still
  // refused, so a range check alone would not pass. A reserved length up to 65,536 decodes here
  // even though an open accepts only 0.
  const Case cases[] = {
      {"chunk 65,536", [](ObjectHeader& h) { h.chunk_size = 65'536; }, true},
      {"chunk 8,388,608", [](ObjectHeader& h) { h.chunk_size = 8'388'608; }, true},
      {"chunk 32,768", [](ObjectHeader& h) { h.chunk_size = 32'768; }, false},
      {"chunk 16,777,216", [](ObjectHeader& h) { h.chunk_size = 16'777'216; }, false},
      {"chunk 3 x 65,536", [](ObjectHeader& h) { h.chunk_size = 3 * 65'536; }, false},
      {"plaintext 20,000,000,000", [](ObjectHeader& h) { h.plaintext_size = 20'000'000'000; }, true},
      {"plaintext 20,000,000,001", [](ObjectHeader& h) { h.plaintext_size = 20'000'000'001; }, false},
      {"key number 0", [](ObjectHeader& h) { h.key_number = 0; }, false},
      {"reserved 65,536", [](ObjectHeader& h) { h.reserved_length = 65'536; }, true},
      {"reserved 65,537", [](ObjectHeader& h) { h.reserved_length = 65'537; }, false},
  };
  for (const auto& c : cases) {
    ObjectHeader h = base;
    c.change(h);
    const auto bytes = encode_object_header(h);
    const auto parsed = parse_object_header(bytes);
    EXPECT_EQ(parsed.has_value(), c.decodes) << c.name;
    if (!c.decodes) {
      EXPECT_EQ(parsed.error(), ObjectError::Malformed) << c.name;
    } else {
      // Encoding the parsed header again and comparing all bytes shows that parsing neither lost
      // nor altered a field.
      EXPECT_EQ(encode_object_header(*parsed), bytes) << c.name;
    }
  }
}

TEST(ObjectHeader, RefusesOtherLengthMagicOrVersion) {
  ObjectHeader h;
  h.key_number = 1;
  h.chunk_size = kObjectChunkBytes;
  const auto good = encode_object_header(h);
  // The unchanged header must parse first, so that each refusal below comes from the one change
  // made to it.
  ASSERT_TRUE(parse_object_header(good));
  Bytes longer(good.begin(), good.end());
  longer.push_back(0);
  EXPECT_EQ(parse_object_header(longer).error(), ObjectError::Malformed);
  // One byte less than the 152-byte header; the copy above is one byte more.
  EXPECT_EQ(parse_object_header(ByteView(good).first(151)).error(), ObjectError::Malformed);
  // First and last byte of the four magic bytes, then first and last of the four version bytes, so
  // a comparison that stops early in either is noticed.
  for (std::size_t at : {0u, 3u, 4u, 7u}) {
    auto bad = good;
    bad[at] ^= 1;
    EXPECT_EQ(parse_object_header(bad).error(), ObjectError::Malformed) << at;
  }
}

TEST(ObjectKey, DependsOnKeyNumberAndContext) {
  const SecretKey32 account = key_of(9);
  const ObjectKeyContext base{id_of(1), id_of(2), 1};
  const auto key = derive_object_key(account, base);
  const auto other_number = derive_object_key(account, {id_of(1), id_of(2), 2});
  const auto other_context = derive_object_key(account, {id_of(3), id_of(2), 1});
  // sodium_memcmp gives 0 for equal bytes, so any other value means the derived keys differ.
  EXPECT_NE(0, sodium_memcmp(key.data(), other_number.data(), 32));
  EXPECT_NE(0, sodium_memcmp(key.data(), other_context.data(), 32));
  // The label with its closing zero byte takes 23 bytes, the two ids 16 each and the key number 8:
  // 23 + 16 + 16 + 8 = 63.
  EXPECT_EQ(object_key_info(base).size(), 63u);
  // The explicit length keeps the closing zero byte in the comparison; built from the literal
  // alone, the view would stop before it.
  EXPECT_EQ(as_text(ByteView(object_key_info(base)).first(23)), std::string_view("sorelind/object-key/v1\0", 23));
}

TEST(ObjectContainer, StoredSizeOfEmptyAndOfOneByteOverAChunk) {
  Fixture f;
  // An empty object has no chunk at all: 152 header bytes, the 16-byte header tag and the 64-byte
  // signature make 232.
  EXPECT_EQ(f.seal({}).size(), 232u);
  // One byte over a chunk makes two chunks, the second holding a single byte, and each carries its
  // own 16-byte tag, hence the 32.
  EXPECT_EQ(f.seal(pattern(1'048'577)).size(), 232u + 1'048'577u + 32u);
}

TEST(ObjectContainer, RoundTripsAtChunkBoundariesSerialAndThreaded) {
  Fixture f;
  // Sizes up to one chunk stay on the calling thread whatever the helper count; from kChunk + 1
  // on, helpers can take part. The exact multiples must not produce an empty extra chunk, and 5 *
  // kChunk + 17 gives six chunks, the last one short.
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk, 5 * kChunk + 17}) {
    const Bytes plaintext = pattern(size);
    const Bytes serial = f.seal_scripted(plaintext, {0});
    const Bytes threaded = f.seal_scripted(plaintext, {3});
    // The helpers change how the work is spread, never a byte of the result.
    EXPECT_EQ(serial, threaded) << size;
    for (unsigned helpers : {0u, 1u, 3u}) {
      auto opened = open_object_in_memory(serial, f.context, f.account_key, kAnyMax, {&f.signer, 1}, {helpers});
      ASSERT_TRUE(opened.has_value()) << size << " helpers " << helpers;
      EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), opened->data(), opened->data() + opened->size()) &&
                  opened->size() == plaintext.size())
          << size;
    }
    RecordingOutput copied;
    // The loop above opens from memory; this run makes the threaded opener copy its input as well.
    ASSERT_TRUE(f.open(serial, copied, f.context, {&f.signer, 1}, kAnyMax, {3}, true).has_value()) << size;
    EXPECT_EQ(copied.data, plaintext) << size;
  }
}

// A reader written from the format alone (OpenSSL's HKDF, libsodium's AEAD
// and Ed25519) accepts what seal_object writes.
TEST(ObjectContainer, LayoutReadsBackWithPlainPrimitives) {
  Fixture f;
  const Bytes plaintext = pattern(kChunk + 5);
  const Bytes stored = f.seal(plaintext);
  ASSERT_EQ(stored.size(), 232u + plaintext.size() + 32u);
  const std::uint8_t* h = stored.data();
  EXPECT_EQ(as_text(ByteView(stored).first(8)), std::string_view("SCLD\1\0\0\0", 8));
  // Header fields sit at fixed offsets in little-endian form: key number at 40, chunk size at 48,
  // plaintext size at 52, nonce prefix at 60, wrap nonce at 76, wrapped content key at 100 and
  // reserved length at 148. Moving any of them changes the stored format, and this test fails.
  EXPECT_EQ(read_u64le(h + 40), 1u);
  EXPECT_EQ(read_u32le(h + 48), kChunk);
  EXPECT_EQ(read_u64le(h + 52), plaintext.size());
  EXPECT_EQ(read_u32le(h + 148), 0u);

  // Object key: HKDF-SHA256(salt = context id, ikm = account key, info).
  Bytes info(reinterpret_cast<const std::uint8_t*>("sorelind/object-key/v1"),
             reinterpret_cast<const std::uint8_t*>("sorelind/object-key/v1") + 23);
  // Order and widths matter: label with its zero byte, context id, object id, then the key number
  // as 8 little-endian bytes. The same 63 bytes serve twice, as HKDF info and as associated data
  // of the wrapped content key.
  info.insert(info.end(), f.context.context_id.begin(), f.context.context_id.end());
  info.insert(info.end(), f.context.object_id.begin(), f.context.object_id.end());
  append_u64le(info, 1);
  std::array<std::uint8_t, 32> object_key{};
  EVP_PKEY_CTX* kdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  ASSERT_EQ(EVP_PKEY_derive_init(kdf), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_hkdf_md(kdf, EVP_sha256()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set1_hkdf_salt(kdf, f.context.context_id.data(), 16), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set1_hkdf_key(kdf, f.account_key.data(), 32), 1);
  ASSERT_EQ(EVP_PKEY_CTX_add1_hkdf_info(kdf, info.data(), static_cast<int>(info.size())), 1);
  std::size_t out_len = 32;
  ASSERT_EQ(EVP_PKEY_derive(kdf, object_key.data(), &out_len), 1);
  EVP_PKEY_CTX_free(kdf);

  std::array<std::uint8_t, 32> content_key{};
  unsigned long long n = 0;
  // The 48 bytes at offset 100 are the 32-byte content key and its 16-byte tag. With `info` as
  // associated data, the key unwraps only for this context, object and key number.
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(content_key.data(), &n, nullptr, h + 100, 48, info.data(),
                                                       info.size(), h + 76, object_key.data()),
            0);
  std::array<std::uint8_t, 24> nonce{};
  // The 24-byte nonce is the stored 16-byte prefix followed by 8 bytes that tell its uses apart:
  // all 0xFF for the header tag, the chunk index for chunks. No chunk index gets near the all-ones
  // value, so one content key never sees the same nonce twice.
  std::copy(h + 60, h + 76, nonce.begin());
  std::fill(nonce.begin() + 16, nonce.end(), 0xFF);
  // The header tag is the encryption of an empty message: its 16 bytes are pure tag, with the 152
  // header bytes as associated data. There is no plaintext to receive, hence the null output.
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(nullptr, &n, nullptr, h + 152, 16, h, 152, nonce.data(),
                                                       content_key.data()),
            0);
  // Second chunk: 5 bytes, index 1.
  std::fill(nonce.begin() + 16, nonce.end(), 0);
  // The index is little-endian, so index 1 sets the first of the eight bytes and leaves the rest
  // zero.
  nonce[16] = 1;
  Bytes associated(h, h + 152);
  // A chunk's associated data is the whole header, its index and its plaintext length: 152 + 8 + 4
  // = 164 bytes. A chunk moved to another position or container therefore fails its tag.
  append_u64le(associated, 1);
  append_u32le(associated, 5);
  std::array<std::uint8_t, 5> last{};
  // Chunks start at 152 + 16 = 168; the second follows one full chunk and its 16-byte tag.
  const std::uint8_t* second = h + 168 + kChunk + 16;
  // 21 bytes go in, 5 of ciphertext and 16 of tag, and 5 come out.
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(last.data(), &n, nullptr, second, 21, associated.data(),
                                                       associated.size(), nonce.data(), content_key.data()),
            0);
  EXPECT_TRUE(std::equal(last.begin(), last.end(), plaintext.end() - 5));

  const Bytes label(reinterpret_cast<const std::uint8_t*>("sorelind/object-signature/v1"),
                    reinterpret_cast<const std::uint8_t*>("sorelind/object-signature/v1") + 29);
  Bytes message = label;
  // Everything but the signature itself is signed, including the header tag and the chunk tags.
  message.insert(message.end(), stored.begin(), stored.end() - 64);
  const Digest32 digest = sha256(message);
  EXPECT_EQ(crypto_sign_verify_detached(stored.data() + stored.size() - 64, digest.data(), 32, f.signer.data()), 0);
}

Bytes with_reserved_length(const Fixture& f, Bytes stored, std::uint32_t reserved) {
  // Sets just the lowest byte of the four-byte field, whose other bytes are zero after a seal, so
  // `reserved` must be below 256.
  stored[148] = static_cast<std::uint8_t>(reserved);
  // Adds as many zero bytes as the field now states, ahead of the signature. Signing has to come
  // after this, since the new bytes are covered too.
  stored.insert(stored.end() - 64, reserved, 0);
  resign(stored, f.seed);
  return stored;
}

// Every tamper is refused, and none of them lets a single plaintext byte out:
// they are all caught before the signature check passes.
TEST(ObjectContainer, TampersAreRefusedBeforeAnythingIsDecrypted) {
  Fixture f;
  // Three full chunks, so that two of them can trade places without changing any length.
  const Bytes plaintext = pattern(3 * kChunk);
  const Bytes good = f.seal(plaintext);
  const SecretKey32 stranger_seed = key_of(200);
  const PublicKey32 stranger = public_of(stranger_seed);
  const std::size_t chunk_bytes = kChunk + 16;

  Bytes swapped = good;
  // Exchanges the first and second sealed chunks, tags included. Size and header still fit, which
  // leaves the signature to catch it.
  std::swap_ranges(swapped.begin() + 168, swapped.begin() + 168 + chunk_bytes, swapped.begin() + 168 + chunk_bytes);
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes appended = good;
  appended.push_back(0);
  Bytes header_changed = good;
  header_changed[60] ^= 0x01;  // nonce prefix
  Bytes tag_changed = good;
  // Offset 160 lies inside the header tag, which occupies bytes 152 to 167.
  tag_changed[160] ^= 0x80;
  Bytes signature_changed = good;
  signature_changed.back() ^= 0x01;
  Bytes stranger_signed = good;
  resign(stranger_signed, stranger_seed);
  const Bytes reserved_one = with_reserved_length(f, good, 1);

  ObjectKeyContext other_object = f.context;
  other_object.object_id[0] ^= 1;
  ObjectKeyContext other_number = f.context;
  other_number.key_number = 2;
  ObjectKeyContext other_context = f.context;
  other_context.context_id[15] ^= 1;

  struct Case {
    const char* name;
    // A reference, so the table does not copy containers of several megabytes; the buffers above
    // must outlive it.
    const Bytes& stored;
    ObjectKeyContext expected;
    PublicKey32 signer;
    ObjectError error;
  };
  // The expected error shows which check speaks first. A wrong length or reserved length is
  // Malformed; a wrong id, key number or signature is Crypto. The last case carries a valid
  // signature and still gives Malformed, because the reserved length is looked at before the
  // signature.
  const Case cases[] = {
      {"swapped chunks", swapped, f.context, f.signer, ObjectError::Crypto},
      {"truncated by one byte", truncated, f.context, f.signer, ObjectError::Malformed},
      {"one byte appended", appended, f.context, f.signer, ObjectError::Malformed},
      {"header byte changed", header_changed, f.context, f.signer, ObjectError::Crypto},
      {"header tag changed", tag_changed, f.context, f.signer, ObjectError::Crypto},
      {"signature changed", signature_changed, f.context, f.signer, ObjectError::Crypto},
      {"wrong object id", good, other_object, f.signer, ObjectError::Crypto},
      {"wrong key number", good, other_number, f.signer, ObjectError::Crypto},
      {"wrong context", good, other_context, f.signer, ObjectError::Crypto},
      {"wrong signer", good, f.context, stranger, ObjectError::Crypto},
      {"signed by a stranger", stranger_signed, f.context, f.signer, ObjectError::Crypto},
      {"non-zero reserved length, validly signed", reserved_one, f.context, f.signer, ObjectError::Malformed},
  };
  for (const auto& c : cases) {
    for (const auto& [helpers, copying] : {std::pair{0u, false}, std::pair{3u, true}}) {
      RecordingOutput out;
      const auto opened = f.open(c.stored, out, c.expected, {&c.signer, 1}, kAnyMax, {helpers}, copying);
      ASSERT_FALSE(opened.has_value()) << c.name;
      EXPECT_EQ(opened.error(), c.error) << c.name;
      EXPECT_EQ(out.received, 0u) << c.name;
    }
  }
  RecordingOutput out;
  // The untouched container still opens with the same fixture, so the refusals above are due to
  // the changes and not to the setup.
  ASSERT_TRUE(f.open(good, out, f.context, {&f.signer, 1}));
  EXPECT_EQ(out.data, plaintext);
}

TEST(ObjectContainer, EveryHeaderByteIsCovered) {
  Fixture f;
  const Bytes good = f.seal(pattern(100));
  for (std::size_t at = 0; at < kObjectHeaderBytes; ++at) {
    Bytes changed = good;
    changed[at] ^= 0x01;
    RecordingOutput out;
    // Just the refusal is checked, because the error depends on the field: a changed magic byte is
    // Malformed, while a changed nonce prefix is Crypto.
    EXPECT_FALSE(f.open(changed, out, f.context, {&f.signer, 1}).has_value()) << at;
    EXPECT_EQ(out.received, 0u) << at;
  }
}

TEST(ObjectContainer, PlaintextAboveTheCallersMaximumIsRefused) {
  Fixture f;
  const Bytes stored = f.seal(pattern(1000));
  RecordingOutput out;
  // The maximum is inclusive: 1000 bytes are refused at 999 and accepted at 1000. The refused open
  // writes nothing, so the same output can serve both calls.
  EXPECT_EQ(f.open(stored, out, f.context, {&f.signer, 1}, 999).error(), ObjectError::Limit);
  EXPECT_TRUE(f.open(stored, out, f.context, {&f.signer, 1}, 1000).has_value());
}

// A writer holding the device key signs a container whose last chunk does not
// open: the signature passes, the bad tag is found, and the memory form hands
// out nothing.
TEST(ObjectContainer, ABadChunkAfterAValidSignatureGivesNoResult) {
  Fixture f;
  Bytes stored = f.seal(pattern(2 * kChunk + 3));
  stored[stored.size() - 64 - 1] ^= 0x01;  // the last chunk's tag
  resign(stored, f.seed);
  for (const auto& [helpers, copying] : {std::pair{0u, false}, std::pair{3u, true}}) {
    RecordingOutput out;
    EXPECT_EQ(f.open(stored, out, f.context, {&f.signer, 1}, kAnyMax, {helpers}, copying).error(),
              ObjectError::Crypto);
    EXPECT_EQ(out.received, 2 * kChunk);  // handed out, and to be discarded by the caller
    EXPECT_EQ(open_object_in_memory(stored, f.context, f.account_key, kAnyMax, {&f.signer, 1}, {helpers}).error(),
              ObjectError::Crypto);
  }
}

// Serves the first pass one container and the second pass another, as a file
// rewritten between the two reads would.
class ChangingInput final : public ObjectInput {
 public:
  // Keeps references, so both containers must outlive it, and they must be equally long because
  // size() reports the first one's length for both passes.
  ChangingInput(const Bytes& first, const Bytes& second) : first_(first), second_(second) {}
  std::uint64_t size() const override { return first_.size(); }
  bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    // Works as long as the first pass begins no read at exactly offset 168. If its block layout
    // ever did, the switch would come too early, the signature would fail and the test would see
    // zero bytes handed out. The flag is never reset, so use one object per open.
    if (offset == kObjectHeaderBytes + kObjectHeaderTagBytes) second_pass_ = true;  // first chunk, second pass
    const Bytes& from = second_pass_ ? second_ : first_;
    std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return true;
  }

 private:
  const Bytes& first_;
  const Bytes& second_;
  // A plain bool is enough with helpers too, because streams are called from the calling thread
  // alone.
  bool second_pass_ = false;
};

TEST(ObjectContainer, ContainerChangedBetweenThePassesIsRefused) {
  Fixture f;
  // Same keys and nonces, other plaintext: every tag of the second container
  // is valid under the first one's content key; only the digest tells them apart.
  const Bytes signed_one = f.seal_scripted(pattern(2 * kChunk, 1), {0});
  const Bytes substitute = f.seal_scripted(pattern(2 * kChunk, 2), {0});
  ASSERT_NE(signed_one, substitute);
  for (unsigned helpers : {0u, 3u}) {
    ChangingInput input(signed_one, substitute);
    RecordingOutput out;
    const auto opened = open_object(input, f.context, f.account_key, kAnyMax, {&f.signer, 1}, out, {helpers});
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), ObjectError::Crypto);
    // Every tag held, so the plaintext was handed out; only the final digest
    // comparison tells the caller to discard it.
    EXPECT_EQ(out.received, 2 * kChunk);
  }
}

// The digests a writer of the stored bytes takes as they go by.
StoredDigests stored_digests_of(ByteView stored, const SameBytesKey& key) {
  Sha256 digest;
  start_object_digest(digest);
  digest.update(stored.first(stored.size() - kObjectSignatureBytes));
  SameBytesCheck check(key);
  check.update(stored.first(stored.size() - kObjectSignatureBytes));
  return StoredDigests{digest.finish(), check.finish()};
}

TEST(ObjectContainer, StoredDigestReplacesOnlyTheFirstPass) {
  Fixture f;
  const Bytes plaintext = pattern(2 * kChunk + 5, 3);
  const Bytes signed_one = f.seal_scripted(plaintext, {0});
  // Same keys and nonces, other plaintext, carrying the first one's
  // signature: every tag is valid, only the digest of the second pass differs.
  Bytes substitute = f.seal_scripted(pattern(2 * kChunk + 5, 4), {0});
  // With the first container's signature in place, `right` plus that signature verifies although
  // the other bytes differ, so the refusal has to come from the second pass.
  std::copy(signed_one.end() - kObjectSignatureBytes, signed_one.end(), substitute.end() - kObjectSignatureBytes);
  const auto key = SameBytesKey::generate(system_random());
  ASSERT_TRUE(key);
  const StoredDigests right = stored_digests_of(signed_one, *key);
  StoredDigests wrong = right;
  // One changed bit is enough to make the signature check fail; the same-bytes check in `wrong`
  // stays correct, so the digest is the sole cause.
  wrong.sha256[7] ^= 1;
  // The same bytes, but a check taken under another key.
  const auto other_key = SameBytesKey::generate(system_random());
  ASSERT_TRUE(other_key);

  for (unsigned helpers : {0u, 3u}) {
    SCOPED_TRACE(helpers);
    {
      CopyingInput input(signed_one);
      RecordingOutput out;
      ASSERT_TRUE(open_object_with_stored_digest(input, f.context, f.account_key, kAnyMax, f.signer, right, *key,
                                                 out, {helpers}));
      EXPECT_EQ(out.data, plaintext);
    }
    {
      // Not the container's digest: the signature fails, nothing is decrypted.
      CopyingInput input(signed_one);
      RecordingOutput out;
      EXPECT_EQ(open_object_with_stored_digest(input, f.context, f.account_key, kAnyMax, f.signer, wrong, *key,
                                               out, {helpers})
                    .error(),
                ObjectError::Crypto);
      EXPECT_EQ(out.received, 0u);
    }
    {
      // The second pass's check under another key than the one the stored
      // check was taken with does not agree, though the bytes are the same.
      CopyingInput input(signed_one);
      RecordingOutput out;
      EXPECT_EQ(open_object_with_stored_digest(input, f.context, f.account_key, kAnyMax, f.signer, right,
                                               *other_key, out, {helpers})
                    .error(),
                ObjectError::Crypto);
    }
    {
      // The digest of other bytes than the input holds: the signature holds
      // for it, but the second pass does not read the bytes it was taken of.
      CopyingInput input(substitute);
      RecordingOutput out;
      EXPECT_EQ(open_object_with_stored_digest(input, f.context, f.account_key, kAnyMax, f.signer, right, *key,
                                               out, {helpers})
                    .error(),
                ObjectError::Crypto);
    }
    {
      // The checks before the signature still apply.
      CopyingInput input(signed_one);
      RecordingOutput out;
      // Differs from the fixture's context in the object id alone, 0xB3 in place of 0xB2.
      const ObjectKeyContext other{f.context.context_id, id_of(0xB3), 1};
      EXPECT_EQ(open_object_with_stored_digest(input, other, f.account_key, kAnyMax, f.signer, right, *key,
                                               out, {helpers})
                    .error(),
                ObjectError::Crypto);
      // The plaintext is 2 * kChunk + 5 bytes long, five above this maximum.
      EXPECT_EQ(open_object_with_stored_digest(input, f.context, f.account_key, 2 * kChunk, f.signer, right, *key,
                                               out, {helpers})
                    .error(),
                ObjectError::Limit);
      // Both refused opens share this output, so the zero covers the two of them.
      EXPECT_EQ(out.received, 0u);
    }
  }
}

// Keeps the written bytes next to the status, because how much was written before a failure is
// part of what the tests check.
struct Resealed {
  ObjectStatus status;
  Bytes stored;
};

// A reseal of `plaintext`, declared as `declared` bytes (its own size by default).
Resealed reseal(const Fixture& f, ByteView plaintext, const PresealedObject& presealed, const SameBytesKey& key,
                ObjectThreads threads, std::optional<std::uint64_t> declared = std::nullopt) {
  Resealed out;
  // A new source per call, since a seal reads its source from start to end and a used one would
  // have nothing left.
  MemoryObjectSource source(plaintext);
  BytesObjectOutput output(out.stored);
  // A declared size larger than `plaintext` makes the source run out early; it does not pad the
  // data.
  out.status = reseal_object(output, f.context, f.account_key, source, declared.value_or(plaintext.size()),
                             presealed, key, threads);
  return out;
}

ObjectResult<PresealedObject> preseal(const Fixture& f, ByteView plaintext, const SameBytesKey& key,
                                      ObjectThreads threads, RandomSource& random = system_random()) {
  MemoryObjectSource source(plaintext);
  return preseal_object(f.context, f.account_key, f.seed, source, plaintext.size(), random, key, threads);
}

TEST(ObjectContainer, ASealMadeAgainFromItsPresealIsTheSealWithTheSameRandomness) {
  Fixture f;
  const auto key = SameBytesKey::generate(system_random());
  ASSERT_TRUE(key);
  for (unsigned helpers : {0u, 3u}) {
    // No chunk, one short chunk, one full chunk, and two full ones with a short third.
    for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{5}, kChunk, 2 * kChunk + 5}) {
      SCOPED_TRACE(testing::Message() << "helpers " << helpers << ", size " << size);
      const Bytes plaintext = pattern(size, 11);
      auto presealed = preseal(f, plaintext, *key, {helpers});
      ASSERT_TRUE(presealed);
      const Resealed again = reseal(f, plaintext, *presealed, *key, {helpers});
      ASSERT_TRUE(again.status);
      // Byte for byte the container an ordinary seal makes from the same
      // randomness, so any reader opens it.
      ScriptedRandom random;
      // If the record held fewer bytes than a seal draws, this seal would fail and not fill the
      // gap from the system, so a match proves the record is complete.
      random.set_fallback_to_system(false);
      random.push(presealed->randomness.view());
      auto sealed = seal_object_to_memory(f.context, f.account_key, f.seed, plaintext, random, {helpers});
      ASSERT_TRUE(sealed);
      EXPECT_EQ(again.stored, *sealed);
      RecordingOutput out;
      ASSERT_TRUE(f.open(again.stored, out, f.context, std::span<const PublicKey32>(&f.signer, 1)));
      EXPECT_EQ(out.data, plaintext);
    }
  }
}

TEST(ObjectContainer, AResealOfOtherBytesHoldsBackTheSignature) {
  Fixture f;
  const auto key = SameBytesKey::generate(system_random());
  const auto other_key = SameBytesKey::generate(system_random());
  ASSERT_TRUE(key && other_key);
  // Three full chunks and a short fourth, so a changed byte can sit in the first, a middle or the
  // last one.
  const Bytes plaintext = pattern(3 * kChunk + 17, 12);
  for (unsigned helpers : {0u, 3u}) {
    SCOPED_TRACE(helpers);
    auto presealed = preseal(f, plaintext, *key, {helpers});
    ASSERT_TRUE(presealed);
    // Four 16-byte chunk tags and the fixed 232 bytes less the 64-byte signature: the plaintext
    // size plus 64 + 168.
    const std::size_t signed_bytes = plaintext.size() + 4 * kObjectChunkTagBytes + kObjectFixedBytes -
                                     kObjectSignatureBytes;
    // One byte other than presealed, in the first chunk, a middle one or the
    // very last byte: everything is written but the signature.
    for (std::size_t at : {std::size_t{0}, std::size_t{kChunk + 3}, plaintext.size() - 1}) {
      SCOPED_TRACE(at);
      Bytes changed = plaintext;
      changed[at] ^= 0x01;
      const Resealed again = reseal(f, changed, *presealed, *key, {helpers});
      ASSERT_FALSE(again.status);
      EXPECT_EQ(again.status.error(), ObjectError::Changed);
      // The full length without the signature shows that the comparison comes after the last
      // chunk, and that the output is left without a usable signature.
      EXPECT_EQ(again.stored.size(), signed_bytes);
    }
    {
      // The same bytes checked under another key do not pass for the presealed ones.
      const Resealed again = reseal(f, plaintext, *presealed, *other_key, {helpers});
      ASSERT_FALSE(again.status);
      EXPECT_EQ(again.status.error(), ObjectError::Changed);
    }
    {
      // A source that ends early fails as a seal does.
      const Resealed again =
          reseal(f, ByteView(plaintext).first(plaintext.size() - 1), *presealed, *key, {helpers}, plaintext.size());
      ASSERT_FALSE(again.status);
      // The bytes also differ from the presealed ones, but running out of input is what gets
      // reported, not Changed.
      EXPECT_EQ(again.status.error(), ObjectError::ShortInput);
    }
  }
}

TEST(ObjectContainer, PresealAndResealNeedTheirRandomness) {
  Fixture f;
  const auto key = SameBytesKey::generate(system_random());
  ASSERT_TRUE(key);
  const Bytes plaintext = pattern(100, 13);
  ScriptedRandom failing;
  // Fails from the very first draw, the content key.
  failing.fail_from_call(0);
  auto refused = preseal(f, plaintext, *key, {0}, failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ObjectError::Randomness);

  auto presealed = preseal(f, plaintext, *key, {0});
  ASSERT_TRUE(presealed);
  // One byte short of what a seal draws: the content key and nonce prefix are still served, and
  // the 24-byte wrap nonce finds 23.
  presealed->randomness.resize(presealed->randomness.size() - 1);
  const Resealed again = reseal(f, plaintext, *presealed, *key, {0});
  ASSERT_FALSE(again.status);
  EXPECT_EQ(again.status.error(), ObjectError::Randomness);
  // All randomness is drawn before the header is written, so a shortage leaves the output empty.
  EXPECT_TRUE(again.stored.empty());
}

TEST(ObjectContainer, SeveralSignersShareOneDigest) {
  Fixture f;
  const Bytes stored = f.seal(pattern(10));
  const PublicKey32 others[] = {public_of(key_of(50)), public_of(key_of(60))};
  const PublicKey32 with_writer[] = {others[0], others[1], f.signer};
  RecordingOutput out;
  // The result is the position in the list passed in, so the third key gives 2. The two keys
  // before it fail without ending the search.
  EXPECT_EQ(f.open(stored, out, f.context, with_writer).value(), 2u);
  RecordingOutput none;
  EXPECT_EQ(f.open(stored, none, f.context, others).error(), ObjectError::Crypto);
  // An empty list accepts nobody and fails like a wrong signer; it does not turn the signature
  // check off.
  EXPECT_EQ(f.open(stored, none, f.context, {}).error(), ObjectError::Crypto);
  EXPECT_EQ(none.received, 0u);
}

class CountedSource final : public ObjectSource {
 public:
  CountedSource(ByteView bytes, bool fail) : bytes_(bytes), fail_(fail) {}
  std::optional<std::size_t> read(std::span<std::uint8_t> out) override {
    // The first read succeeds and later ones fail, so the error arrives with sealing under way.
    // nullopt means failure; the end of the data is reported as a read of 0 bytes, which `take`
    // becomes once everything has been handed out.
    if (fail_ && offset_ > 0) return std::nullopt;
    // Short reads, to show the writer collects whole chunks.
    const std::size_t take = std::min<std::size_t>({out.size(), bytes_.size() - offset_, 4096});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_), take, out.begin());
    offset_ += take;
    return take;
  }

 private:
  ByteView bytes_;
  bool fail_;
  std::size_t offset_ = 0;
};

TEST(ObjectContainer, WriterFailures) {
  Fixture f;
  // Two chunks, the second of 10 bytes, so the runs with helpers do use them.
  const Bytes plaintext = pattern(kChunk + 10);
  struct Case {
    const char* name;
    std::uint64_t declared;
    bool source_fails;
    bool random_fails;
    std::optional<std::size_t> output_fails_after;
    ObjectKeyContext context;
    ObjectError error;
  };
  ObjectKeyContext key_zero = f.context;
  key_zero.key_number = 0;
  // Surplus input must be noticed after a short chunk, after a full one (kChunk declared) and when
  // no chunk is read at all (0 declared). An output limit of 1000 lets the 168 bytes of header and
  // tag through and stops the first chunk; 168 + plaintext + 32 is everything before the
  // signature, so the signature is the first write refused.
  const Case cases[] = {
      {"declared more than the source holds", plaintext.size() + 1, false, false, {}, f.context, ObjectError::ShortInput},
      {"declared less than the source holds", plaintext.size() - 1, false, false, {}, f.context, ObjectError::LongInput},
      {"declared less, on a chunk boundary", kChunk, false, false, {}, f.context, ObjectError::LongInput},
      {"declared empty, source not", 0, false, false, {}, f.context, ObjectError::LongInput},
      {"source fails", plaintext.size(), true, false, {}, f.context, ObjectError::Read},
      {"random fails", plaintext.size(), false, true, {}, f.context, ObjectError::Randomness},
      {"output fails in the chunks", plaintext.size(), false, false, 1000, f.context, ObjectError::Write},
      {"output fails at the signature", plaintext.size(), false, false, 168 + plaintext.size() + 32, f.context,
       ObjectError::Write},
      {"above the size limit", kObjectMaxPlaintextBytes + 1, false, false, {}, f.context, ObjectError::Limit},
      {"key number 0", plaintext.size(), false, false, {}, key_zero, ObjectError::Malformed},
  };
  for (const auto& c : cases) {
    for (const auto& [helpers, lending] : {std::pair{0u, false}, std::pair{3u, false}, std::pair{3u, true}}) {
      // The memory source has no way to fail a read, so that case runs with CountedSource alone.
      if (lending && c.source_fails) continue;
      CountedSource counted(plaintext, c.source_fails);
      MemoryObjectSource memory(plaintext);
      // The cast gives both arms of the conditional a common type; the two classes are unrelated
      // except for their base, and without it this would not compile.
      ObjectSource& source = lending ? static_cast<ObjectSource&>(memory) : counted;
      ScriptedRandom random;
      // Calls count from 0, so the content key is drawn and the nonce prefix fails.
      if (c.random_fails) random.fail_from_call(1);
      RecordingOutput out;
      out.fail_after_ = c.output_fails_after;
      const auto sealed = seal_object(out, c.context, f.account_key, f.seed, source, c.declared, random, {helpers});
      ASSERT_FALSE(sealed.has_value()) << c.name;
      EXPECT_EQ(sealed.error(), c.error) << c.name;
      if (c.random_fails) {
        EXPECT_EQ(out.received, 0u) << c.name;
      }
    }
  }
}

// Opens that take their chunk buffers from one set reused across calls give
// the serial run's bytes and its failures: the lowest failing chunk wins and
// nothing is written after it.
TEST(ObjectContainer, ReusedChunkBuffersKeepTheSerialResults) {
  Fixture f;
  // One set serves all opens below, across both helper counts and after failed opens, so bytes
  // left from an earlier call would show up as wrong output.
  ChunkBuffers buffers;
  for (const unsigned helpers : {0u, 3u}) {
    const ObjectThreads threads{.helpers = helpers, .buffers = &buffers};
    // Buffers grow from a short object to full chunks and are reused after.
    for (std::uint64_t size : {std::uint64_t{10}, 3 * kChunk + 1, kChunk + 1, 7 * kChunk}) {
      const Bytes plaintext = pattern(size, static_cast<std::uint8_t>(size));
      // Sealed without the shared set, so a mismatch points at the opening side.
      const Bytes stored = f.seal(plaintext);
      for (const bool copying : {false, true}) {
        RecordingOutput out;
        ASSERT_TRUE(f.open(stored, out, f.context, {&f.signer, 1}, kAnyMax, threads, copying).has_value())
            << size << " helpers " << helpers;
        EXPECT_EQ(out.data, plaintext) << size << " helpers " << helpers;
      }
    }

    const Bytes plaintext = pattern(6 * kChunk, 9);
    const std::size_t sealed_chunk = kChunk + kObjectChunkTagBytes;
    // Offset of the last tag byte of a chunk. For chunk 0 that is 168 + 1,048,592 - 1 = 1,048,759,
    // and each further chunk adds 1,048,592.
    const auto tag_offset = [&](std::size_t chunk) {
      return kObjectHeaderBytes + kObjectHeaderTagBytes + chunk * sealed_chunk + sealed_chunk - 1;
    };
    Bytes two_bad = f.seal(plaintext);
    // Chunks 2 and 4 are both broken. Helpers open chunks in any order and may meet chunk 4 first,
    // yet the result must be that of chunk 2.
    two_bad[tag_offset(4)] ^= 0x01;
    two_bad[tag_offset(2)] ^= 0x01;
    resign(two_bad, f.seed);
    for (const bool copying : {false, true}) {
      RecordingOutput out;
      EXPECT_EQ(f.open(two_bad, out, f.context, {&f.signer, 1}, kAnyMax, threads, copying).error(),
                ObjectError::Crypto);
      // Chunks 0 and 1 and nothing more: chunk 3 has a valid tag but comes after the failure, so
      // it must not be written even if it was already opened.
      EXPECT_EQ(out.received, 2 * kChunk) << "helpers " << helpers;
    }

    const Bytes stored = f.seal(plaintext);
    RecordingOutput refusing;
    // The fourth chunk would bring the total to 4 * kChunk, above this limit, so it is refused
    // whole and the count stays at three chunks. This open also reuses buffers that the failed
    // opens above have just given back.
    refusing.fail_after_ = 3 * kChunk + 5;
    EXPECT_EQ(f.open(stored, refusing, f.context, {&f.signer, 1}, kAnyMax, threads).error(), ObjectError::Write);
    EXPECT_EQ(refusing.received, 3 * kChunk) << "helpers " << helpers;
  }
}

TEST(ObjectContainer, StreamsBetweenFiles) {
  Fixture f;
  const Bytes plaintext = pattern(5 * kChunk + 3);
  std::FILE* source_file = std::tmpfile();
  std::FILE* sealed_file = std::tmpfile();
  std::FILE* opened_file = std::tmpfile();
  ASSERT_TRUE(source_file && sealed_file && opened_file);
  ASSERT_EQ(std::fwrite(plaintext.data(), 1, plaintext.size(), source_file), plaintext.size());
  // The source reads through the descriptor and would miss bytes still held in the stdio buffer.
  std::fflush(source_file);
  // Writing left the file position at the end, so without this the source would find no data.
  std::rewind(source_file);

  FdObjectSource source(fileno(source_file));
  FdObjectOutput sealed_out(fileno(sealed_file));
  ASSERT_TRUE(seal_object(sealed_out, f.context, f.account_key, f.seed, source, plaintext.size(), system_random()));
  // Five full chunks and a short one make six 16-byte tags on top of the fixed 232 bytes.
  const std::uint64_t stored_size = 232 + plaintext.size() + 16 * 6;
  // The descriptor's position equals the number of bytes written, which shows the output wrote in
  // sequence with no gap or extra byte.
  EXPECT_EQ(static_cast<std::uint64_t>(lseek(fileno(sealed_file), 0, SEEK_CUR)), stored_size);

  FdObjectInput input(fileno(sealed_file), 0, stored_size);
  FdObjectOutput opened_out(fileno(opened_file));
  ASSERT_TRUE(open_object(input, f.context, f.account_key, kAnyMax, f.signer, opened_out));
  Bytes back(plaintext.size());
  // The descriptor's position is at the end after the open wrote to it; pread takes its own offset
  // and needs no rewind.
  ASSERT_EQ(pread(fileno(opened_file), back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, plaintext);

  // Stated one byte longer than the file: the length check refuses it.
  FdObjectInput longer(fileno(sealed_file), 0, stored_size + 1);
  RecordingOutput out;
  // The stated length is compared with the size computed from the header, so the refusal comes
  // before a read past the end of the file.
  EXPECT_EQ(open_object(longer, f.context, f.account_key, kAnyMax, f.signer, out).error(), ObjectError::Malformed);
  // Closing also deletes the files, since tmpfile creates them for removal on close.
  std::fclose(source_file);
  std::fclose(sealed_file);
  std::fclose(opened_file);
}

}  // namespace
}  // namespace sc
