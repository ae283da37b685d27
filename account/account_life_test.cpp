// One account's life, made only from the key, pairing, witness, store and
// builder functions: it is created, a second computer pairs, a computer is
// removed, and the account is recovered with a witness from the store. Every
// state passes through the store, which verifies it as a successor again.
#include <gtest/gtest.h>

#include <chrono>

#include "account/account_box.h"
#include "account/account_chain.h"
#include "account/account_key32.h"
#include "account/device_keys.h"
#include "account/ed25519.h"
#include "account/pair.h"
#include "account/recovery_keys.h"
#include "account/scratch_directory.h"
#include "account/state_builders.h"
#include "account/state_chain_store.h"
#include "account/witness.h"

namespace sc {
namespace {

using namespace std::chrono_literals;

// What the server does with a state sent to it: store it after its own checks,
// and hand the whole chain back, which the receiving computer verifies again.
AccountChain publish(const StateChain& store, const AccountState& state, const AccountIdentity& identity) {
  const auto before = load_verified_chain(store);
  const AccountState* predecessor = before ? &chain_head(*before) : nullptr;
  EXPECT_TRUE(verify_state_successor(state, identity, predecessor).has_value());
  EXPECT_EQ(commit_state(store, state).value(), account_state_ref(state));
  std::vector<AccountState> received = load_state_chain(store.directory).value();
  return verify_state_chain(std::move(received), identity).value();
}

TEST(AccountLife, CreatePairRemoveAndRecover) {
  ManualClock clock;
  RandomSource& random = system_random();
  const testing::ScratchDirectory scratch;
  const SecretKey32 service_seed = random_key32(random).value();
  const PublicKey32 service_key = ed25519_public_key(service_seed);

  // Create: the first computer makes the recovery secret, the first key and the first state.
  const SecretKey32 recovery_secret = random_key32(random).value();
  const SecretKey32 master = random_key32(random).value();
  const DeviceKeys first = generate_device_keys(random).value();
  const AccountIdentity identity = recovery_public_identity(recovery_secret);
  const StateChain store = open_state_chain(scratch.path() / "chain", service_seed, identity).value();
  const AccountState created = create_account_state(recovery_secret, first, master, random).value();
  AccountChain chain = publish(store, created, identity);
  ASSERT_TRUE(std::ranges::equal(open_account_box(chain, first).value().keys.key(0), master.view()));

  // Pairing. The new computer commits to fresh keys and a secret nonce.
  const MonoTime newcomer_started = clock.monotonic();
  DeviceKeys second_keys = generate_device_keys(random).value();
  SecretKey32 second_nonce = random_key32(random).value();
  const PairingOpening opening = pairing_commit_request(second_keys, second_nonce);

  // The approver answers with a challenge naming its head.
  clock.advance(20s);
  const StateRef offered_head = account_state_ref(chain_head(chain));
  PairingOffer offer{.approver_public = device_public_keys(first),
                     .head_hash = offered_head.hash,
                     .account_id = offered_head.account_id,
                     .head_sequence = offered_head.sequence};
  ASSERT_TRUE(random.fill(offer.challenge));
  const ApproverPairingSession approver{.opening = opening, .offer = offer, .started = clock.monotonic()};

  // The new computer reveals its nonce with a signed bundle for the offered head.
  clock.advance(5s);
  NewDevicePairingSession newcomer{.keys = std::move(second_keys),
                                   .nonce = std::move(second_nonce),
                                   .started = newcomer_started,
                                   .offer = offer};
  ASSERT_TRUE(pairing_window_open(newcomer.started, clock).has_value());
  const PairingBundle sent =
      create_pairing_bundle(newcomer.keys, offer.head_hash, offer.account_id, random).value();
  const auto bundle_wire = encode_pairing_bundle(sent);
  PairingNonce revealed_nonce;
  std::ranges::copy(newcomer.nonce.view(), revealed_nonce.begin());

  // The approver checks the reveal; both screens show the same code.
  clock.advance(5s);
  const PairingBundle received = parse_pairing_bundle(bundle_wire).value();
  const VerifiedReveal reveal = verify_pairing_reveal(approver, revealed_nonce, received, clock).value();
  const std::string approver_code = pairing_code_approver(reveal);
  EXPECT_EQ(pairing_code_new_device(newcomer), approver_code);
  newcomer = check_pairing_session(std::move(newcomer), clock).value();

  // The approver adds the new computer and signs the fresh proof over the new head.
  const OpenedAccount approver_view = open_account_box(chain, first).value();
  const AccountState added =
      build_next_state(approver_view, first,
                       AddMemberChange{.bundle = reveal.bundle, .bundle_hash = pairing_bundle_hash(reveal.bundle)},
                       random)
          .value();
  chain = publish(store, added, identity);
  const Signature64 proof =
      ed25519_sign(first.sign_seed(), pairing_fresh_message(reveal.nonce, account_state_ref(added)));

  // The new computer checks the proof against the chain it fetched and opens the keys.
  clock.advance(30s);
  const OpenedAccount second_view = verify_pairing_fresh(newcomer, chain, proof, clock).value();
  EXPECT_EQ(second_view.head, added);
  ASSERT_EQ(second_view.keys.size(), 1u);
  EXPECT_TRUE(std::ranges::equal(second_view.keys.key(0), master.view()));
  const DeviceKeys second = newcomer.keys.clone();

  // The second computer removes the first; a new key is added that the first never sees.
  const AccountState removed =
      build_next_state(open_account_box(chain, second).value(), second,
                       RemoveMemberChange{device_key_fingerprint(device_public_keys(first))}, random)
          .value();
  chain = publish(store, removed, identity);
  EXPECT_EQ(open_account_box(chain, first).error(), AccountError::NotMember);
  const OpenedAccount after_removal = open_account_box(chain, second).value();
  ASSERT_EQ(after_removal.keys.size(), 2u);
  EXPECT_TRUE(std::ranges::equal(after_removal.keys.key(0), master.view()));

  // Recovery: a third computer asks the service for a witness of the head,
  // checks it and builds the recovery state on exactly that head.
  const DeviceKeys third = generate_device_keys(random).value();
  WitnessNonce witness_nonce;
  ASSERT_TRUE(random.fill(witness_nonce));
  const WitnessChallenge challenge = new_witness_challenge(witness_nonce, identity.account_id, clock);
  const auto witness_wire = encode_witness(issue_witness(store, service_seed, witness_nonce).value());
  clock.advance(2s);
  const VerifiedWitness witness =
      verify_witness(challenge, service_key, parse_witness(witness_wire).value(), clock).value();
  const SecretKey32 typed_secret = recovery_secret.clone();
  const AccountState recovered = recover_account_state(chain, typed_secret, third, witness, clock, random).value();
  chain = publish(store, recovered, identity);

  const AccountState& head = chain_head(chain);
  EXPECT_EQ(head.kind, StateKind::Recover);
  ASSERT_EQ(head.members.size(), 3u);
  EXPECT_TRUE(head.members[0].removed);
  EXPECT_TRUE(head.members[1].removed);
  EXPECT_FALSE(head.members[2].removed);
  EXPECT_EQ(active_member_keys(head), std::vector<DevicePublicForm>{device_public_keys(third)});
  EXPECT_EQ(open_account_box(chain, second).error(), AccountError::NotMember);
  const OpenedAccount third_view = open_account_box(chain, third).value();
  ASSERT_EQ(third_view.keys.size(), 3u);
  EXPECT_TRUE(std::ranges::equal(third_view.keys.key(0), master.view()));
  EXPECT_TRUE(std::ranges::equal(third_view.keys.key(1), after_removal.keys.key(1)));

  // The store holds the same four states, and a fresh witness names the new head.
  const AccountChain stored = load_verified_chain(store).value();
  EXPECT_EQ(stored.states(), chain.states());
  EXPECT_EQ(chain.states().size(), 4u);
  const Witness latest = issue_witness(store, service_seed, witness_nonce).value();
  EXPECT_EQ(latest.sequence, 3u);
  EXPECT_EQ(latest.head_hash, account_state_ref(head).hash);
}

}  // namespace
}  // namespace sc
