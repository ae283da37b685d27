// The test service's account side: sessions, the chain that only grows by
// states the chain rules accept, the bind checks, recovery witnesses and their
// limit, the signed rules it offers, and the pairing relay's order.
#include <gtest/gtest.h>
#include <sodium.h>

#include "account/built_account.h"
#include "account/hand_built_chain.h"
#include "account/witness.h"
#include "coordinator/signed_rules.h"
#include "core/base64.h"
#include "core/hex.h"
#include "testing/loopback_test_client.h"

namespace sc::testing {
namespace {

using nlohmann::json;

// The text is both what goes into a request's "state" member and what account_states hands back,
// so tests can compare the two as plain strings.
std::string state_text(const AccountState& state) { return base64_encode(encode_signed_account_state(state)); }

// This hex text is the id under which the service lists a device, and the id a bind request must
// name.
std::string fingerprint_hex(const DeviceKeys& keys) {
  return hex_string(device_key_fingerprint(device_public_keys(keys)));
}

// The bind signature of `keys` over the session token, as a computer makes it.
std::string bind_signature(const DeviceKeys& keys, const std::string& token) {
  // The signed message is a 29-byte prefix, the 32-byte SHA-256 of the token and the device
  // fingerprint, in that order. The prefix length is given explicitly because its last byte is a
  // NUL, which a string_view made from a plain literal would drop.
  Bytes message;
  append_text(message, std::string_view("sorelind/coordinator/bind/v1\0", 29));
  // The token's 64 hex characters are decoded to 32 raw bytes first, so the digest covers those
  // bytes and not their text.
  const Bytes token_bytes = parse_hex(token, 32).value();
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), token_bytes.data(), token_bytes.size());
  append_bytes(message, digest);
  append_bytes(message, device_key_fingerprint(device_public_keys(keys)));
  return hex_string(ed25519_sign(keys.sign_seed(), message));
}

