/*
 * Exercises the three state builders with real keys, both for the states they produce and for the
 * exact error of each refusal. Most tests grow a BuiltAccount: a change is built on the opened
 * head, the result is checked and appended, and the box is opened again to see who can still read
 * the keys. Bundles and witnesses are tied to the head they were made for, so they must be made
 * after the last append they are meant to match. ScriptedRandom and ManualClock stand in where a
 * failure of randomness or the passing of time has to be forced.
 */
#include "account/state_builders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>

#include "account/built_account.h"
#include "account/ed25519.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using testing::admit;
using testing::BuiltAccount;

// value() throws when generation fails, so a test never goes on with a half-made device.
DeviceKeys fresh_device() { return generate_device_keys(system_random()).value(); }

Digest32 fingerprint_of(const DeviceKeys& device) { return device_key_fingerprint(device_public_keys(device)); }

// A verified witness of `ref`, as the recovering computer holds it after its check.
VerifiedWitness witness_of(const StateRef& ref, const Clock& clock) {
  // A new service key for each call is enough, because the witness is checked against the public
  // half of the same seed. Only `ref` and the clock decide how a recovery treats the result.
  const SecretKey32 service_seed = random_key32(system_random()).value();
  WitnessNonce nonce;
  // The nonce may be fixed because the challenge and the signed answer share it; a witness
  // carrying another nonce would not answer this challenge.
  nonce.fill(0x5D);
  const WitnessChallenge challenge = new_witness_challenge(nonce, ref.account_id, clock);
  const Witness witness = sign_witness(ref, nonce, service_seed);
  return verify_witness(challenge, ed25519_public_key(service_seed), witness, clock).value();
}

TEST(CreateAccountState, IsAFirstStateSignedByTheRecoveryKey) {
  const SecretKey32 recovery_secret = random_key32(system_random()).value();
  const SecretKey32 master = random_key32(system_random()).value();
  const DeviceKeys device = fresh_device();
  const auto state = create_account_state(recovery_secret, device, master, system_random());
  ASSERT_TRUE(state.has_value());
  const AccountIdentity identity = recovery_public_identity(recovery_secret);
  // A null predecessor means that the state must stand as the first of its chain, which is also
  // how commit_state checks a state for an empty store.
  EXPECT_TRUE(verify_state_successor(*state, identity, nullptr).has_value());
  EXPECT_EQ(state->kind, StateKind::Create);
  EXPECT_EQ(state->key_count, 1u);
  EXPECT_EQ(state->signer, identity.sign_public);
  ASSERT_EQ(state->members.size(), 1u);
  EXPECT_FALSE(state->members[0].removed);
  EXPECT_EQ(member_public_form(state->members[0]), device_public_keys(device));

  // Reading the key back through a verified chain shows that `first_key` was really sealed for
  // `device`, which the public fields above cannot show.
  const AccountChain chain = verify_state_chain({*state}, identity).value();
  const OpenedAccount opened = open_account_box(chain, device).value();
  EXPECT_TRUE(std::ranges::equal(opened.keys.key(0), master.view()));
}

TEST(CreateAccountState, FailsWithoutRandomness) {
  ScriptedRandom broken;
  // The source fails from its very first call. The keys passed in still come from the system
  // source, so only the builder meets the failure.
  broken.fail_from_call(0);
  const auto state = create_account_state(random_key32(system_random()).value(), fresh_device(),
                                          random_key32(system_random()).value(), broken);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error(), AccountError::Randomness);
}

