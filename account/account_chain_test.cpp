/*
 * Tests chain verification on an account whose states are built and signed by hand. The fixture
 * makes a valid seven-state history, and most tests then derive one more state from its head,
 * spoil a single aspect and expect a specific error. Tampered candidates go through both
 * verify_state_successor and verify_state_chain, which must agree. Separate tests cover first
 * states, the size limits and references to states, where the order of the checks decides which
 * error is reported.
 */
#include "account/account_chain.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "account/hand_built_chain.h"

namespace sc {
namespace {

using testing::HandBuiltAccount;
using testing::new_member;
using testing::test_device;

// A creates the account and adds B and C; C is removed, a key is rotated, D is
// added, the catalogue hash is set. Every state is made by hand.
class AccountChainTest : public ::testing::Test {
 public:
  // Gives sequences 0 to 6 with key counts 1, 1, 1, 2, 3, 3 and 3. The head lists A, B, C and D at
  // indexes 0 to 3, with C removed, and the cases below rely on these positions. B signs the
  // addition of C, which shows that an added member may sign as well as the first one.
  void SetUp() override {
    account.accept(account.first_state(a));
    account.accept(account.successor(StateKind::AddMember, a.sign_seed(),
                                     [&](AccountState& s) { s.members.push_back(new_member(b)); }));
    account.accept(account.successor(StateKind::AddMember, b.sign_seed(),
                                     [&](AccountState& s) { s.members.push_back(new_member(c)); }));
    account.accept(account.successor(StateKind::RemoveMember, a.sign_seed(),
                                     [&](AccountState& s) { s.members[2].removed = true; }));
    account.accept(account.successor(StateKind::RotateKey, b.sign_seed()));
    account.accept(account.successor(StateKind::AddMember, a.sign_seed(),
                                     [&](AccountState& s) { s.members.push_back(new_member(d)); }));
    account.accept(account.successor(StateKind::SetCatalogHash, a.sign_seed(),
                                     [&](AccountState& s) { s.catalog_hash.fill(0xCA); }));
  }

  // Verifies a copy of the states, so tests can go on using `account` to build further candidates.
  AccountChain verified() const {
    auto chain = verify_state_chain(account.states(), account.identity());
    EXPECT_TRUE(chain.has_value());
    return std::move(chain).value();
  }

  HandBuiltAccount account;
  DeviceKeys a = test_device(0);
  DeviceKeys b = test_device(1);
  DeviceKeys c = test_device(2);
  DeviceKeys d = test_device(3);
  DeviceKeys outsider = test_device(9);
};

TEST_F(AccountChainTest, HandBuiltChainVerifies) {
  const AccountChain chain = verified();
  ASSERT_EQ(chain.states().size(), 7u);
  EXPECT_EQ(chain.identity(), account.identity());
  EXPECT_EQ(chain_head(chain), account.head());
  // One key from the creation, one from removing C and one from the rotation; adding members and
  // setting the catalogue hash add none.
  EXPECT_EQ(chain_head(chain).key_count, 3u);
}

TEST_F(AccountChainTest, AppendExtendsAndLeavesTheGivenChainUntouched) {
  const AccountChain chain = verified();
  // Building a successor doesn't accept it, so `account` still ends at sequence 6 and `next` has
  // sequence 7.
  const AccountState next = account.successor(StateKind::RotateKey, a.sign_seed());
  auto longer = append_state(chain, next);
  ASSERT_TRUE(longer.has_value());
  EXPECT_EQ(longer->states().size(), 8u);
  EXPECT_EQ(chain_head(*longer), next);
  EXPECT_EQ(chain.states().size(), 7u);

  AccountState bad = next;
  // The state now says 8 where 7 is due. Its signature no longer fits either, but the sequence is
  // compared first, so the answer is Stale and not Crypto.
  bad.sequence += 1;
  const auto refused = append_state(chain, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), AccountError::Stale);
  EXPECT_EQ(chain.states().size(), 7u);
}

TEST_F(AccountChainTest, RecoverStateSignedByTheRecoveryKeyVerifies) {
  const DeviceKeys e = test_device(4);
  const AccountState recover =
      account.successor(StateKind::Recover, account.recovery_signing_seed(), [&](AccountState& s) {
        // Marks C again although it was removed before; the rule only asks that no old member is
        // left active.
        for (AccountMember& m : s.members) m.removed = true;
        s.members.push_back(new_member(e));
      });
  const auto chain = append_state(verified(), recover);
  ASSERT_TRUE(chain.has_value());
  // Only E remains, out of five entries in the list.
  EXPECT_EQ(active_member_keys(chain_head(*chain)).size(), 1u);
}

struct SuccessorCase {
  const char* name;
  // Takes the fixture by its base type. The lambdas reach its data through that reference from
  // outside the class, which is why those members are public.
  std::function<AccountState(AccountChainTest&)> make;
  AccountError error;
};

class TamperedSuccessorTest : public AccountChainTest {
 protected:
  // Runs as a void function so that ASSERT can be used; a failed ASSERT ends only this case and
  // the loop over the cases goes on.
  void expect_refused(const SuccessorCase& c) {
    const AccountState candidate = c.make(*this);
    // Each candidate is a sound record on its own; only the chain rules refuse it.
    ASSERT_TRUE(check_account_state(candidate).has_value()) << c.name;
    const auto checked = verify_state_successor(candidate, account.identity(), &account.head());
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error(), c.error) << c.name;
    // The whole-chain verification and append give the same answer.
    std::vector<AccountState> states = account.states();
    states.push_back(candidate);
    const auto chain = verify_state_chain(states, account.identity());
    ASSERT_FALSE(chain.has_value()) << c.name;
    EXPECT_EQ(chain.error(), c.error) << c.name;
  }
};

