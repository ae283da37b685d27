/*
 * Tests the key list encoding, the associated data of a box, and sealing and opening on a real
 * chain. The key list and context tests work on plain values, while the box tests build a
 * five-state account through ThreeMemberChain and read its head. Together they check that each
 * active recipient gets the same keys, that a removed or foreign computer gets none, and that a
 * box fails to open under another state or tag.
 */
#include "account/account_box.h"

#include <gtest/gtest.h>

#include "account/dh_box.h"
#include "account/hand_built_chain.h"

namespace sc {
namespace {

using testing::HandBuiltAccount;
using testing::new_member;
using testing::test_device;

// Key i is filled from the value i + 1, so neighbouring keys differ and a swapped order shows up
// when bytes are compared.
KeyList numbered_keys(std::size_t count) {
  KeyList keys;
  for (std::size_t i = 0; i < count; ++i) keys.append(testing::filled_key(static_cast<std::uint8_t>(i + 1)).view());
  return keys;
}

TEST(KeyList, EncodesCountThenKeysAndDecodesBack) {
  const KeyList keys = numbered_keys(3);
  const SecretBytes plaintext = encode_key_list(keys);
  // Three keys take an 8-byte count plus 96 key bytes, 104 in all.
  ASSERT_EQ(plaintext.size(), 8u + 3 * 32);
  EXPECT_EQ(read_u64le(plaintext.data()), 3u);
  EXPECT_TRUE(std::ranges::equal(plaintext.view().subspan(8), keys.bytes()));
  auto decoded = decode_key_list(plaintext.view(), 3);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(std::ranges::equal(decoded->bytes(), keys.bytes()));
}

TEST(KeyList, DecodeRefusesCountsAndLengthsThatDoNotFit) {
  // Takes the count and the number of key bytes separately, so that the two can be made to
  // disagree.
  const auto plaintext_of = [](std::uint64_t count, std::size_t key_bytes) {
    Bytes out;
    append_u64le(out, count);
    out.resize(out.size() + key_bytes, 0x5A);
    return out;
  };
  struct Case {
    const char* name;
    Bytes plaintext;
    std::uint64_t key_count;
  };
  // Two keys need 8 + 64 = 72 bytes, so 73 and 71 are both refused. The rows with count 0 and
  // 4,097 agree with their own length and with the given key count, so only the allowed range of
  // counts can refuse them.
  const Case cases[] = {
      {"shorter than the count", Bytes(7, 1), 1},
      {"count differs from the state", plaintext_of(2, 64), 3},
      {"count 0", plaintext_of(0, 0), 0},
      {"count 4,097", plaintext_of(4097, 4097 * 32), 4097},
      {"one byte too many", plaintext_of(2, 65), 2},
      {"one byte too few", plaintext_of(2, 63), 2},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_key_list(c.plaintext, c.key_count);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error(), AccountError::Malformed) << c.name;
  }
  // 4,096 is the largest count accepted, one below the refused row above.
  EXPECT_TRUE(decode_key_list(plaintext_of(4096, 4096 * 32), 4096).has_value());
}

TEST(AccountBoxContext, HoldsLabelStateFieldsAndTagInOrder) {
  AccountState state;
  state.account_id.fill(0x01);
  // Eight different bytes, so a wrong byte order or a shortened field would change the result. The
  // fills 1, 2 and 3 likewise tell the account id, previous hash and tag apart.
  state.sequence = 0x0102030405060708;
  state.previous_hash.fill(0x02);
  state.key_count = 0x1122;
  Digest32 tag;
  tag.fill(0x03);

  Bytes expected;
  append_bytes(expected, as_bytes(std::string_view("sorelind/account-box/v2\0", 24)));
  append_bytes(expected, state.account_id);
  append_u64le(expected, state.sequence);
  append_bytes(expected, state.previous_hash);
  append_u64le(expected, state.key_count);
  append_bytes(expected, tag);
  const AccountBoxContext context = account_box_context(state, tag);
  EXPECT_TRUE(std::ranges::equal(context, expected));
}

// A creates the account, adds B, adds C, rotates a key and removes C: the head
// has 3 keys, A and B active and C removed.
struct ThreeMemberChain {
  HandBuiltAccount account;
  DeviceKeys a = test_device(0);
  DeviceKeys b = test_device(1);
  DeviceKeys c = test_device(2);