TEST(BuildNextState, EachChangeMakesAVerifiedSuccessor) {
  BuiltAccount account{fresh_device()};
  const DeviceKeys second = fresh_device();
  Digest32 catalog;
  catalog.fill(0xCA);
  // The order matters: the bundle names the founding head, so the addition has to come first, and
  // `second` can be removed only once it is a member.
  const StateChange changes[] = {admit(account, second), RotateKeyChange{}, SetCatalogHashChange{catalog},
                                 RemoveMemberChange{fingerprint_of(second)}};
  const StateKind kinds[] = {StateKind::AddMember, StateKind::RotateKey, StateKind::SetCatalogHash,
                             StateKind::RemoveMember};
  // The account starts with one key. Adding a member keeps 1, the rotation makes 2, the catalogue
  // change keeps 2 and the removal makes 3.
  const std::uint64_t key_counts[] = {1, 2, 2, 3};
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    // Held by value, so the pointer given to verify_state_successor refers to the very state that
    // the change was built on.
    const AccountState before = account.head();
    // The box is opened anew in each round, because the head and its key list must both belong to
    // the state appended last.
    auto next = build_next_state(account.open_as(account.founder()), account.founder(), changes[i], system_random());
    ASSERT_TRUE(next.has_value()) << i << " " << static_cast<int>(next.error());
    EXPECT_TRUE(verify_state_successor(*next, account.identity(), &before).has_value()) << i;
    EXPECT_EQ(next->kind, kinds[i]);
    EXPECT_EQ(next->key_count, key_counts[i]);
    EXPECT_EQ(next->signer, account.founder().sign_public());
    account.append(std::move(*next));
    // The first key stays first through every change.
    EXPECT_TRUE(std::ranges::equal(account.open_as(account.founder()).keys.key(0), account.master().view()));
  }
  // The catalogue hash was set one step before the removal, so this also shows that a later change
  // carries it over.
  EXPECT_EQ(account.head().catalog_hash, catalog);
  // A removed member keeps its place in the list and is only marked, so `second` is still found at
  // index 1.
  EXPECT_TRUE(account.head().members[1].removed);
  EXPECT_EQ(open_account_box(account.chain(), second).error(), AccountError::NotMember);
}

TEST(BuildNextState, AComputerMayRemoveItselfButNotAStranger) {
  BuiltAccount account{fresh_device()};
  const DeviceKeys second = fresh_device();
  account.apply(account.founder(), admit(account, second));

  const auto stranger = build_next_state(account.open_as(account.founder()), account.founder(),
                                         RemoveMemberChange{fingerprint_of(fresh_device())}, system_random());
  EXPECT_EQ(stranger.error(), AccountError::Malformed);

  const auto itself = build_next_state(account.open_as(account.founder()), account.founder(),
                                       RemoveMemberChange{fingerprint_of(account.founder())}, system_random());
  ASSERT_TRUE(itself.has_value());
  EXPECT_TRUE(itself->members[0].removed);
  // From here on the founder is no active member, so the next change has to be signed by `second`.
  account.append(*itself);

  // Removed once, the fingerprint is no active member any more.
  const auto again = build_next_state(account.open_as(second), second,
                                      RemoveMemberChange{fingerprint_of(account.founder())}, system_random());
  EXPECT_EQ(again.error(), AccountError::Malformed);
}

TEST(BuildNextState, ARemovedOrUnknownComputerCannotSign) {
  BuiltAccount account{fresh_device()};
  const DeviceKeys second = fresh_device();
  account.apply(account.founder(), admit(account, second));
  // Opened before the founder is removed, so this view still lists the founder as active. It
  // serves the last case, where the signer was never a member at all.
  OpenedAccount opened = account.open_as(account.founder());
  account.apply(second, RemoveMemberChange{fingerprint_of(account.founder())});

  const OpenedAccount head_keys = account.open_as(second);
  // The founder can no longer open this head itself. Pairing what `second` opened with the
  // founder's device keys gets past the opening and reaches the signer check of build_next_state.
  const OpenedAccount as_seen{head_keys.head, head_keys.keys.clone()};
  EXPECT_EQ(build_next_state(as_seen, account.founder(), RotateKeyChange{}, system_random()).error(),
            AccountError::NotMember);
  EXPECT_EQ(build_next_state(opened, fresh_device(), RotateKeyChange{}, system_random()).error(),
            AccountError::NotMember);
}

TEST(BuildNextState, AddMemberChecksTheBundleAgainstTheHead) {
  BuiltAccount account{fresh_device()};
  const DeviceKeys newcomer = fresh_device();
  // Made for the first head on purpose: the rotation below moves the head on and leaves this
  // bundle behind.
  const AddMemberChange stale_head = admit(account, newcomer);
  account.apply(account.founder(), RotateKeyChange{});
  const OpenedAccount opened = account.open_as(account.founder());

  EXPECT_EQ(build_next_state(opened, account.founder(), stale_head, system_random()).error(), AccountError::Stale);

  const StateRef head = account_state_ref(account.head());
  Id16 other_account = head.account_id;
  // One flipped bit gives a different account id, while the head hash in the bundle stays right.
  // Stale can then come only from the account.
  other_account[0] ^= 1;
  PairingBundle foreign = create_pairing_bundle(newcomer, head.hash, other_account, system_random()).value();
  EXPECT_EQ(build_next_state(opened, account.founder(), AddMemberChange{foreign, pairing_bundle_hash(foreign)},
                             system_random())
                .error(),
            AccountError::Stale);

  AddMemberChange unconfirmed = admit(account, newcomer);
  // The bundle itself is untouched; only the hash that the approver is said to have confirmed
  // differs.
  unconfirmed.bundle_hash[0] ^= 1;
  EXPECT_EQ(build_next_state(opened, account.founder(), unconfirmed, system_random()).error(), AccountError::Crypto);

  AddMemberChange unsigned_bundle = admit(account, newcomer);
  // A damaged signature gives the same Crypto as the unconfirmed hash above, so the error code
  // alone does not tell the two causes apart.
  unsigned_bundle.bundle.signature[10] ^= 1;
  EXPECT_EQ(build_next_state(opened, account.founder(), unsigned_bundle, system_random()).error(),
            AccountError::Crypto);

  // A computer that is already a member cannot be added a second time.
  EXPECT_EQ(build_next_state(opened, account.founder(), admit(account, account.founder()), system_random()).error(),
            AccountError::Malformed);

  // The counter-check: the same opened head, signer and newcomer succeed with an unaltered bundle,
  // so the refusals above come from what each case changed.
  EXPECT_TRUE(build_next_state(opened, account.founder(), admit(account, newcomer), system_random()).has_value());
}