// std::copy checks no bounds, so the service's key must not be longer than PublicKey32.
PublicKey32 service_key(const LoopbackService& service) {
  PublicKey32 key{};
  const auto bytes = service.service_public_key();
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// gtest builds a new fixture for each test, so each starts with its own service, one account and
// one signed-in session in token_. That session has no device bound to it until a test posts a
// first state or binds one.
class LoopbackAccountTest : public ::testing::Test {
 protected:
  // Options have to arrive through the constructor, since SetUp starts the service before a test
  // body could change them.
  explicit LoopbackAccountTest(LoopbackOptions options = {}) : service_(std::move(options)) {}

  void SetUp() override {
    // A failed assertion here ends SetUp, and gtest then skips the test body. The account must
    // exist before sign_in can get a token for it.
    ASSERT_TRUE(service_.start());
    user_ = service_.create_account("a@example.org", "pw");
    token_ = sign_in();
  }

  // Each call opens a further session and leaves earlier ones valid, which lets a test play
  // several computers on one account. A refused sign-in gives an empty string instead of failing
  // the test here.
  std::string sign_in() {
    const TestReply reply =
        client_.send_json("POST", "/v1/sessions", "", json{{"email", "a@example.org"}, {"password", "pw"}});
    return reply.status == 200 ? reply.json()["token"].get<std::string>() : std::string();
  }

  // Sends a state together with a bind of the session that posts it. The signature is made over
  // the same token that authorises the request, and the signer is passed apart from the state so
  // that a test can make the two disagree. Recovery states go this way too.
  TestReply post_first_state(const AccountState& state, const DeviceKeys& signer, const std::string& token) {
    return client_.send_json("POST", "/v1/account-state", token,
                             json{{"kind", "computer"},
                                  {"name", "Office"},
                                  {"signature", bind_signature(signer, token)},
                                  {"state", state_text(state)}});
  }

  // Sends a state with no name or signature, which is enough for an ordinary successor but not for
  // a first or a recovery state.
  TestReply post_state(const AccountState& state, const std::string& token) {
    return client_.send_json("POST", "/v1/account-state", token, json{{"state", state_text(state)}});
  }

  // The answer depends on whose token asks, because "this_device" marks the device bound to that
  // session.
  json devices(const std::string& token) { return client_.send("GET", "/v1/devices", token).json(); }

  // The service must be declared before client_, which is built from it; members are constructed
  // in declaration order and destroyed in reverse.
  LoopbackService service_;
  TestClient client_{service_};
  std::string user_;
  std::string token_;
};

TEST_F(LoopbackAccountTest, SessionsGiveFreshTokensAndEndOnDelete) {
  // A wrong password and an unknown email get the same 401, so the reply does not tell which of
  // the two was wrong.
  EXPECT_EQ(client_.send_json("POST", "/v1/sessions", "", json{{"email", "a@example.org"}, {"password", "px"}}).status,
            401);
  EXPECT_EQ(client_.send_json("POST", "/v1/sessions", "", json{{"email", "b@example.org"}, {"password", "pw"}}).status,
            401);
  const TestReply login =
      client_.send_json("POST", "/v1/sessions", "", json{{"email", "a@example.org"}, {"password", "pw"}});
  ASSERT_EQ(login.status, 200);
  const std::string token = login.json()["token"];
  EXPECT_TRUE(is_canonical_hex(token, 64));
  // A second sign-in must not hand out the token of the session opened in SetUp, or deleting one
  // below would end both.
  EXPECT_NE(token, token_);
  EXPECT_EQ(login.json()["user_id"], user_);
  EXPECT_TRUE(is_canonical_hex(user_, 32));

  // Deleting ends just the session whose token was sent: that token now gets 401, while token_
  // from SetUp still reads the folder head. A request with no token is refused in the same way.
  EXPECT_EQ(client_.send("DELETE", "/v1/sessions", token).status, 200);
  EXPECT_EQ(client_.send("GET", "/v1/folder-head", token).status, 401);
  EXPECT_EQ(client_.send("GET", "/v1/folder-head", token_).status, 200);
  EXPECT_EQ(client_.send("GET", "/v1/folder-head").status, 401);
}

TEST_F(LoopbackAccountTest, FirstStateNeedsTheBindOfItsMember) {
  BuiltAccount account(test_device(1));
  const AccountState& first = account.chain().states()[0];

  // The signature is valid for device 2, but the state's member is device 1, so the bind does not
  // fit the state.
  EXPECT_EQ(post_first_state(first, test_device(2), token_).status, 409);
  EXPECT_EQ(post_state(first, token_).status, 409);  // no bind at all
  // Both refusals must leave the chain empty; otherwise the correct post below would no longer be
  // a first state.
  EXPECT_TRUE(service_.account_states(user_).empty());

  const TestReply accepted = post_first_state(first, account.founder(), token_);
  ASSERT_EQ(accepted.status, 200);
  // Sequences count from 0, and the digest returned is the hash by which a following state refers
  // to this one.
  EXPECT_EQ(accepted.json()["sequence"], 0);
  EXPECT_EQ(accepted.json()["digest"], hex_string(account_state_ref(first).hash));
  EXPECT_EQ(service_.account_states(user_), std::vector<std::string>{state_text(first)});

  // No bind request was sent: accepting the first state also bound this session, under the name
  // that post_first_state supplies.
  const json list = devices(token_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], fingerprint_hex(account.founder()));
  EXPECT_EQ(list[0]["name"], "Office");
  EXPECT_EQ(list[0]["this_device"], true);
  EXPECT_EQ(list[0]["status"], "active");

  // A first state again is no successor.
  EXPECT_EQ(post_first_state(first, account.founder(), token_).status, 409);
}

TEST_F(LoopbackAccountTest, OnlyASuccessorOfTheHeadIsAppended) {
  BuiltAccount account(test_device(1));
  ASSERT_EQ(post_first_state(account.head(), account.founder(), token_).status, 200);

  // Two changes built on the same head: the second is stale once the first is in.
  const OpenedAccount opened = account.open_as(account.founder());
  // build_next_state does not add its result to the account, so both states follow sequence 0 and
  // both would become sequence 1.
  const AccountState one = build_next_state(opened, account.founder(), RotateKeyChange{}, system_random()).value();
  const AccountState two = build_next_state(opened, account.founder(), RotateKeyChange{}, system_random()).value();
  const TestReply first = post_state(one, token_);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.json()["sequence"], 1);
  EXPECT_EQ(post_state(two, token_).status, 409);

  // A state signed by a computer that is not a member.
  account.append(one);
  const DeviceKeys stranger = test_device(9);
  // This is a separate account founded by device 9, so the state built from it follows that
  // account's first state and not the head held by the service.
  BuiltAccount other(test_device(9));
  const AccountState foreign =
      build_next_state(other.open_as(stranger), stranger, RotateKeyChange{}, system_random()).value();
  EXPECT_EQ(post_state(foreign, token_).status, 409);
  // Text that does not decode gets 409 like any other unacceptable state, not 400.
  EXPECT_EQ(client_.send_json("POST", "/v1/account-state", token_, json{{"state", "not base64"}}).status, 409);
  // The two entries are the first state and `one`; none of the refused posts left anything behind.
  EXPECT_EQ(service_.account_states(user_).size(), 2u);
}

