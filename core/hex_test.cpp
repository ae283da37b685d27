/*
 * Pins the written form of hex and the refusal of any other form when reading, mostly through the
 * fixed-size id, digest and signature readers.
 */
#include "core/hex.h"

#include <gtest/gtest.h>

namespace sc {
namespace {

TEST(Hex, WritesLowerCaseHighHalfFirst) {
  // 0x00 and 0x0F would come out short without zero padding, and 0xAB would read "ba" with its
  // halves swapped.
  const std::uint8_t bytes[] = {0x00, 0xAB, 0x0F};
  EXPECT_EQ(hex_string(bytes), "00ab0f");
  EXPECT_EQ(hex_string({}), "");
}

TEST(Hex, ReadsOnlyTheCanonicalForm) {
  const std::string good = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(parse_hex_id(good).has_value());
  EXPECT_EQ(hex_string(*parse_hex_id(good)), good);

  // Each text breaks a single rule, length or alphabet, so a failure names the check that let it
  // through.
  const struct {
    std::string text;
    const char* why;
  } refused[] = {
      {"0123456789Abcdef0123456789abcdef", "one upper-case letter"},
      {"0123456789ABCDEF0123456789ABCDEF", "all upper case"},
      {good.substr(0, 31), "31 characters"},
      {good + "0", "33 characters"},
      {"0123456789abcdef 123456789abcdef", "a space"},
      {"0123456789abcdeg0123456789abcdef", "a letter past f"},
      {"0x23456789abcdef0123456789abcdef", "a prefix"},
      {"", "empty"},
  };
  for (const auto& c : refused) {
    auto parsed = parse_hex_id(c.text);
    // Stops the test here because error() may be called only when there is no value.
    ASSERT_FALSE(parsed.has_value()) << c.why;
    EXPECT_EQ(parsed.error(), ErrorCode::Trust) << c.why;
  }
}

TEST(Hex, LengthsOfIdsDigestsAndSignatures) {
  EXPECT_TRUE(parse_hex_digest(std::string(64, 'a')).has_value());
  EXPECT_FALSE(parse_hex_digest(std::string(63, 'a')).has_value());
  // 32 characters would suit a 16-byte id, but a digest needs 64.
  EXPECT_FALSE(parse_hex_digest(std::string(32, 'a')).has_value());
  EXPECT_TRUE(parse_hex_signature(std::string(128, '0')).has_value());
  EXPECT_FALSE(parse_hex_signature(std::string(64, '0')).has_value());
  // The length is right at 128, so the upper-case F alone causes the refusal.
  EXPECT_FALSE(parse_hex_signature(std::string(127, '0') + "F").has_value());
}

}  // namespace
}  // namespace sc