TEST_F(TamperedSuccessorTest, EachTamperingGivesItsError) {
  using K = StateKind;
  // Takes the state by value and returns it signed again, leaving the caller's state as it was.
  const auto resigned = [](AccountState s, const SecretKey32& seed) {
    testing::sign_state(s, seed);
    return s;
  };
  const SuccessorCase cases[] = {
      {"signed by a computer that never was a member",
       [](AccountChainTest& t) { return t.account.successor(K::RotateKey, t.outsider.sign_seed()); },
       AccountError::NotMember},
      {"signer names a member, signature by another key",
       [](AccountChainTest& t) {
         // The outsider signs first and the signer field is changed to A afterwards. The lookup
         // then finds A as an active member, so only the signature check with A's key can refuse
         // it.
         AccountState s = t.account.successor(K::RotateKey, t.outsider.sign_seed());
         s.signer = t.a.sign_public();
         return s;
       },
       AccountError::Crypto},
      {"signed by the removed member",
       [](AccountChainTest& t) { return t.account.successor(K::RotateKey, t.c.sign_seed()); },
       AccountError::NotMember},
      {"add member signed by the removed member",
       [](AccountChainTest& t) {
         // The change itself is a valid addition; it fails only because C is no longer active in
         // the predecessor, where the signer is looked up.
         return t.account.successor(K::AddMember, t.c.sign_seed(),
                                    [&](AccountState& s) { s.members.push_back(new_member(t.outsider)); });
       },
       AccountError::NotMember},
      {"sequence skips one",
       [](AccountChainTest& t) {
         // Gives 8 where the head's 6 calls for 7.
         return t.account.successor(K::RotateKey, t.a.sign_seed(), [](AccountState& s) { ++s.sequence; });
       },
       AccountError::Stale},
      {"sequence repeats the predecessor's",
       [](AccountChainTest& t) {
         // Gives 6, the head's own sequence.
         return t.account.successor(K::RotateKey, t.a.sign_seed(), [](AccountState& s) { --s.sequence; });
       },
       AccountError::Stale},
      {"previous hash of the state before the predecessor",
       [](AccountChainTest& t) {
         const auto& states = t.account.states();
         // The hash of state 5, a real state of this chain, but state 7 must name state 6.
         const Digest32 older = account_state_ref(states[states.size() - 2]).hash;
         return t.account.successor(K::RotateKey, t.a.sign_seed(), [&](AccountState& s) { s.previous_hash = older; });
       },
       AccountError::Stale},
      {"changed recovery wrapping key",
       [](AccountChainTest& t) {
         // A well-formed key that belongs to another recovery secret. It is compared with the
         // identity before any successor rule, hence Crypto and not Malformed.
         const PublicKey32 other = recovery_public_identity(testing::filled_key(0x5A)).wrap_public;
         return t.account.successor(K::RotateKey, t.a.sign_seed(), [&](AccountState& s) {
           s.recovery_wrap_public = other;
         });
       },
       AccountError::Crypto},
      {"changed account id",
       [](AccountChainTest& t) {
         return t.account.successor(K::RotateKey, t.a.sign_seed(), [](AccountState& s) { s.account_id[0] ^= 1; });
       },
       AccountError::Crypto},
      {"key count shrinks",
       [](AccountChainTest& t) {
         // Adding a member must keep the count at 3; here it drops to 2.
         return t.account.successor(K::AddMember, t.a.sign_seed(), [&](AccountState& s) {
           s.members.push_back(new_member(t.outsider));
           --s.key_count;
         });
       },
       AccountError::Malformed},
      {"remove member keeps the key count",
       [](AccountChainTest& t) {
         return t.account.successor(K::RemoveMember, t.a.sign_seed(), [](AccountState& s) {
           s.members[1].removed = true;
           // A removal arrives here with 4 keys, so this takes it back to the predecessor's 3. The
           // removal itself is valid, which leaves the missing new key as the reason for refusal.
           --s.key_count;
         });
       },
       AccountError::Malformed},
      {"remove member marks two",
       [](AccountChainTest& t) {
         // B and D were both active, so the change check counts two new removals where exactly one
         // is allowed.
         return t.account.successor(K::RemoveMember, t.a.sign_seed(), [&](AccountState& s) {
           s.members[1].removed = true;
           s.members[3].removed = true;
         });
       },
       AccountError::Malformed},
      {"remove member also adds one",
       [](AccountChainTest& t) {
         // Exactly one member is removed, as required, but the list also grows from 4 to 5.
         return t.account.successor(K::RemoveMember, t.a.sign_seed(), [&](AccountState& s) {
           s.members.push_back(new_member(t.outsider));
           s.members[1].removed = true;
         });
       },
       AccountError::Malformed},
      {"add member also removes one",
       [](AccountChainTest& t) {
         // The appended member is fine; the one new removal beside it is not allowed for this
         // kind.
         return t.account.successor(K::AddMember, t.a.sign_seed(), [&](AccountState& s) {
           s.members.push_back(new_member(t.outsider));
           s.members[1].removed = true;
         });
       },
       AccountError::Malformed},
      {"add member appends a removed member",
       [](AccountChainTest& t) {
         // The list grows by one as it should, but the last entry isn't active.
         return t.account.successor(K::AddMember, t.a.sign_seed(), [&](AccountState& s) {
           s.members.push_back(new_member(t.outsider));
           s.members.back().removed = true;
         });
       },
       AccountError::Malformed},
      {"rotate key adds a member",
       [](AccountChainTest& t) {
         return t.account.successor(K::RotateKey, t.a.sign_seed(),
                                    [&](AccountState& s) { s.members.push_back(new_member(t.outsider)); });
       },
       AccountError::Malformed},
      {"rotate key changes the catalogue hash",
       [](AccountChainTest& t) {
         // Refused by the catalogue rule, which runs before the member list is compared.
         return t.account.successor(K::RotateKey, t.a.sign_seed(), [](AccountState& s) { s.catalog_hash[0] ^= 1; });
       },
       AccountError::Malformed},
      {"a removed member comes back",
       [](AccountChainTest& t) {
         // C is at index 2; a removed entry may not become active again, whoever signs.
         return t.account.successor(K::RotateKey, t.a.sign_seed(), [](AccountState& s) { s.members[2].removed = false; });
       },
       AccountError::Malformed},
      {"an old position holds other keys",
       [](AccountChainTest& t) {
         // Replaces the keys of C, which is already removed, to show that removed entries are
         // fixed as well.
         return t.account.successor(K::RotateKey, t.a.sign_seed(), [&](AccountState& s) {
           s.members[2].sign_public = t.outsider.sign_public();
           s.members[2].wrap_public = t.outsider.wrap_public();
         });
       },
       AccountError::Malformed},
      {"a member is dropped from the list",
       [](AccountChainTest& t) {
         // Leaves 3 entries against 4. The length check has to catch this before entries are
         // compared by index.
         return t.account.successor(K::RotateKey, t.a.sign_seed(), [](AccountState& s) { s.members.pop_back(); });
       },
       AccountError::Malformed},
      {"create as a successor",
       [](AccountChainTest& t) { return t.account.successor(K::Create, t.a.sign_seed()); },
       AccountError::Malformed},
      {"recover signed by a member key",
       [](AccountChainTest& t) {
         // The member list has the right shape for a recovery, so the signer is what fails: A is a
         // member, but Recover accepts only the recovery key.
         return t.account.successor(K::Recover, t.a.sign_seed(), [&](AccountState& s) {
           for (AccountMember& m : s.members) m.removed = true;
           s.members.push_back(new_member(t.outsider));
         });
       },
       AccountError::NotMember},
      {"recover leaves an old member active",
       [](AccountChainTest& t) {
         // Signed by the right key, but B and D are still active.
         return t.account.successor(K::Recover, t.account.recovery_signing_seed(), [&](AccountState& s) {
           s.members[0].removed = true;
           s.members.push_back(new_member(t.outsider));
         });
       },
       AccountError::Malformed},
      {"one flipped signature byte",
       [resigned](AccountChainTest& t) {
         // The state is valid and signed by A until one bit of the signature changes, so every
         // earlier check passes and the signature check refuses it.
         AccountState s = resigned(t.account.successor(K::RotateKey, t.a.sign_seed()), t.a.sign_seed());
         s.signature[5] ^= 1;
         return s;
       },
       AccountError::Crypto},
  };
  for (const SuccessorCase& c : cases) expect_refused(c);
}