TEST_F(LoopbackAccountTest, StatesArePagedByFourAfterASequence) {
  // Injecting skips the chain rules, so plain words can stand in for states and the test looks at
  // paging alone.
  for (int i = 0; i < 6; ++i) service_.inject_account_state(user_, "state" + std::to_string(i));
  const json first = client_.send("GET", "/v1/account-state", token_).json();
  ASSERT_EQ(first.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(first[i]["sequence"], i);
    EXPECT_EQ(first[i]["state"], "state" + std::to_string(i));
  }
  // "after" is exclusive: with six states numbered 0 to 5, after=3 gives 4 and 5, the rest that
  // did not fit the first page of four.
  const json second = client_.send("GET", "/v1/account-state?after=3", token_).json();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0]["sequence"], 4);
  EXPECT_EQ(second[1]["sequence"], 5);
  // Asking past the last state is no error but an empty array, which tells a reader that it is up
  // to date. A value that is not a number gets 400.
  EXPECT_EQ(client_.send("GET", "/v1/account-state?after=5", token_).body, "[]");
  EXPECT_EQ(client_.send("GET", "/v1/account-state?after=x", token_).status, 400);
}

TEST_F(LoopbackAccountTest, BindChecksTheMembersSignatureOverThisToken) {
  BuiltAccount account(test_device(1));
  ASSERT_EQ(post_first_state(account.head(), account.founder(), token_).status, 200);
  // A second session that is not bound yet. The lambda below sends each bind with this token, so
  // just the id and the signature vary.
  const std::string later = sign_in();
  const std::string id = fingerprint_hex(account.founder());
  const auto bind = [&](const std::string& device_id, const std::string& signature) {
    return client_.send_json("POST", "/v1/devices/bind", later,
                             json{{"id", device_id}, {"name", "Laptop"}, {"signature", signature}});
  };

  EXPECT_EQ(bind(id, bind_signature(account.founder(), token_)).status, 403);  // another token
  // Here the signature does match the id and the token; the bind fails because device 2 is not a
  // member of the chain.
  EXPECT_EQ(bind(fingerprint_hex(test_device(2)), bind_signature(test_device(2), later)).status, 403);
  // The signature sent next is a correct one, so the 403 can come from the approval setting alone,
  // and its error code tells it apart from a bad signature.
  service_.set_bind_requires_approval(user_, true);
  const TestReply approval = bind(id, bind_signature(account.founder(), later));
  EXPECT_EQ(approval.status, 403);
  EXPECT_EQ(approval.json()["error"], "device_approval_required");
  service_.set_bind_requires_approval(user_, false);

  ASSERT_EQ(bind(id, bind_signature(account.founder(), later)).status, 200);
  const json list = devices(later);
  // The founder was already listed as "Office" from its first state. Binding it again from another
  // session renames that entry to "Laptop" and adds no second one.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Laptop");
  EXPECT_EQ(list[0]["this_device"], true);

  service_.set_device_status(user_, id, "confirmation_required");
  EXPECT_EQ(devices(later)[0]["status"], "confirmation_required");
}

