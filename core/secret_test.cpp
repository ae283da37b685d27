/*
 * Checks that secret types cannot be copied by accident, that shrinking and wiping leave zeros,
 * and that the random sources fill or fail as told. The wipe tests keep a raw pointer to the
 * buffer and read it after the wipe, which works only while the buffer stays allocated.
 */
#include "core/secret.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "core/random_source.h"

namespace sc {
namespace {

static_assert(!std::is_copy_constructible_v<SecretBytes>);
static_assert(!std::is_copy_assignable_v<SecretBytes>);
static_assert(!std::is_copy_constructible_v<SecretKey32>);
static_assert(std::is_nothrow_move_constructible_v<SecretBytes>);

bool all_zero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(SecretBytes, WipeClearsUsedBytesAndCapacity) {
  SecretBytes secret;
  // Reserving more than the 28 bytes of text keeps the buffer in place, so the pointer taken below
  // stays valid.
  secret.reserve(64);
  secret.append(std::string_view("correct horse battery staple"));
  const std::uint8_t* buffer = secret.data();
  secret.resize(7);  // shrinking wipes the tail at once
  EXPECT_TRUE(all_zero(buffer + 7, 64 - 7));
  secret.wipe();
  EXPECT_EQ(secret.size(), 0u);
  EXPECT_TRUE(all_zero(buffer, secret.capacity()));
}

TEST(SecretBytes, GrowingKeepsContentAndMovesOwnership) {
  SecretBytes a = SecretBytes::from_text("abc");
  // The capacity goes 3, 6, 12, 24, 48, 96, 192, so the content must survive several moves to a
  // new block.
  for (int i = 0; i < 100; ++i) a.push_back('x');
  EXPECT_EQ(a.text().substr(0, 4), "abcx");
  EXPECT_EQ(a.size(), 103u);
  SecretBytes b = std::move(a);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(b.size(), 103u);
  SecretBytes c = b.clone();
  EXPECT_EQ(c.text(), b.text());
  EXPECT_NE(c.data(), b.data());
}

TEST(SecretArray, MoveLeavesZerosBehind) {
  SecretKey32 key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  SecretKey32 moved = std::move(key);
  EXPECT_TRUE(all_zero(key.data(), key.size()));
  EXPECT_EQ(moved[31], 32);
}

TEST(WipeString, ClearsTheWholeCapacity) {
  // At 39 characters the text is too long for common small-string buffers, so it sits on the heap.
  std::string password = "hunter2 hunter2 hunter2 hunter2 hunter2";
  const char* buffer = password.data();
  const std::size_t capacity = password.capacity();
  wipe_string(password);
  EXPECT_TRUE(password.empty());
  EXPECT_EQ(password.data(), buffer);
  EXPECT_TRUE(all_zero(reinterpret_cast<const std::uint8_t*>(buffer), capacity));
}

TEST(RandomSource, ScriptedBytesThenFailure) {
  ScriptedRandom random;
  const std::uint8_t script[] = {1, 2, 3};
  random.push(script);
  random.set_fallback_to_system(false);
  std::uint8_t two[2];
  ASSERT_TRUE(random.fill(two).has_value());
  EXPECT_EQ(two[0], 1);
  EXPECT_EQ(two[1], 2);
  EXPECT_FALSE(random.fill(two).has_value());  // only one scripted byte left

  ScriptedRandom failing;
  // Call 0 has no script and falls back to the system source, which is the default; call 1 is
  // refused.
  failing.fail_from_call(1);
  std::uint8_t buffer[16];
  EXPECT_TRUE(failing.fill(buffer).has_value());
  EXPECT_FALSE(failing.fill(buffer).has_value());
}

TEST(RandomSource, SystemSourceFillsLargeBuffers) {
  // getrandom promises a whole result only up to 256 bytes, so a request this large may need more
  // than one round.
  Bytes a(100'000), b(100'000);
  ASSERT_TRUE(system_random().fill(a).has_value());
  ASSERT_TRUE(system_random().fill(b).has_value());
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace sc
