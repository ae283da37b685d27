/*
 * Tests the record layout, the state reference and the invariants of a single record. Most tests
 * start from sample_state, whose filler content passes check_account_state, and then change a
 * field or a byte to see which error answers. Where two rules are broken at once, the expected
 * error also fixes the order of the checks. The round-trip test takes a hand-built account
 * instead, because its result must also pass the chain rules.
 */
#include "account/account_state.h"

#include <gtest/gtest.h>

#include <functional>

#include "account/hand_built_chain.h"
#include "core/sha256.h"

namespace sc {
namespace {

// Spreads n over three bytes, since a single byte would repeat after 256 members: 30,338 becomes
// 0x82, 0x76, 0x00. The remaining bytes hold the tag, so keys with different tags never collide.
PublicKey32 numbered_key(std::uint8_t tag, std::size_t n) {
  PublicKey32 key;
  key.fill(tag);
  key[0] = static_cast<std::uint8_t>(n);
  key[1] = static_cast<std::uint8_t>(n >> 8);
  key[2] = static_cast<std::uint8_t>(n >> 16);
  return key;
}

// A state that satisfies every invariant of a single record; its boxes are
// filler bytes of the right length (the record checks do not open them).
AccountState sample_state(std::size_t active, std::size_t removed, std::uint64_t key_count) {
  AccountState state;
  state.account_id.fill(0x0A);
  state.recovery_sign_public.fill(0xEE);
  state.recovery_wrap_public.fill(0xEF);
  state.sequence = 7;
  state.previous_hash.fill(0x77);
  state.key_count = key_count;
  state.kind = StateKind::RotateKey;
  // The same key as member 0 signs with, although the record checks do not look at the signer.
  state.signer = numbered_key(0x51, 0);
  // Has to follow the length rule of check_account_state, or the sample itself would be refused.
  const std::size_t box_bytes = 80 + 32 * key_count;
  for (std::size_t i = 0; i < active + removed; ++i) {
    AccountMember member;
    member.sign_public = numbered_key(0x51, i);
    member.wrap_public = numbered_key(0x52, i);
    // Active members come first: sample_state(2, 1, 3) makes members 0 and 1 active and leaves
    // member 2 removed without a box. The edits in the tests below rely on these positions.
    member.removed = i >= active;
    if (!member.removed) member.box.assign(box_bytes, static_cast<std::uint8_t>(i));
    state.members.push_back(std::move(member));
  }
  state.recovery_box.assign(box_bytes, 0xB0);
  state.catalog_hash.fill(0xCA);
  state.signature.fill(0x5E);
  return state;
}

// Written out again here, like the other offsets in these tests, so that a shifted field makes
// them fail instead of moving along with the encoder.
constexpr std::size_t kMemberCountOffset = 169;

void expect_parse_error(const Bytes& record, AccountError error, const char* name) {
  const auto parsed = parse_account_state(record);
  // A failure ends this helper but not the calling test, so later table rows still run. It also
  // keeps error() from being read on a result that holds a state.
  ASSERT_FALSE(parsed.has_value()) << name;
  EXPECT_EQ(parsed.error(), error) << name;
}

TEST(AccountState, WireLayoutAndSigningMessage) {
  const AccountState state = sample_state(2, 1, 3);
  const Bytes unsigned_record = encode_account_state(state);
  const Bytes record = encode_signed_account_state(state);
  ASSERT_EQ(record.size(), unsigned_record.size() + 64);
  EXPECT_EQ(record.size(), signed_account_state_size(state));
  EXPECT_TRUE(std::equal(unsigned_record.begin(), unsigned_record.end(), record.begin()));
  EXPECT_TRUE(std::equal(state.signature.begin(), state.signature.end(), record.end() - 64));

  const Bytes magic = {'S', 'C', 'A', 'C', 'T', 2, 0, 0};
  EXPECT_TRUE(std::equal(magic.begin(), magic.end(), record.begin()));
  EXPECT_EQ(record[8], 0x0A);
  // The sequence starts after 8 + 16 + 32 + 32 = 88 bytes, and the key count after 8 more for the
  // sequence and 32 for the previous hash, at 128.
  EXPECT_EQ(read_u64le(record.data() + 88), 7u);
  EXPECT_EQ(read_u64le(record.data() + 128), 3u);
  EXPECT_EQ(record[136], static_cast<std::uint8_t>(StateKind::RotateKey));
  EXPECT_EQ(read_u32le(record.data() + kMemberCountOffset), 3u);
  EXPECT_EQ(read_u32le(record.data() + 173 + 65), 80u + 32 * 3);  // first member's box length
  EXPECT_EQ(record[173 + 64], 0);                                  // first member active

  const Bytes message = account_state_signing_message(state);
  // The explicit length keeps the final zero byte, where a view made from the literal alone would
  // stop: 25 characters and the zero make 26.
  const std::string_view label("sorelind/account-state/v2\0", 26);
  ASSERT_EQ(message.size(), 26 + unsigned_record.size());
  EXPECT_TRUE(std::equal(label.begin(), label.end(), message.begin()));
  EXPECT_TRUE(std::equal(unsigned_record.begin(), unsigned_record.end(), message.begin() + 26));
}

TEST(AccountState, SignedStateRoundTripsThroughParse) {
  testing::HandBuiltAccount account;
  const DeviceKeys device = testing::test_device(0);
  const AccountState state = account.first_state(device);
  const auto parsed = parse_account_state(encode_signed_account_state(state));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, state);
  // Goes beyond what the parser checks: with no predecessor given, the decoded state has to be
  // accepted as the first of its chain.
  EXPECT_TRUE(verify_state_successor(*parsed, account.identity(), nullptr).has_value());
}

TEST(AccountState, RefCoversTheWholeSignedRecord) {
  AccountState state = sample_state(1, 0, 1);
  const StateRef ref = account_state_ref(state);
  EXPECT_EQ(ref.hash, sha256(encode_signed_account_state(state)));
  EXPECT_EQ(ref.account_id, state.account_id);
  EXPECT_EQ(ref.sequence, state.sequence);
  // Flips one bit of the last signature byte. The unsigned part stays the same, so the hash can
  // change only if it covers the signature.
  state.signature[63] ^= 1;
  EXPECT_NE(account_state_ref(state).hash, ref.hash);
}

TEST(AccountState, ActiveMemberKeysKeepMemberOrder) {
  AccountState state = sample_state(3, 1, 1);
  // Makes a gap in the middle, next to the removed member already at the end. Members 0 and 2
  // remain, so the second key returned must be that of member 2.
  state.members[1].removed = true;
  state.members[1].box.clear();
  const auto keys = active_member_keys(state);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], member_public_form(state.members[0]));
  EXPECT_EQ(keys[1], member_public_form(state.members[2]));
}