TEST_F(AccountChainTest, PredecessorAtTheLastSequenceIsLimit) {
  AccountState predecessor = account.head();
  // `next` has sequence 7 and would be Stale against this predecessor, but the limit is tested
  // before the sequences are compared.
  predecessor.sequence = std::numeric_limits<std::uint64_t>::max();
  const AccountState next = account.successor(StateKind::RotateKey, a.sign_seed());
  EXPECT_EQ(verify_state_successor(next, account.identity(), &predecessor).error(), AccountError::Limit);
}

TEST(AccountChainFirstState, DeviationsAreMalformedAndABadSignatureIsCrypto) {
  const DeviceKeys a = test_device(0);
  const DeviceKeys b = test_device(1);
  struct Case {
    const char* name;
    std::function<void(AccountState&)> edit;
    bool sign_with_member;
    AccountError error;
  };
  // The last row changes no field by hand. Signing with the member's key makes the signer differ
  // from the recovery key, and the shape check sees that before the signature is checked.
  const Case cases[] = {
      {"sequence 1", [](AccountState& s) { s.sequence = 1; }, false, AccountError::Malformed},
      {"non-zero previous hash", [](AccountState& s) { s.previous_hash[31] = 1; }, false, AccountError::Malformed},
      {"kind AddMember", [](AccountState& s) { s.kind = StateKind::AddMember; }, false, AccountError::Malformed},
      {"two members", [&](AccountState& s) { s.members.push_back(new_member(b)); }, false, AccountError::Malformed},
      {"signed by its own member", [](AccountState&) {}, true, AccountError::Malformed},
  };
  for (const Case& c : cases) {
    HandBuiltAccount account;
    AccountState state = account.first_state(a);
    c.edit(state);
    KeyList keys = account.keys().clone();
    // Sealing must follow the edit, because the boxes are bound to fields such as the sequence and
    // previous hash and a second member needs a box of its own. Signing comes last, so that each
    // row fails for its edit alone.
    ASSERT_TRUE(seal_account_boxes(state, keys, system_random()).has_value());
    testing::sign_state(state, c.sign_with_member ? a.sign_seed().clone() : account.recovery_signing_seed());
    const auto checked = verify_state_successor(state, account.identity(), nullptr);
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error(), c.error) << c.name;
  }

  HandBuiltAccount account;
  AccountState two_keys = account.first_state(a);
  KeyList keys = account.keys().clone();
  // Kept out of the table because the rows there seal the account's single key. Here the key list
  // grows along with key_count, so the boxes fit the state and only the rule of one key in a first
  // state is broken.
  keys.append(testing::filled_key(0x33).view());
  two_keys.key_count = 2;
  ASSERT_TRUE(seal_account_boxes(two_keys, keys, system_random()).has_value());
  testing::sign_state(two_keys, account.recovery_signing_seed());
  EXPECT_EQ(verify_state_successor(two_keys, account.identity(), nullptr).error(), AccountError::Malformed);

  AccountState bad_signature = account.first_state(a);
  bad_signature.signature[0] ^= 1;
  EXPECT_EQ(verify_state_successor(bad_signature, account.identity(), nullptr).error(), AccountError::Crypto);

  // The unchanged state passes, so the refusals above come from the edits. The same state is then
  // refused under an identity with another account id.
  const AccountState good = account.first_state(a);
  EXPECT_TRUE(verify_state_successor(good, account.identity(), nullptr).has_value());
  AccountIdentity other = account.identity();
  other.account_id[0] ^= 1;
  EXPECT_EQ(verify_state_successor(good, other, nullptr).error(), AccountError::Crypto);
}

