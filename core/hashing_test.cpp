/*
 * Checks hashing, key derivation and hex output against known vectors and against each other. The
 * one-shot digest is pinned by fixed values first; streaming and file digests are then compared
 * with it over the same bytes. Vector inputs are written as hex and decoded before use, while
 * results are compared as hex text.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/file_hash.h"
#include "core/hex.h"
#include "core/hkdf.h"
#include "core/sha256.h"

namespace sc {
namespace {

// The result is dereferenced unchecked, so text must be lower-case hex of even length: 3
// characters would ask for 1 byte, which needs 2, and be refused.
Bytes from_hex(std::string_view text) { return *parse_hex(text, text.size() / 2); }

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hex_string(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_string(sha256(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes plus at least 9 bytes of padding and length exceed 64, so the padding spills
  // into a second block.
  EXPECT_EQ(hex_string(sha256(as_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, ChunkedUpdatesGiveTheSameDigest) {
  Bytes data(100'003);
  // The pattern repeats after 256 bytes, or four blocks, so neighbouring 64-byte blocks differ and
  // swapping them would change the digest.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const Digest32 whole = sha256(data);
  // The sizes sit around the 64-byte block: 63 leaves a block one byte short and 65 runs one over.
  // With 99,999 the second and last piece is 4 bytes.
  for (std::size_t chunk : {1u, 63u, 64u, 65u, 8192u, 99'999u}) {
    Sha256 streaming;
    for (std::size_t at = 0; at < data.size(); at += chunk)
      streaming.update(ByteView(data).subspan(at, std::min(chunk, data.size() - at)));
    EXPECT_EQ(streaming.finish(), whole) << chunk;
  }
  // finish() starts over, so the object can be reused.
  Sha256 reused;
  reused.update(as_bytes("junk"));
  (void)reused.finish();
  reused.update(data);
  EXPECT_EQ(reused.finish(), whole);
}

TEST(Sha256, FileDigestFromCurrentPositionToTheEnd) {
  const int fd = memfd_create("hash", 0);
  ASSERT_GE(fd, 0);
  // Larger than the read buffer: full reads would give 8,192, 8,192 and 3,616 bytes before the 0
  // that ends the loop.
  Bytes data(20'000, 0x5a);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // The write left the position at the end; without the rewind the digest would cover no bytes.
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  auto whole = sha256_fd_hex(fd);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, hex_string(sha256(data)));

  // The first digest left the position at the end, so it is moved back to leave the last 1,000
  // bytes.
  ASSERT_EQ(lseek(fd, 19'000, SEEK_SET), 19'000);
  auto tail = sha256_file_hex(fd);  // closes it
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(*tail, hex_string(sha256(ByteView(data).subspan(19'000))));
  // Fails because the descriptor is already closed; nothing opened a descriptor in between that
  // could have taken its number.
  EXPECT_EQ(close(fd), -1);

  auto empty = sha256_file_hex(memfd_create("empty", 0));
  ASSERT_TRUE(empty.has_value());
  // The first read returns 0, so the digest is that of no input, as in KnownDigests.
  EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // The error for a bad descriptor is not EINTR, so it is returned instead of retried.
  EXPECT_EQ(sha256_fd_hex(-1).error(), ErrorCode::Io);
}

// RFC 5869, appendix A (the SHA-256 cases).
TEST(Hkdf, Rfc5869Vectors) {
  const struct {
    const char* ikm;
    const char* salt;
    const char* info;
    // Output bytes wanted: 42 takes one whole 32-byte block and 10 bytes of a second, 82 takes two
    // and 18 bytes of a third.
    std::size_t length;
    const char* prk;
    const char* okm;
  } cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435"
       "363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f9091929394"
       "95969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4"
       "e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       82, "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    const Bytes ikm = from_hex(c.ikm), salt = from_hex(c.salt), info = from_hex(c.info);
    // A mismatch here points to the extract step; one in okm alone points to expand.
    EXPECT_EQ(hex_string(hkdf_extract(salt, ikm).view()), c.prk);
    Bytes okm(c.length);
    ASSERT_TRUE(hkdf_sha256(salt, ikm, info, okm));
    EXPECT_EQ(hex_string(okm), c.okm);
  }
}

TEST(Hkdf, RefusesMoreThan255Blocks) {
  // The limit is 255 * 32 = 8,160 bytes, so 8,161 is refused and exactly 8,160 still passes.
  Bytes out(kHkdfMaxOutput + 1);
  EXPECT_FALSE(hkdf_sha256({}, as_bytes("ikm"), {}, out));
  out.resize(kHkdfMaxOutput);
  EXPECT_TRUE(hkdf_sha256({}, as_bytes("ikm"), {}, out));
}

TEST(Hmac, Rfc4231LongKey) {
  // Test case 6: a 131-byte key, longer than the block.
  const Bytes key(131, 0xaa);
  EXPECT_EQ(hex_string(hmac_sha256(key, as_bytes("Test Using Larger Than Block-Size Key - Hash Key First")).view()),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

}  // namespace
}  // namespace sc
