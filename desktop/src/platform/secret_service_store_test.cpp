// Runs against a real Secret Service on a private session bus (see
// tools/with-keyring.sh).
#include "desktop/src/platform/secret_service_store.h"

#include <gtest/gtest.h>

#include "desktop-core/session/local_record.h"

namespace sc {
namespace {

// Both ids are 32 lowercase hex digits; the size and id test below shows that uppercase ones are
// refused.
constexpr std::string_view kAccount = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kOther = "fedcba9876543210fedcba9876543210";

// Folds an error and a missing record into the same marker, so tests that must tell them apart
// look at the result itself.
std::string text_of(const Result<std::optional<SecretBytes>>& loaded) {
  if (!loaded || !loaded->has_value()) return "<none>";
  return std::string((*loaded)->text());
}

// Expects no record under kOther, and a later test stores one there, so on a shared keyring the
// order of the tests matters.
TEST(SecretServiceStore, RoundTripReplaceAndNone) {
  SecretServiceStore store;
  // A missing record is a successful load with an empty optional, not an error.
  auto none = store.load(kOther);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(store.store(kAccount, as_bytes("first record")).has_value());
  EXPECT_EQ(text_of(store.load(kAccount)), "first record");
  ASSERT_TRUE(store.store(kAccount, as_bytes("second record")).has_value());
  EXPECT_EQ(text_of(store.load(kAccount)), "second record");
  // A second store object sees the same record: the store keeps no state.
  EXPECT_EQ(text_of(SecretServiceStore().load(kAccount)), "second record");
  EXPECT_EQ(text_of(store.load(kOther)), "<none>");
}

// Covers each byte value from 0 to 255, so a store that stopped at a zero byte or required valid
// UTF-8 would fail here.
TEST(SecretServiceStore, BinaryBytesSurvive) {
  SecretServiceStore store;
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(store.store(kOther, all).has_value());
  auto loaded = store.load(kOther);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(Bytes((*loaded)->view().begin(), (*loaded)->view().end()), all);
}

// A record of exactly the maximum size is accepted; one byte more, or no bytes, gives Io.
TEST(SecretServiceStore, SizeBoundsAndAccountIdChecks) {
  SecretServiceStore store;
  ASSERT_TRUE(store.store(kAccount, Bytes(kSecretRecordMaxBytes, 'm')).has_value());
  EXPECT_EQ(store.store(kAccount, Bytes(kSecretRecordMaxBytes + 1, 'o')).error(), ErrorCode::Io);
  EXPECT_EQ(store.store(kAccount, Bytes{}).error(), ErrorCode::Io);
  // The two refused writes must leave the earlier record in place.
  EXPECT_EQ(text_of(store.load(kAccount)), std::string(kSecretRecordMaxBytes, 'm'));

  // Uppercase letters make the account id invalid, and load() and store() both answer with Trust.
  EXPECT_EQ(store.load("0123456789ABCDEF0123456789abcdef").error(), ErrorCode::Trust);
  EXPECT_EQ(store.store("0123456789ABCDEF0123456789abcdef", as_bytes("x")).error(), ErrorCode::Trust);
}

// Sends a whole record through save_local(), the keyring and read_local_json(), then compares two
// of its fields to show that the stored bytes still parse.
TEST(SecretServiceStore, DeviceRecordThroughTheKeyring) {
  SecretServiceStore store;
  Local local;
  local.device.resize(64);
  local.master[0] = 42;
  local.signed_create = "AAAA";
  ASSERT_TRUE(save_local(store, kAccount, local).has_value());
  auto loaded = store.load(kAccount);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  auto back = read_local_json((*loaded)->view());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->master[0], 42);
  EXPECT_EQ(back->device.size(), 64u);
}

}  // namespace
}  // namespace sc