  // The five states have key counts 1, 1, 1, 2 and 3: adding a member keeps the count, while
  // rotating and removing each add one key. C is marked removed at index 2, not erased, because
  // positions in the member list must stay fixed.
  ThreeMemberChain() {
    account.accept(account.first_state(a));
    account.accept(account.successor(StateKind::AddMember, a.sign_seed(),
                                     [&](AccountState& s) { s.members.push_back(new_member(b)); }));
    account.accept(account.successor(StateKind::AddMember, a.sign_seed(),
                                     [&](AccountState& s) { s.members.push_back(new_member(c)); }));
    account.accept(account.successor(StateKind::RotateKey, a.sign_seed()));
    account.accept(account.successor(StateKind::RemoveMember, a.sign_seed(),
                                     [&](AccountState& s) { s.members[2].removed = true; }));
  }
  AccountChain chain() const {
    auto verified = verify_state_chain(account.states(), account.identity());
    // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value. If
    // verification failed, value() below would throw.
    EXPECT_TRUE(verified.has_value());
    return std::move(verified).value();
  }
};

TEST(AccountBoxes, EveryActiveCopyAndTheRecoveryCopyHoldTheKeyList) {
  const ThreeMemberChain fixture;
  const AccountChain chain = fixture.chain();
  const AccountState& head = chain_head(chain);
  ASSERT_EQ(head.key_count, 3u);

  // 80 + 32 · 3 = 176 bytes, the same for members and recovery.
  const std::uint64_t expected_box = 80 + 32 * head.key_count;
  EXPECT_EQ(head.members[0].box.size(), expected_box);
  EXPECT_EQ(head.members[1].box.size(), expected_box);
  EXPECT_TRUE(head.members[2].box.empty());
  EXPECT_EQ(head.recovery_box.size(), expected_box);

  for (const DeviceKeys* keys : {&fixture.a, &fixture.b}) {
    auto opened = open_account_box(chain, *keys);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->head, head);
    EXPECT_TRUE(std::ranges::equal(opened->keys.bytes(), fixture.account.keys().bytes()));
  }

  // The recovery key isn't in the member list, so open_account_box can't find it; the box, tag and
  // secret are passed by hand.
  auto recovered = open_state_key_list(head, head.recovery_box, head.recovery_sign_public,
                                       derive_recovery_wrap_secret(fixture.account.recovery_secret()));
  ASSERT_TRUE(recovered.has_value());
  EXPECT_TRUE(std::ranges::equal(recovered->bytes(), fixture.account.keys().bytes()));
}

TEST(AccountBoxes, RemovedOrUnknownComputerIsNotMember) {
  const ThreeMemberChain fixture;
  const AccountChain chain = fixture.chain();
  // C still has a box in the state before the head, but not in the head.
  EXPECT_FALSE(chain.states()[3].members[2].box.empty());
  // C matches an entry of the head on both keys but is refused because that entry is removed;
  // device 7 matches no entry at all.
  for (const DeviceKeys& keys : {fixture.c.clone(), test_device(7)}) {
    const auto opened = open_account_box(chain, keys);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), AccountError::NotMember);
  }
  // Same signing key but another wrapping key is no member either.
  const DeviceKeys mixed = DeviceKeys::from_secrets(fixture.a.sign_seed(), fixture.b.wrap_secret());
  // Each of the two keys belongs to an active member, but no single entry holds both.
  EXPECT_EQ(open_account_box(chain, mixed).error(), AccountError::NotMember);
}

TEST(AccountBoxes, CopyIsBoundToItsStateAndRecipient) {
  const ThreeMemberChain fixture;
  const auto& states = fixture.account.states();
  const AccountState& head = states.back();
  const AccountState& before = states[states.size() - 2];
  const AccountMember& a = head.members[0];
  const AccountMember& b = head.members[1];

  struct Case {
    const char* name;
    const AccountState& context_state;
    Digest32 tag;
  };
  // Each row opens A's own box with A's own secret and changes only the associated data, so a
  // failure comes from the binding and not from a wrong key. In the first row the state before has
  // sequence 3 and 2 keys where the head has sequence 4 and 3 keys.
  const Case cases[] = {
      {"the state before", before, member_fingerprint(a)},
      {"another member's fingerprint", head, member_fingerprint(b)},
      {"the recovery tag", head, head.recovery_sign_public},
  };
  for (const Case& c : cases) {
    // Calls open_dh_box directly, because open_account_box would build the matching context by
    // itself.
    const auto opened = open_dh_box(fixture.a.wrap_secret(), a.box, account_box_context(c.context_state, c.tag));
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error(), AccountError::Crypto) << c.name;
  }
}

TEST(AccountBoxes, SealingMakesFreshBoxesAndReportsRandomness) {
  const ThreeMemberChain fixture;
  AccountState state = fixture.account.head();
  const AccountState original = state;
  const KeyList keys = fixture.account.keys().clone();
  ASSERT_TRUE(seal_account_boxes(state, keys, system_random()).has_value());
  // State fields and keys are unchanged, so a different box can only come from new random input.
  EXPECT_NE(state.members[0].box, original.members[0].box);
  EXPECT_NE(state.recovery_box, original.recovery_box);
  EXPECT_TRUE(state.members[2].box.empty());

  // The second box (member B) needs reads 2 and 3; the third read fails.
  ScriptedRandom random;
  random.fail_from_call(2);
  AccountState failing = fixture.account.head();
  // A's box is sealed first and already replaced when B's fails, so `failing` is now a mix of new
  // and old boxes and isn't used further.
  const auto sealed = seal_account_boxes(failing, keys, random);
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error(), AccountError::Randomness);
}

}  // namespace
}  // namespace sc