TEST(BuildNextState, RefusesAZeroCatalogHashAKeyListOfTheWrongLengthAndNoRandomness) {
  BuiltAccount account{fresh_device()};
  const OpenedAccount opened = account.open_as(account.founder());
  // The default change holds 32 zero bytes, which may not be used as a catalogue hash.
  EXPECT_EQ(build_next_state(opened, account.founder(), SetCatalogHashChange{}, system_random()).error(),
            AccountError::Malformed);

  OpenedAccount longer{opened.head, opened.keys.clone()};
  // The list now holds two keys while the head still counts one, and the builder must refuse such
  // a mismatch rather than seal it.
  longer.keys.append(account.master().view());
  EXPECT_EQ(build_next_state(longer, account.founder(), RotateKeyChange{}, system_random()).error(),
            AccountError::Malformed);

  ScriptedRandom broken;
  broken.fail_from_call(0);
  EXPECT_EQ(build_next_state(opened, account.founder(), RotateKeyChange{}, broken).error(), AccountError::Randomness);
}

TEST(RecoverAccountState, RemovesEveryMemberAndAddsTheRecoveringComputer) {
  ManualClock clock;
  BuiltAccount account{fresh_device()};
  const DeviceKeys second = fresh_device();
  account.apply(account.founder(), admit(account, second));
  const AccountState before = account.head();

  const DeviceKeys rescuer = fresh_device();
  // Taken before the clock moves, so the witness is exactly 60 seconds old at the recovery and
  // must still be accepted; the next test shows 61 seconds refused.
  const VerifiedWitness witness = witness_of(account_state_ref(before), clock);
  clock.advance(60s);
  auto state = recover_account_state(account.chain(), account.recovery_secret(), rescuer, witness, clock,
                                     system_random());
  ASSERT_TRUE(state.has_value()) << static_cast<int>(state.error());
  EXPECT_TRUE(verify_state_successor(*state, account.identity(), &before).has_value());
  EXPECT_EQ(state->kind, StateKind::Recover);
  EXPECT_EQ(state->signer, account.identity().sign_public);
  // Admitting `second` added no key, so the count goes from 1 to 2.
  EXPECT_EQ(state->key_count, before.key_count + 1);
  // Two former members, now marked removed, and the recovering computer appended after them.
  ASSERT_EQ(state->members.size(), 3u);
  EXPECT_TRUE(state->members[0].removed);
  EXPECT_TRUE(state->members[1].removed);
  EXPECT_FALSE(state->members[2].removed);
  EXPECT_EQ(member_public_form(state->members[2]), device_public_keys(rescuer));

  account.append(std::move(*state));
  const OpenedAccount opened = account.open_as(rescuer);
  // The rescuer was no member when the first key was made, yet gets it along with the new one, so
  // older data stays readable after a recovery.
  EXPECT_EQ(opened.keys.size(), 2u);
  EXPECT_TRUE(std::ranges::equal(opened.keys.key(0), account.master().view()));
  EXPECT_EQ(open_account_box(account.chain(), second).error(), AccountError::NotMember);
}