TEST(AccountChainLimits, CountAndTotalSizeAreBoundedBeforeVerification) {
  HandBuiltAccount account;
  const AccountState first = account.first_state(test_device(0));
  EXPECT_EQ(verify_state_chain({}, account.identity()).error(), AccountError::Limit);
  // One more than the 4,096 states allowed. The count is tested first, so it doesn't matter that
  // the copies are no successors of each other.
  EXPECT_EQ(verify_state_chain(std::vector<AccountState>(4097, first), account.identity()).error(),
            AccountError::Limit);

  // Eight records of the largest size add up to exactly 16,777,216 bytes.
  AccountState large = first;
  // Grows the recovery box by exactly the bytes missing up to the largest record, which relies on
  // each box byte adding one byte to the encoding.
  large.recovery_box.assign(kMaxAccountStateBytes - signed_account_state_size(first) + first.recovery_box.size(), 0);
  ASSERT_EQ(signed_account_state_size(large), kMaxAccountStateBytes);
  std::vector<AccountState> states(8, large);
  const auto at_bound = verify_state_chain(states, account.identity());
  ASSERT_FALSE(at_bound.has_value());
  EXPECT_NE(at_bound.error(), AccountError::Limit);  // within the bound, refused for its boxes
  // One byte more makes the total 16,777,217, the smallest size over the bound.
  states.back().recovery_box.push_back(0);
  EXPECT_EQ(verify_state_chain(states, account.identity()).error(), AccountError::Limit);
}

