/*
 * Tests the base64 pair three ways: known text and encoding pairs in both directions, malformed
 * texts that must give Trust, and round trips of binary data.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace sc {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> table[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : table) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(as_text(*decoded), plain);
  }
}

TEST(Base64, RefusesAnythingButTheCanonicalEncoding) {
  // The texts whose length is not a multiple of four, such as "Zg" or "Zm 9v", fail the length
  // check; the rest reach the decoder. In "Zh==" the 'h' is 33, binary 100001, whose low four bits
  // belong to no byte and must be zero.
  const struct {
    std::string_view text;
    const char* why;
  } refused[] = {
      {"Zg", "missing padding"},
      {"Zg=", "short padding"},
      {"Zh==", "non-zero trailing bits"},
      {"Zm9=", "non-zero trailing bits, one pad"},
      {"Zm9v=", "padding after a full group"},
      {"Zm 9v", "a space"},
      {"Zm9v\n", "a line feed"},
      {"Zm9-", "url-safe alphabet"},
      {"Zg==Zg==", "padding in the middle"},
      {"====", "only padding"},
  };
  for (const auto& c : refused) {
    auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.why;
    EXPECT_EQ(decoded.error(), ErrorCode::Trust) << c.why;
  }
}

TEST(Base64, RoundTripsEveryByte) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // Lengths 0, 17 and 34 leave remainders 0, 2 and 1 modulo 3, so no, one and two padding
  // characters all occur.
  for (std::size_t n = 0; n <= all.size(); n += 17) {
    const ByteView part(all.data(), n);
    auto back = base64_decode(base64_encode(part));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, Bytes(part.begin(), part.end()));
  }
}

}  // namespace
}  // namespace sc