TEST(RecoverAccountState, NeedsAFreshWitnessOfTheHeadAndTheAccountsOwnSecret) {
  ManualClock clock;
  BuiltAccount account{fresh_device()};
  // The rotation gives the chain a second state, so that there is an earlier one for a witness to
  // name.
  account.apply(account.founder(), RotateKeyChange{});
  const DeviceKeys rescuer = fresh_device();

  const VerifiedWitness of_head = witness_of(account_state_ref(account.head()), clock);
  // Made at the same clock reading as `of_head`, so its refusal is about the state it names and
  // not about its age.
  const VerifiedWitness of_previous = witness_of(account_state_ref(account.chain().states()[0]), clock);
  EXPECT_EQ(recover_account_state(account.chain(), account.recovery_secret(), rescuer, of_previous, clock,
                                  system_random())
                .error(),
            AccountError::Stale);

  const SecretKey32 other_secret = random_key32(system_random()).value();
  EXPECT_EQ(recover_account_state(account.chain(), other_secret, rescuer, of_head, clock, system_random()).error(),
            AccountError::Crypto);

  // A computer that was ever a member cannot be the recovering one.
  EXPECT_EQ(recover_account_state(account.chain(), account.recovery_secret(), account.founder(), of_head, clock,
                                  system_random())
                .error(),
            AccountError::Malformed);

  ScriptedRandom broken;
  broken.fail_from_call(0);
  EXPECT_EQ(
      recover_account_state(account.chain(), account.recovery_secret(), rescuer, of_head, clock, broken).error(),
      AccountError::Randomness);

  // This case comes last because advancing the clock makes `of_head` too old for every later use.
  clock.advance(61s);
  EXPECT_EQ(recover_account_state(account.chain(), account.recovery_secret(), rescuer, of_head, clock,
                                  system_random())
                .error(),
            AccountError::Expired);
}

}  // namespace
}  // namespace sc

namespace sc {
namespace {

// A head at the edge of a bound, made by hand: only the checks that come
// before any sealing look at it.
OpenedAccount edge_head(const BuiltAccount& account, const std::function<void(AccountState&, KeyList&)>& edit) {
  OpenedAccount opened = account.open_as(account.founder());
  // The edit gets the head and the key list together, because a key count that differs from the
  // list's length would be refused as Malformed before the bound under test is reached.
  edit(opened.head, opened.keys);
  return opened;
}

TEST(BuildNextState, StopsAtTheBoundsOfSequenceKeysAndMembers) {
  const BuiltAccount account{fresh_device()};

  const OpenedAccount last_sequence = edge_head(account, [](AccountState& head, KeyList&) {
    // One more step would wrap the 64-bit sequence round to 0, so the builder has to stop here.
    head.sequence = std::numeric_limits<std::uint64_t>::max();
  });
  EXPECT_EQ(build_next_state(last_sequence, account.founder(), RotateKeyChange{}, system_random()).error(),
            AccountError::Limit);

  const OpenedAccount full_keys = edge_head(account, [&](AccountState& head, KeyList& keys) {
    // The count and the list are raised together; repeating one key is enough, since only their
    // number matters here.
    head.key_count = kMaxAccountKeys;
    while (keys.size() < kMaxAccountKeys) keys.append(account.master().view());
  });
  EXPECT_EQ(build_next_state(full_keys, account.founder(), RotateKeyChange{}, system_random()).error(),
            AccountError::Limit);
  // Changes that add no key still fit.
  Digest32 catalog;
  // Any non-zero filling will do; zero bytes would be refused for another reason.
  catalog.fill(1);
  EXPECT_TRUE(build_next_state(full_keys, account.founder(), SetCatalogHashChange{catalog}, system_random()));

  const OpenedAccount full_members = edge_head(account, [](AccountState& head, KeyList&) {
    AccountMember removed;
    removed.removed = true;
    // The counter is spread over two bytes to give each filler member its own signing key: 300
    // becomes 0x2C, 0x01. The member bound is below 65,536, so no pair repeats, and starting at 1
    // avoids an all-zero key.
    for (std::uint32_t i = 1; head.members.size() < kMaxAccountMembers; ++i) {
      removed.sign_public[0] = static_cast<std::uint8_t>(i);
      removed.sign_public[1] = static_cast<std::uint8_t>(i >> 8);
      head.members.push_back(removed);
    }
  });
  // Taken from the edited head, so the bundle matches what the builder sees and the refusal is
  // Limit instead of Stale.
  const StateRef full_ref = account_state_ref(full_members.head);
  const DeviceKeys newcomer = fresh_device();
  const PairingBundle bundle =
      create_pairing_bundle(newcomer, full_ref.hash, full_ref.account_id, system_random()).value();
  EXPECT_EQ(build_next_state(full_members, account.founder(), AddMemberChange{bundle, pairing_bundle_hash(bundle)},
                             system_random())
                .error(),
            AccountError::Limit);
}

}  // namespace
}  // namespace sc