TEST_F(LoopbackAccountTest, RevocationAndRecoveryTakeDevicesOffTheList) {
  BuiltAccount account(test_device(1));
  ASSERT_EQ(post_first_state(account.head(), account.founder(), token_).status, 200);
  const DeviceKeys second = test_device(2);
  // apply moves the local chain forward and returns the new head, so the local account and the
  // service stay in step only if each result is posted. Admission makes device 2 a member, but it
  // still has to bind its own session.
  ASSERT_EQ(post_state(account.apply(account.founder(), admit(account, second)), token_).status, 200);
  const std::string second_token = sign_in();
  ASSERT_EQ(client_
                .send_json("POST", "/v1/devices/bind", second_token,
                           json{{"id", fingerprint_hex(second)},
                                {"name", "Second"},
                                {"signature", bind_signature(second, second_token)}})
                .status,
            200);
  ASSERT_EQ(devices(token_).size(), 2u);

  const AccountState& revoked =
      account.apply(account.founder(), RemoveMemberChange{device_key_fingerprint(device_public_keys(second))});
  ASSERT_EQ(post_state(revoked, token_).status, 200);
  // The removal state by itself takes device 2 off the list; no separate request to the device
  // endpoints is needed.
  ASSERT_EQ(devices(token_).size(), 1u);

  // Recovery: a witness of the head, then a recovery state bound by the new computer.
  WitnessNonce nonce{};
  // The nonce is fixed so that the test can repeat it; the request and the challenge built below
  // must carry the same one for the witness to verify.
  nonce.fill(7);
  const TestReply attempt =
      client_.send_json("POST", "/v1/recovery-attempts", token_, json{{"nonce", hex_string(nonce)}});
  ASSERT_EQ(attempt.status, 200);
  const Bytes proof = base64_decode(attempt.json()["proof"].get<std::string>()).value();
  const Witness witness = parse_witness(proof).value();
  const WitnessChallenge challenge = new_witness_challenge(nonce, account.identity().account_id, system_clock());
  const VerifiedWitness verified =
      verify_witness(challenge, service_key(service_), witness, system_clock()).value();
  // The witness must speak for the current head, which is sequence 2 here: the first state is 0,
  // the admission 1 and the removal 2.
  EXPECT_EQ(verified.sequence, account.head().sequence);

  const DeviceKeys rescuer = test_device(3);
  // Recovery needs no member's keys: the account's recovery secret and the verified witness let a
  // new device write the state.
  const AccountState recovery = recover_account_state(account.chain(), account.recovery_secret(), rescuer, verified,
                                                      system_clock(), system_random())
                                    .value();
  // The rescuer signs in afresh, since token_ is already bound to the founder.
  const std::string rescue_token = sign_in();
  EXPECT_EQ(post_state(recovery, rescue_token).status, 409);  // a recovery state must be bound
  const TestReply recovered = post_first_state(recovery, rescuer, rescue_token);
  ASSERT_EQ(recovered.status, 200);
  EXPECT_EQ(recovered.json()["sequence"], recovery.sequence);
  const json list = devices(rescue_token);
  // The founder was the one device left before recovery. Now just the rescuer is listed, so
  // recovery replaces the earlier members and does not join them.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], fingerprint_hex(rescuer));
}

class LoopbackRecoveryLimitTest : public LoopbackAccountTest {
 protected:
  // The base class is constructed before clock_, so the address has to come from the static
  // function and not from the member.
  LoopbackRecoveryLimitTest() : LoopbackAccountTest(LoopbackOptions{.clock = &clock()}) {}
  // The static is created on first use and lives until the process ends, so it outlasts each
  // service that holds its address. Time advanced in one test stays advanced for later ones of
  // this fixture.
  static ManualClock& clock() {
    static ManualClock shared;
    return shared;
  }
  ManualClock& clock_ = clock();
};

TEST_F(LoopbackRecoveryLimitTest, AttemptsOverTheLimitWithinAnHourAreRefused) {
  BuiltAccount account(test_device(1));
  ASSERT_EQ(post_first_state(account.head(), account.founder(), token_).status, 200);
  service_.set_recovery_limit(2);
  // The same nonce is sent each time, so a repeated nonce is no reason for refusal and the limit
  // is what decides.
  const auto attempt = [&] {
    return client_.send_json("POST", "/v1/recovery-attempts", token_, json{{"nonce", std::string(64, 'a')}});
  };
  EXPECT_EQ(attempt().status, 200);
  EXPECT_EQ(attempt().status, 200);
  const TestReply refused = attempt();
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.json()["error"], "recovery_limited");
  // The two accepted attempts happened at second 0. At 3599 they still count against the limit of
  // 2; one second later, at 3600, they have aged out and a new attempt passes.
  clock_.advance(std::chrono::seconds(3599));
  EXPECT_EQ(attempt().status, 429);
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(attempt().status, 200);
  // A nonce has to be lower-case hex; the same length in capitals is malformed and gets 400, not
  // 429.
  EXPECT_EQ(client_.send_json("POST", "/v1/recovery-attempts", token_, json{{"nonce", std::string(64, 'A')}}).status,
            400);
}

