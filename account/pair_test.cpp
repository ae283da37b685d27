/*
 * Runs pairings between a founder and a new computer in one process and checks the codes, byte
 * layouts, time window and refusals. PairingRun carries a pairing to the point where both sessions
 * and the bundle exist; approve() then adds the new computer and returns the founder's proof. The
 * refusal tests mostly start from a valid run and change one input, re-signing where needed so
 * that a later check is reached instead of the signature check. Layout tests join the expected
 * bytes by hand, apart from the code under test.
 */
#include "account/pair.h"

#include <gtest/gtest.h>

#include <chrono>

#include "account/built_account.h"
#include "account/ed25519.h"
#include "core/sha256.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using testing::admit;
using testing::BuiltAccount;

DeviceKeys fresh_device() { return generate_device_keys(system_random()).value(); }

// Makes the plain array that a reveal carries, leaving the session's own secret in place.
PairingNonce copy_nonce(const SecretKey32& nonce) {
  PairingNonce out;
  std::copy(nonce.view().begin(), nonce.view().end(), out.begin());
  return out;
}

// One pairing of a new computer with the founder of a fresh account, up to
// the point where both sides hold the same inputs.
struct PairingRun {
  // Members are initialised in declaration order, and each of the later ones reads earlier ones:
  // the sessions need the clock and the account, the approver and the bundle need the newcomer.
  // Reordering them would read members that do not exist yet.
  ManualClock clock{MonoTime{5'000'000'000}};
  BuiltAccount account{fresh_device()};
  NewDevicePairingSession newcomer;
  ApproverPairingSession approver;
  PairingBundle bundle;

  // Offers whatever head the account has at the time of the call. Tests that call it again after
  // approve() therefore get an offer for the newer head.
  static NewDevicePairingSession start(const BuiltAccount& account, const Clock& clock) {
    const StateRef head = account_state_ref(account.head());
    PairingOffer offer{.approver_public = device_public_keys(account.founder()),
                       .head_hash = head.hash,
                       .account_id = head.account_id,
                       .head_sequence = head.sequence};
    // A fixed challenge is enough, since the tests only need both sides to hold the same one.
    offer.challenge.fill(0xC4);
    return NewDevicePairingSession{.keys = fresh_device(),
                                   .nonce = random_key32(system_random()).value(),
                                   .started = clock.monotonic(),
                                   .offer = offer};
  }

  PairingRun()
      : newcomer(start(account, clock)),
        approver{.opening = pairing_commit_request(newcomer.keys, newcomer.nonce),
                 .offer = newcomer.offer,
                 .started = clock.monotonic()},
        bundle(create_pairing_bundle(newcomer.keys, newcomer.offer.head_hash, newcomer.offer.account_id,
                                     system_random())
                   .value()) {}

  PairingNonce revealed() const { return copy_nonce(newcomer.nonce); }

  // The approver adds the new computer and signs the fresh proof over the new head.
  Signature64 approve() {
    // Moves the account's head on by one state, while the newcomer's offer keeps naming the state
    // before it. That is the relation verify_pairing_fresh demands.
    const AccountState& added = account.apply(account.founder(), AddMemberChange{bundle, pairing_bundle_hash(bundle)});
    return ed25519_sign(account.founder().sign_seed(), pairing_fresh_message(revealed(), account_state_ref(added)));
  }
};

TEST(PairingCode, ShowsTwoGroupsOfThreeDigits) {
  EXPECT_EQ(format_pairing_code(7), "000 007");
  EXPECT_EQ(format_pairing_code(42'007), "042 007");
  EXPECT_EQ(format_pairing_code(999'999), "999 999");
  EXPECT_EQ(format_pairing_code(0), "000 000");
}

// Rebuilds the hash input field by field from literals, so a change of label, order or byte order
// in the production code shows up here.
TEST(PairingCode, IsTheFirstEightDigestBytesBigEndianModuloAMillion) {
  const PairingRun run;
  const PairingNonce nonce = run.revealed();
  Bytes input;
  append_text(input, "sorelind/pair/v1/code");
  append_bytes(input, device_public_keys(run.newcomer.keys));
  append_bytes(input, run.newcomer.offer.approver_public);
  append_bytes(input, run.newcomer.offer.account_id);
  append_u64le(input, run.newcomer.offer.head_sequence);
  append_bytes(input, run.newcomer.offer.head_hash);
  append_bytes(input, run.newcomer.offer.challenge);
  append_bytes(input, nonce);
  const Digest32 digest = sha256(input);
  const auto expected = static_cast<std::uint32_t>(read_u64be(digest.data()) % 1'000'000);
  EXPECT_EQ(pairing_code_new_device(run.newcomer), format_pairing_code(expected));
}

// Compares the codes of the two sessions first, then recomputes the code with a single input
// altered each time.
TEST(PairingCode, BothSidesAgreeAndAnyChangedInputChangesIt) {
  const PairingRun run;
  const auto reveal = verify_pairing_reveal(run.approver, run.revealed(), run.bundle, run.clock);
  ASSERT_TRUE(reveal.has_value());
  const std::string code = pairing_code_new_device(run.newcomer);
  EXPECT_EQ(pairing_code_approver(*reveal), code);
  ASSERT_EQ(code.size(), 7u);

  const DevicePublicForm new_public = device_public_keys(run.newcomer.keys);
  const PairingNonce nonce = run.revealed();
  // Works on copies, so every change starts from the same unaltered inputs and the changes do not
  // add up.
  const auto code_with = [&](auto change) {
    PairingOffer offer = run.newcomer.offer;
    DevicePublicForm form = new_public;
    PairingNonce n = nonce;
    change(offer, form, n);
    return pairing_comparison_code(form, offer, n);
  };
  EXPECT_NE(code_with([](PairingOffer& o, auto&, auto&) { o.challenge[0] ^= 1; }), code);
  EXPECT_NE(code_with([](PairingOffer& o, auto&, auto&) { o.head_sequence += 1; }), code);
  EXPECT_NE(code_with([](PairingOffer& o, auto&, auto&) { o.head_hash[31] ^= 1; }), code);
  // Byte 40 lies in the second half of the form, the wrapping key; the next case changes byte 0,
  // in the signing key. Together they show that both halves enter the code.
  EXPECT_NE(code_with([](PairingOffer& o, auto&, auto&) { o.approver_public[40] ^= 1; }), code);
  EXPECT_NE(code_with([](auto&, DevicePublicForm& f, auto&) { f[0] ^= 1; }), code);
  EXPECT_NE(code_with([](auto&, auto&, PairingNonce& n) { n[17] ^= 1; }), code);
}

TEST(PairingMessages, CommitmentOpeningAndFreshMessageLayouts) {
  const PairingRun run;
  const DevicePublicForm form = device_public_keys(run.newcomer.keys);
  Bytes commit_input;
  append_text(commit_input, "sorelind/pair/v1/commit");
  append_bytes(commit_input, form);
  append_bytes(commit_input, run.newcomer.nonce.view());
  EXPECT_EQ(run.approver.opening.commitment, sha256(commit_input));
  const auto opening = run.approver.opening.bytes();
  // The opening is the 64-byte public form followed by the 32-byte commitment.
  EXPECT_TRUE(std::ranges::equal(ByteView(opening).first(64), form));
  EXPECT_TRUE(std::ranges::equal(ByteView(opening).subspan(64), run.approver.opening.commitment));

  // The sequence has two different nonzero bytes, so its byte order matters: it must appear as 02
  // 01 and six zeros.
  const StateRef head{
      .hash = run.newcomer.offer.head_hash, .account_id = run.newcomer.offer.account_id, .sequence = 0x0102};
  const auto fresh = pairing_fresh_message(run.revealed(), head);
  Bytes expected;
  append_text(expected, "sorelind/pair/v1/fresh");
  append_bytes(expected, head.account_id);
  append_u64le(expected, head.sequence);
  append_bytes(expected, head.hash);
  append_bytes(expected, run.revealed());
  EXPECT_TRUE(std::ranges::equal(fresh, expected));
}

TEST(PairingBundle, EncodesParsesAndHashesTheSignedPart) {
  const PairingRun run;
  const auto bytes = encode_pairing_bundle(run.bundle);
  ASSERT_EQ(bytes.size(), 225u);
  EXPECT_EQ(as_text(ByteView(bytes).first(17)), kPairingBundleLabel);
  // The hash must match the first 161 encoded bytes, which ties the hashed message to the encoded
  // one.
  EXPECT_EQ(pairing_bundle_hash(run.bundle), sha256(ByteView(bytes).first(161)));
  auto parsed = parse_pairing_bundle(bytes);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, run.bundle);
}

TEST(PairingBundle, RefusesWrongFormsAndSignatures) {
  const PairingRun run;
  const auto good = encode_pairing_bundle(run.bundle);
  Bytes shorter(good.begin(), good.end() - 1);
  Bytes longer(good.begin(), good.end());
  longer.push_back(0);
  Bytes no_terminator(good.begin(), good.end());
  // Index 16 is the zero byte that ends the 17-byte label. The length stays 225, so the label
  // comparison alone must refuse this one.
  no_terminator[16] = '/';
  for (const Bytes& bytes : {shorter, longer, no_terminator}) {
    const auto parsed = parse_pairing_bundle(bytes);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), AccountError::Malformed);
  }
  Bytes changed_signature(good.begin(), good.end());
  // The signature fills bytes 161 to 224, so this damages the signature and leaves the signed part
  // whole.
  changed_signature[200] ^= 1;
  EXPECT_EQ(parse_pairing_bundle(changed_signature).error(), AccountError::Crypto);
  Bytes changed_head(good.begin(), good.end());
  // The head hash fills bytes 33 to 64. The layout is still well formed, which is why the result
  // is Crypto and not Malformed.
  changed_head[40] ^= 1;
  EXPECT_EQ(parse_pairing_bundle(changed_head).error(), AccountError::Crypto);

  // Bundles that differ only in the signature share a hash.
  PairingBundle resigned = run.bundle;
  resigned.signature[0] ^= 1;
  EXPECT_EQ(pairing_bundle_hash(resigned), pairing_bundle_hash(run.bundle));
}

TEST(PairingBundle, CreateFailsWithoutRandomness) {
  const PairingRun run;
  ScriptedRandom broken;
  // The source fails from its first call, the one that would fill the nonce, so no bundle may come
  // back.
  broken.fail_from_call(0);
  const auto bundle = create_pairing_bundle(run.newcomer.keys, run.newcomer.offer.head_hash,
                                            run.newcomer.offer.account_id, broken);
  ASSERT_FALSE(bundle.has_value());
  EXPECT_EQ(bundle.error(), AccountError::Randomness);
}

TEST(PairingWindow, OpenAt599SecondsAndClosedAt600) {
  struct Case {
    MonoTime after;
    bool open;
  };
  // One nanosecond short of 600 s is still open and exactly 600 s is closed, which pins the
  // comparison to "at or past the limit".
  const Case cases[] = {{0s, true}, {599s, true}, {600s - 1ns, true}, {600s, false}, {601s, false}};
  for (const Case& c : cases) {
    // A new run for each case, because the clock has been advanced and the newcomer is moved from
    // below.
    PairingRun run;
    run.clock.advance(c.after);
    EXPECT_EQ(pairing_window_open(run.approver.started, run.clock).has_value(), c.open) << c.after.count();
    const auto reveal = verify_pairing_reveal(run.approver, run.revealed(), run.bundle, run.clock);
    ASSERT_EQ(reveal.has_value(), c.open) << c.after.count();
    if (!c.open) {
      EXPECT_EQ(reveal.error(), AccountError::Stale);
    }
    // Moves the newcomer out of the run, so it has to be the last use of it in the loop.
    const auto session = check_pairing_session(std::move(run.newcomer), run.clock);
    ASSERT_EQ(session.has_value(), c.open) << c.after.count();
    if (!c.open) {
      EXPECT_EQ(session.error(), AccountError::Stale);
    }
  }
}

TEST(PairingReveal, RefusesAnotherNonceHeadAccountOrKeys) {
  const PairingRun run;
  PairingNonce other_nonce = run.revealed();
  // One changed bit gives another commitment, so the reveal fails before the bundle is looked at.
  other_nonce[0] ^= 1;
  EXPECT_EQ(verify_pairing_reveal(run.approver, other_nonce, run.bundle, run.clock).error(), AccountError::Crypto);

  Digest32 other_head = run.newcomer.offer.head_hash;
  other_head[0] ^= 1;
  // Signed anew by the newcomer's own key, so the signature is valid and the refusal comes from
  // the head not being the one offered.
  const PairingBundle other_head_bundle =
      create_pairing_bundle(run.newcomer.keys, other_head, run.newcomer.offer.account_id, system_random()).value();
  EXPECT_EQ(verify_pairing_reveal(run.approver, run.revealed(), other_head_bundle, run.clock).error(),
            AccountError::Crypto);

  Id16 other_account = run.newcomer.offer.account_id;
  other_account[3] ^= 1;
  // The same approach for the account id: a valid signature over an account the offer did not
  // name.
  const PairingBundle other_account_bundle =
      create_pairing_bundle(run.newcomer.keys, run.newcomer.offer.head_hash, other_account, system_random()).value();
  EXPECT_EQ(verify_pairing_reveal(run.approver, run.revealed(), other_account_bundle, run.clock).error(),
            AccountError::Crypto);

  // A bundle of another computer than the one that committed.
  const DeviceKeys intruder = fresh_device();
  // Account and head match the offer and the signature is valid; only the keys differ from those
  // in the opening.
  const PairingBundle intruder_bundle = create_pairing_bundle(intruder, run.newcomer.offer.head_hash,
                                                              run.newcomer.offer.account_id, system_random())
                                            .value();
  EXPECT_EQ(verify_pairing_reveal(run.approver, run.revealed(), intruder_bundle, run.clock).error(),
            AccountError::Crypto);
}

TEST(PairingFresh, OpensTheKeysOfTheApprovedHead) {
  PairingRun run;
  const Signature64 proof = run.approve();
  // The last whole second inside the window. The session started when the run was built, so the
  // time spent before approval counts too.
  run.clock.advance(599s);
  auto opened = verify_pairing_fresh(run.newcomer, run.account.chain(), proof, run.clock);
  ASSERT_TRUE(opened.has_value()) << static_cast<int>(opened.error());
  EXPECT_EQ(opened->head, run.account.head());
  // The founding account has a single key, and the list opened by the newcomer must hold exactly
  // that one.
  ASSERT_EQ(opened->keys.size(), 1u);
  EXPECT_TRUE(std::ranges::equal(opened->keys.key(0), run.account.master().view()));

  // Brings the total to 600 s. Chain, session and proof are unchanged, so only the time can turn
  // the result into Stale.
  run.clock.advance(1s);
  EXPECT_EQ(verify_pairing_fresh(run.newcomer, run.account.chain(), proof, run.clock).error(), AccountError::Stale);
}

TEST(PairingFresh, RefusesAProofThatDoesNotSignTheHeadAndNonce) {
  PairingRun run;
  Signature64 proof = run.approve();
  proof[5] ^= 1;
  EXPECT_EQ(verify_pairing_fresh(run.newcomer, run.account.chain(), proof, run.clock).error(), AccountError::Crypto);

  // Signed by the right key over another nonce.
  PairingNonce other = run.revealed();
  other[0] ^= 1;
  // A genuine founder signature over the right head but a different nonce, which shows that the
  // proof is bound to this pairing's nonce.
  const Signature64 other_nonce = ed25519_sign(run.account.founder().sign_seed(),
                                               pairing_fresh_message(other, account_state_ref(run.account.head())));
  EXPECT_EQ(verify_pairing_fresh(run.newcomer, run.account.chain(), other_nonce, run.clock).error(),
            AccountError::Crypto);
}

TEST(PairingFresh, RefusesAHeadTwoStatesOnEvenWithAValidProof) {
  PairingRun run;
  (void)run.approve();
  // The approval put the head one past the offered state and the rotation puts it two past. The
  // proof is correct for the new head, so the refusal comes from the head's position and kind,
  // before the proof is verified.
  const AccountState& rotated = run.account.apply(run.account.founder(), RotateKeyChange{});
  const Signature64 proof = ed25519_sign(run.account.founder().sign_seed(),
                                         pairing_fresh_message(run.revealed(), account_state_ref(rotated)));
  EXPECT_EQ(verify_pairing_fresh(run.newcomer, run.account.chain(), proof, run.clock).error(), AccountError::Crypto);
}

TEST(PairingFresh, RefusesARemoveMemberHead) {
  PairingRun run;
  // A third computer joins first, so that the offered head has someone to remove.
  const DeviceKeys third = fresh_device();
  run.account.apply(run.account.founder(), admit(run.account, third));
  // The offer is moved to the head that includes the third computer. The removal is then exactly
  // one state later and signed by the founder, so the sequence and signer conditions hold and the
  // kind of change is what gets it refused.
  run.newcomer.offer.head_hash = account_state_ref(run.account.head()).hash;
  run.newcomer.offer.head_sequence = run.account.head().sequence;

  const AccountState& removed = run.account.apply(
      run.account.founder(), RemoveMemberChange{device_key_fingerprint(device_public_keys(third))});
  const Signature64 proof = ed25519_sign(run.account.founder().sign_seed(),
                                         pairing_fresh_message(run.revealed(), account_state_ref(removed)));
  EXPECT_EQ(verify_pairing_fresh(run.newcomer, run.account.chain(), proof, run.clock).error(), AccountError::Crypto);
}

TEST(PairingFresh, RefusesAnOfferedHeadOutsideTheChain) {
  PairingRun run;
  const Signature64 proof = run.approve();
  // Built after the approval and then given the newcomer's keys and nonce, so the session differs
  // from the real one in its offer.
  NewDevicePairingSession other_account = PairingRun::start(run.account, run.clock);
  other_account.keys = run.newcomer.keys.clone();
  other_account.nonce = run.newcomer.nonce.clone();
  other_account.offer.account_id[0] ^= 1;
  EXPECT_EQ(verify_pairing_fresh(other_account, run.account.chain(), proof, run.clock).error(),
            AccountError::Crypto);

  NewDevicePairingSession other_head = PairingRun::start(run.account, run.clock);
  other_head.keys = run.newcomer.keys.clone();
  other_head.nonce = run.newcomer.nonce.clone();
  // Names a sequence the chain does have but with another hash. The error differs from the account
  // case above because verify_pairing_fresh passes on what check_state_ref reports.
  other_head.offer.head_hash[0] ^= 1;
  other_head.offer.head_sequence = 0;
  EXPECT_EQ(verify_pairing_fresh(other_head, run.account.chain(), proof, run.clock).error(), AccountError::Stale);
}

TEST(PairingFresh, RefusesAnApproverThatWasNotAnActiveMember) {
  PairingRun run;
  const Signature64 proof = run.approve();
  const DeviceKeys stranger = fresh_device();
  NewDevicePairingSession session = PairingRun::start(run.account, run.clock);
  session.keys = run.newcomer.keys.clone();
  session.nonce = run.newcomer.nonce.clone();
  // The offered head is a real state of the chain, so the reference passes and the search among
  // that state's active members finds no match.
  session.offer.approver_public = device_public_keys(stranger);
  EXPECT_EQ(verify_pairing_fresh(session, run.account.chain(), proof, run.clock).error(), AccountError::Crypto);
}

TEST(PairingFresh, AHeadStatementOlderThanSixtySecondsDoesNotOpen) {
  PairingRun run;
  (void)run.approve();
  const StateRef head = account_state_ref(run.account.head());
  const StateRef start = run.newcomer.offer.head_ref();
  // Written by hand instead of coming from verify_pairing_fresh, so its time stays fixed while the
  // clock moves on.
  const VerifiedWitness statement{.head_hash = head.hash,
                                  .account_id = head.account_id,
                                  .sequence = head.sequence,
                                  .challenged_at = run.clock.monotonic()};
  // At age zero the statement opens the box, although `start` is the state before the head; it
  // only has to be part of the chain.
  EXPECT_TRUE(open_account_at_ref(run.account.chain(), run.newcomer.keys, start, statement, run.clock).has_value());
  // Half a second past the 60 s limit. The pairing window plays no part here, as
  // open_account_at_ref does not check it.
  run.clock.advance(60500ms);
  EXPECT_EQ(open_account_at_ref(run.account.chain(), run.newcomer.keys, start, statement, run.clock).error(),
            AccountError::Expired);
}

}  // namespace
}  // namespace sc