TEST(AccountState, LargestRecordParsesAndOneByteMoreIsLimitFirst) {
  // 273 fixed bytes + 69 per member + (active + 1) boxes of 80 + 32·52 bytes.
  const AccountState state = sample_state(1, 30'338, 52);
  const Bytes record = encode_signed_account_state(state);
  // 273 + 69 × 30,339 + 2 × 1,744 = 2,097,152, exactly the limit, so this record shows that the
  // bound itself is still allowed.
  ASSERT_EQ(record.size(), kMaxAccountStateBytes);
  const auto parsed = parse_account_state(record);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->members.size(), 30'339u);

  Bytes longer = record;
  longer.push_back(0);
  expect_parse_error(longer, AccountError::Limit, "one byte over");
  // Now the size and the magic are both wrong, and Limit shows that the size is judged first.
  longer[0] = 'X';
  expect_parse_error(longer, AccountError::Limit, "one byte over with a wrong magic");
}

TEST(AccountState, SizeIsCheckedBeforeBoxes) {
  // One byte over the record limit made by a box one byte too long: the size
  // bound answers before the box-length invariant.
  AccountState state = sample_state(1, 30'338, 52);
  state.members[0].box.push_back(0);
  ASSERT_EQ(signed_account_state_size(state), kMaxAccountStateBytes + 1);
  EXPECT_EQ(check_account_state(state).error(), AccountError::Limit);
}

TEST(AccountState, DuplicatesFarApartAmongManyMembersAreFound) {
  AccountState state = sample_state(1, 20'000, 1);
  ASSERT_TRUE(check_account_state(state).has_value());
  // Both members are removed ones, so this also shows that the keys of removed members still count
  // as taken.
  state.members[19'999].wrap_public = state.members[3].wrap_public;
  EXPECT_EQ(check_account_state(state).error(), AccountError::Malformed);
  // A key with an unused tag makes the X25519 keys distinct again, so the next refusal can come
  // only from the repeated Ed25519 key.
  state.members[19'999].wrap_public = numbered_key(0x60, 0);
  state.members[12'345].sign_public = state.members[0].sign_public;
  EXPECT_EQ(check_account_state(state).error(), AccountError::Malformed);
}

TEST(AccountState, ParseRefusesMalformedLayouts) {
  const AccountState base = sample_state(2, 1, 2);
  const Bytes record = encode_signed_account_state(base);
  const auto edited = [&](const std::function<void(Bytes&)>& edit) {
    Bytes copy = record;
    edit(copy);
    return copy;
  };
  // Returns the bare 173-byte header with the count in little-endian order. A count of 30,393 is
  // within the limit and fails only when the first member is missing, while 30,394 is refused
  // before any member is looked for.
  const auto with_count = [&](std::uint32_t count) {
    Bytes header(record.begin(), record.begin() + 173);
    header[kMemberCountOffset] = static_cast<std::uint8_t>(count);
    header[kMemberCountOffset + 1] = static_cast<std::uint8_t>(count >> 8);
    header[kMemberCountOffset + 2] = static_cast<std::uint8_t>(count >> 16);
    header[kMemberCountOffset + 3] = static_cast<std::uint8_t>(count >> 24);
    return header;
  };
  struct Case {
    const char* name;
    Bytes record;
    AccountError error;
  };
  // The cut at 136 bytes ends just before the kind, and the one at 172 is a byte short of the
  // fixed part. Setting the top byte of the first box length to 0x7F asks for about 2 GiB. With
  // the count one higher, the parser reads the recovery box as a fourth member, whose flag byte
  // falls on the 0xB0 filler and is neither 0 nor 1.
  const Case cases[] = {
      {"empty", Bytes{}, AccountError::Malformed},
      {"magic only, 7 bytes", Bytes(record.begin(), record.begin() + 7), AccountError::Malformed},
      {"other magic", edited([](Bytes& r) { r[5] = 3; }), AccountError::Malformed},
      {"136 bytes", Bytes(record.begin(), record.begin() + 136), AccountError::Malformed},
      {"kind 6", edited([](Bytes& r) { r[136] = 6; }), AccountError::Malformed},
      {"172 bytes", Bytes(record.begin(), record.begin() + 172), AccountError::Malformed},
      {"member count 0", with_count(0), AccountError::Limit},
      {"member count 30,394 before any member", with_count(30'394), AccountError::Limit},
      {"member count 30,393 without members", with_count(30'393), AccountError::Malformed},
      {"one byte after the signature", edited([](Bytes& r) { r.push_back(0); }), AccountError::Malformed},
      {"one byte missing", edited([](Bytes& r) { r.pop_back(); }), AccountError::Malformed},
      {"removed byte 2", edited([](Bytes& r) { r[173 + 64] = 2; }), AccountError::Malformed},
      {"box length past the end", edited([](Bytes& r) { r[173 + 65 + 3] = 0x7F; }), AccountError::Malformed},
      {"member count one higher", edited([](Bytes& r) { ++r[kMemberCountOffset]; }), AccountError::Malformed},
  };
  for (const Case& c : cases) expect_parse_error(c.record, c.error, c.name);
}

TEST(AccountState, CheckRefusesBrokenInvariants) {
  struct Case {
    const char* name;
    std::function<void(AccountState&)> edit;
    AccountError error;
  };
  // The edits assume two active members, one removed member and boxes of 80 + 64 = 144 bytes. The
  // removed member is given a box of just that length, so only its flag makes the box wrong. Both
  // bad key counts also leave every active box with a wrong length, so Limit shows that the count
  // is judged before the boxes.
  const Case cases[] = {
      {"no members", [](AccountState& s) { s.members.clear(); }, AccountError::Limit},
      {"key count 0", [](AccountState& s) { s.key_count = 0; }, AccountError::Limit},
      {"key count 4,097", [](AccountState& s) { s.key_count = 4097; }, AccountError::Limit},
      {"removed member with a box",
       [](AccountState& s) { s.members[2].box.assign(80 + 64, 1); }, AccountError::Malformed},
      {"active box one byte short", [](AccountState& s) { s.members[0].box.pop_back(); }, AccountError::Malformed},
      {"recovery box one byte long", [](AccountState& s) { s.recovery_box.push_back(0); },
       AccountError::Malformed},
      {"same X25519 key, other Ed25519 key",
       [](AccountState& s) { s.members[2].wrap_public = s.members[0].wrap_public; }, AccountError::Malformed},
      {"same Ed25519 key, other X25519 key",
       [](AccountState& s) { s.members[1].sign_public = s.members[0].sign_public; }, AccountError::Malformed},
      {"same public form", [](AccountState& s) { s.members.push_back(s.members[0]); }, AccountError::Malformed},
      {"member signs with the recovery key",
       [](AccountState& s) { s.members[1].sign_public = s.recovery_sign_public; }, AccountError::Malformed},
      {"member wraps with the recovery key",
       [](AccountState& s) { s.members[1].wrap_public = s.recovery_wrap_public; }, AccountError::Malformed},
      {"no active member",
       [](AccountState& s) {
         // The boxes are emptied together with the flags; otherwise the box-length rule would
         // answer Malformed first and the rule about active members would not be reached.
         for (AccountMember& m : s.members) {
           m.removed = true;
           m.box.clear();
         }
       },
       AccountError::Malformed},
  };
  for (const Case& c : cases) {
    AccountState state = sample_state(2, 1, 2);
    // Confirms that the unedited state is valid, so the refusal that follows is due to the edit.
    ASSERT_TRUE(check_account_state(state).has_value());
    c.edit(state);
    const auto checked = check_account_state(state);
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error(), c.error) << c.name;
    // The parser returns the checker's answer for the same record.
    if (!state.members.empty()) expect_parse_error(encode_signed_account_state(state), c.error, c.name);
  }
}

}  // namespace
}  // namespace sc