TEST_F(LoopbackAccountTest, RulesOffersVerifyOrFailAsNamed) {
  const PublicKey32 key = service_key(service_);
  const auto fetch = [&] { return parse_signed_rules(client_.send("GET", "/v1/rules", token_).body); };
  const auto heartbeat = [&] { return client_.send("POST", "/v1/heartbeat", token_, "").json()["rules_version"]; };

  EXPECT_EQ(heartbeat(), 1);
  ASSERT_TRUE(fetch());
  EXPECT_TRUE(verify_signed_rules(key, 1, *fetch()));

  Rules next = LoopbackService::default_rules();
  next.heartbeat_seconds = 30;
  // Versions may skip numbers, here from 1 to 3, but the refused call after this one must leave
  // version 3 in force, as the heartbeat then shows.
  ASSERT_TRUE(service_.set_rules(3, next));
  EXPECT_FALSE(service_.set_rules(2, next));  // never down
  EXPECT_EQ(heartbeat(), 3);
  EXPECT_EQ(fetch()->rules, next);

  // Each case pairs an offer with what a reader of it should find: the version, whether the
  // signature verifies, and whether the rules equal `next`.
  struct Case {
    RulesOffer offer;
    std::uint64_t version;
    bool verifies;
    bool same_rules;
  };
  // The first two offers carry good signatures, so a signature check alone cannot expose them: one
  // goes back to version 1, the other puts different rules under version 3. BadSignature has the
  // right rules but fails to verify. The last two change just the text form and must still verify.
  for (const Case& c : {Case{RulesOffer::Previous, 1, true, false},
                        Case{RulesOffer::SameVersionOtherRules, 3, true, false},
                        Case{RulesOffer::BadSignature, 3, false, true}, Case{RulesOffer::Spaced, 3, true, true},
                        Case{RulesOffer::UpperCaseSignature, 3, true, true}}) {
    service_.set_rules_offer(c.offer);
    const auto record = fetch();
    ASSERT_TRUE(record) << static_cast<int>(c.offer);
    EXPECT_EQ(record->version, c.version);
    EXPECT_EQ(verify_signed_rules(key, 1, *record), c.verifies) << static_cast<int>(c.offer);
    EXPECT_EQ(record->rules == next, c.same_rules) << static_cast<int>(c.offer);
  }
  service_.set_rules_offer(RulesOffer::Spaced);
  // This confirms that the spaced offer really is laid out differently, so the passing case above
  // tested something.
  EXPECT_NE(client_.send("GET", "/v1/rules", token_).body.find('\n'), std::string::npos);
  // The override changes the version a heartbeat announces without a matching set_rules call.
  service_.set_heartbeat_version_override(7);
  EXPECT_EQ(heartbeat(), 7);
}