TEST_F(AccountChainTest, StateRefsOfTheChainAreAcceptedOthersAreNot) {
  const AccountChain chain = verified();
  for (const AccountState& state : chain.states()) {
    EXPECT_TRUE(check_state_ref(chain, account_state_ref(state)).has_value());
  }
  const StateRef head = account_state_ref(chain_head(chain));

  StateRef past_end = head;
  // The chain has sequences 0 to 6, so 7 is the first that names no state.
  past_end.sequence = chain.states().size();
  EXPECT_EQ(check_state_ref(chain, past_end).error(), AccountError::Stale);

  StateRef other_account = head;
  // Sequence and hash still match the head; the account id is compared first and gives Crypto.
  other_account.account_id[0] ^= 1;
  EXPECT_EQ(check_state_ref(chain, other_account).error(), AccountError::Crypto);

  StateRef other_hash = head;
  other_hash.hash[0] ^= 1;
  EXPECT_EQ(check_state_ref(chain, other_hash).error(), AccountError::Stale);

  StateRef older_hash = head;
  // The hash of state 1 under sequence 6. Both parts occur in the chain, but a reference must
  // match the state at its own sequence.
  older_hash.hash = account_state_ref(chain.states()[1]).hash;
  EXPECT_EQ(check_state_ref(chain, older_hash).error(), AccountError::Stale);
}

}  // namespace
}  // namespace sc