TEST_F(LoopbackAccountTest, PairingRelayKeepsTheOrderOfSteps) {
  BuiltAccount account(test_device(1));
  ASSERT_EQ(post_first_state(account.head(), account.founder(), token_).status, 200);
  // The joining computer is a second session of the same account with no device bound, while
  // token_ belongs to the founder and plays the approving side.
  const std::string joiner = sign_in();
  const json request_payload = {{"commit", std::string(64, 'c')},
                                {"device", {{"signing", std::string(64, '1')}, {"wrapping", std::string(64, '2')}}}};
  const auto open_pairing = [&] {
    const TestReply created = client_.send_json(
        "POST", "/v1/pairings", joiner, json{{"kind", "computer"}, {"name", "New"}, {"payload", request_payload}});
    return created.json()["id"].get<std::string>();
  };
  const std::string id = open_pairing();
  EXPECT_TRUE(is_canonical_hex(id, 64));
  const std::string path = "/v1/pairings/" + id;
  // This helper is tied to the first pairing's path; the later pairings in this test spell out
  // their own.
  const auto step = [&](const std::string& token, json body) {
    return client_.send_json("POST", path, token, body).status;
  };

  const json notices = client_.send("GET", "/v1/pairings", token_).json();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["id"], id);
  EXPECT_EQ(notices[0]["payload"], request_payload);
  // The joiner is not shown its own request as a notice, though it can read the pairing by its id.
  EXPECT_EQ(client_.send("GET", "/v1/pairings", joiner).body, "[]");

  const json challenge = {{"account", std::string(32, 'a')}, {"nonce", std::string(64, 'b')}, {"sequence", 0}};
  EXPECT_EQ(step(joiner, {{"action", "reveal"}, {"payload", {{"nonce", "x"}}}}), 409);  // before the challenge
  // The wrong side gets 403, whereas the right side acting too early or twice gets 409.
  EXPECT_EQ(step(joiner, {{"action", "challenge"}, {"payload", challenge}}), 403);
  EXPECT_EQ(step(token_, {{"action", "approve"}, {"payload", {{"proof", "p"}}}}), 409);
  EXPECT_EQ(step(token_, {{"action", "challenge"}, {"payload", challenge}}), 200);
  const json seen = client_.send("GET", path, joiner).json();
  EXPECT_EQ(seen["phase"], "challenge");
  EXPECT_EQ(seen["payload"], challenge);
  EXPECT_EQ(step(token_, {{"action", "challenge"}, {"payload", challenge}}), 409);
  EXPECT_EQ(step(joiner, {{"action", "reveal"}, {"payload", {{"nonce", "n"}, {"request", "r"}}}}), 200);

  // The approval's state must be the next state of the chain.
  EXPECT_EQ(step(token_, {{"action", "approve"}, {"payload", {{"proof", "p"}, {"state", "AAAA"}}}}), 409);
  // A refused approval must leave the phase at "reveal", so that the approver can try again with a
  // proper state.
  EXPECT_EQ(client_.send("GET", path, joiner).json()["phase"], "reveal");
  const AccountState added = account.apply(account.founder(), admit(account, test_device(2)));
  EXPECT_EQ(step(token_, {{"action", "approve"}, {"payload", {{"proof", "p"}, {"state", state_text(added)}}}}), 200);
  const json approved = client_.send("GET", path, joiner).json();
  EXPECT_EQ(approved["phase"], "approved");
  // The extra parentheses keep the preprocessor from splitting the braced value at its commas into
  // further macro arguments.
  EXPECT_EQ(approved["payload"], (json{{"proof", "p"}, {"state", state_text(added)}}));
  // Approving appended the state to the chain, so nobody has to post it separately. The pairing is
  // then finished and can no longer be cancelled.
  EXPECT_EQ(service_.account_states(user_).size(), 2u);
  EXPECT_EQ(step(joiner, {{"action", "cancel"}}), 409);

  // The state may also travel beside the payload.
  const std::string second = open_pairing();
  const std::string second_path = "/v1/pairings/" + second;
  // The challenge is reused as it was, with sequence 0, although the chain now stands at 1; the
  // relay still takes it.
  ASSERT_EQ(client_.send_json("POST", second_path, token_, {{"action", "challenge"}, {"payload", challenge}}).status,
            200);
  ASSERT_EQ(client_.send_json("POST", second_path, joiner, {{"action", "reveal"}, {"payload", {{"nonce", "n"}}}}).status,
            200);
  // This must be built after `added` was applied, because the service accepts an approval just
  // when its state follows the current head.
  const AccountState third = account.apply(account.founder(), admit(account, test_device(3)));
  EXPECT_EQ(client_
                .send_json("POST", second_path, token_,
                           {{"action", "approve"}, {"payload", {{"proof", "q"}}}, {"state", state_text(third)}})
                .status,
            200);
  // The joiner finds the state inside the payload either way, so it needs to look in one place.
  EXPECT_EQ(client_.send("GET", second_path, joiner).json()["payload"]["state"], state_text(third));

  // Cancel and reject end a pairing; nothing follows them.
  const std::string third_id = open_pairing();
  EXPECT_EQ(client_.send_json("POST", "/v1/pairings/" + third_id, joiner, {{"action", "cancel"}}).status, 200);
  EXPECT_EQ(client_.send("GET", "/v1/pairings/" + third_id, token_).json()["phase"], "cancelled");
  EXPECT_EQ(client_.send_json("POST", "/v1/pairings/" + third_id, token_, {{"action", "reject"}}).status, 409);
}

}  // namespace
}  // namespace sc::testing
