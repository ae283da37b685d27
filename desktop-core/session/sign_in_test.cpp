/*
 * Runs sign_in and sign_out against a test service that logs requests, keeps states and devices
 * and can be told to fail, with a store that counts its writes. Several cases first create an
 * account, then clear the request log and change one thing, so that the exact list of requests
 * shows at which step sign-in stopped. Clearing the log after the setup matters, since the setup's
 * own requests would otherwise stand in the list. The error code, the number of writes and the
 * states held by the service show what a failed attempt left behind.
 */
#include "desktop-core/session/sign_in.h"

#include <sodium.h>

#include "account/recovery_code.h"
#include "desktop-core/session/device_bind.h"
#include "desktop-core/session/session_test_fixture.h"

namespace sc {
namespace {

using SignInTest = SessionTest;

// An empty store and an account without states lead to the road that makes a record. The request
// list also shows that neither the device list nor a separate bind is needed there, because the
// binding signature travels with the first state.
TEST_F(SignInTest, NewAccountStoresItsRecordBeforeTheFirstStateIsSent) {
  std::string password(kPassword);
  auto session = sign_in(*client, store, kEmail, password, system_random());
  ASSERT_TRUE(session.has_value()) << static_cast<int>(session.error());
  EXPECT_TRUE(password.empty());

  EXPECT_EQ(request_targets(), (std::vector<std::string>{"POST /v1/sessions", "GET /v1/account-state",
                                                         "POST /v1/account-state"}));
  // Stored once, after the sign-in and the state page, before the first state.
  EXPECT_EQ(store.requests_at_store, std::vector<std::size_t>{2});

  const AccountSession& s = **session;
  const std::vector<std::string> states = service.account_states(user_id);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0], s.local.signed_create);
  EXPECT_EQ(s.login.user_id, user_id);
  EXPECT_EQ(s.email, kEmail);
  EXPECT_EQ(s.account_id, stored_chain().states()[0].account_id);
  EXPECT_FALSE(session_rules(**session).has_value());

  // The stored record is the session's, with its keys and recovery code.
  const Local record = store.record(user_id);
  EXPECT_EQ(record.signed_create, s.local.signed_create);
  EXPECT_FALSE(record.paired);
  EXPECT_TRUE(parse_recovery_code(record.recovery.text()).has_value());
  // sodium_memcmp gives 0 for equal bytes; it compares the whole 32-byte key.
  EXPECT_EQ(sodium_memcmp(record.master.data(), s.local.master.data(), 32), 0);
  // The same condition check_record sets for a computer that made the account: its keys are the
  // first state's only member.
  EXPECT_EQ(active_member_keys(stored_chain().states()[0]),
            std::vector<DevicePublicForm>{device_public_keys(s.device_keys)});

  // The service bound this computer to the session with the first state.
  const auto devices = service.devices(user_id);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, device_id_text(s.device_keys));
  EXPECT_EQ(devices[0].name, "test-pc");
  EXPECT_EQ(devices[0].status, "active");
}

TEST_F(SignInTest, AFirstStateThatDidNotArriveIsSentAgainWithoutStoringAgain) {
  // The fault hits only the POST, so the attempt gets past the state page and the save before it
  // fails.
  service.add_fault({.method = "POST", .path = "/v1/account-state", .status = 503});
  auto failed = sign_in_with(store);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), ErrorCode::Unavailable);
  EXPECT_TRUE(service.account_states(user_id).empty());
  // Read after the failure, so it is the text the failed attempt left in the store.
  const std::string first_text = store.record(user_id).signed_create;

  auto again = sign_in_with(store);
  ASSERT_TRUE(again.has_value()) << static_cast<int>(again.error());
  // One write over both attempts: the second finds the record, so made_here is false and the save
  // is skipped. New keys would have given a different first state, which the next line would
  // catch.
  EXPECT_EQ(store.inner.store_calls(), 1u);
  EXPECT_EQ(service.account_states(user_id), std::vector<std::string>{first_text});
}

TEST_F(SignInTest, ASecondSignInChecksTheRecordAndBindsWithTheBindMessage) {
  auto first = new_account();
  ASSERT_TRUE(first);
  // Leaves only the second sign-in's requests in the log, which also makes the last one the bind
  // request read below.
  service.clear_requests();

  auto second = sign_in_with(store);
  ASSERT_TRUE(second.has_value()) << static_cast<int>(second.error());
  EXPECT_EQ(request_targets(), (std::vector<std::string>{"POST /v1/sessions", "GET /v1/account-state",
                                                         "GET /v1/devices", "POST /v1/devices/bind"}));
  EXPECT_EQ(store.inner.store_calls(), 1u);
  const AccountSession& s = **second;
  // The token is new while the device keys stay, which is why the bind signature has to be made
  // again.
  EXPECT_NE(s.login.token, first->login.token);
  EXPECT_EQ(device_id_text(s.device_keys), device_id_text(first->device_keys));

  // The signature covers label ‖ SHA-256(token's 32 bytes) ‖ fingerprint.
  const auto body = nlohmann::json::parse(service.requests().back().body);
  const std::string device_id = body.at("id");
  EXPECT_EQ(device_id, device_id_text(s.device_keys));
  EXPECT_EQ(body.at("name"), "test-pc");
  // The digest is taken over the 32 decoded bytes, not over the 64 hex characters of the token.
  const Bytes token_bytes = parse_hex(s.login.token, 32).value();
  std::vector<std::uint8_t> message(kDeviceBindLabel.begin(), kDeviceBindLabel.end());
  std::uint8_t token_digest[32];
  crypto_hash_sha256(token_digest, token_bytes.data(), token_bytes.size());
  message.insert(message.end(), token_digest, token_digest + 32);
  const Bytes fingerprint = parse_hex(device_id, 32).value();
  message.insert(message.end(), fingerprint.begin(), fingerprint.end());
  // The digest and the fingerprint take 32 bytes each, 64 together, which leaves 29 for the label.
  ASSERT_EQ(message.size(), 93u);
  const Bytes signature = parse_hex(body.at("signature").get<std::string>(), 64).value();
  // Returns 0 for a valid signature. The message was put together by hand above, so this does not
  // lean on device_bind_message, which is compared with the same bytes afterwards.
  EXPECT_EQ(crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                        s.device_keys.sign_public().data()),
            0);
  // The bind message itself, byte for byte.
  Digest32 print{};
  std::copy(fingerprint.begin(), fingerprint.end(), print.begin());
  const DeviceBindMessage built = device_bind_message(std::span<const std::uint8_t, 32>(token_bytes.data(), 32), print);
  EXPECT_TRUE(std::equal(built.begin(), built.end(), message.begin(), message.end()));
}

// The refusal says that this computer is not a member (the password was
// right) and ends the session it opened; a wrong password says nothing more.
TEST_F(SignInTest, AnExistingAccountWithoutThisComputersRecordIsRefused) {
  ASSERT_TRUE(new_account());
  service.clear_requests();
  // A store of its own with no record in it plays the second computer, while the service and the
  // account stay the same.
  WatchedStore other_computer(service);
  std::string password(kPassword);
  SignInRefusal refusal = SignInRefusal::None;
  auto refused = sign_in(*client, other_computer, kEmail, password, system_random(), &refusal);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrorCode::Authentication);
  EXPECT_EQ(refusal, SignInRefusal::NotAMember);
  EXPECT_EQ(request_targets(),
            (std::vector<std::string>{"POST /v1/sessions", "GET /v1/account-state", "DELETE /v1/sessions"}));
  EXPECT_EQ(service.requests().back().status, 200);  // the token it ended was the new session's
  EXPECT_EQ(other_computer.inner.store_calls(), 0u);

  // Filled in again because the first call wiped it. refusal still holds NotAMember at this point,
  // so None afterwards proves that sign_in resets it at the start.
  password = "wrong password";
  refused = sign_in(*client, other_computer, kEmail, password, system_random(), &refusal);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrorCode::Authentication);
  EXPECT_EQ(refusal, SignInRefusal::None);
}

TEST_F(SignInTest, AComputerAwaitingConfirmationEndsTheNewSession) {
  auto first = new_account();
  ASSERT_TRUE(first);
  const std::string device_id = device_id_text(first->device_keys);

  // Another status of this computer binds as usual.
  service.set_device_status(user_id, device_id, "removed");
  ASSERT_TRUE(sign_in_with(store).has_value());

  service.set_device_status(user_id, device_id, "confirmation_required");
  // Drops the requests of the setup and of the sign-in that succeeded, so the list below belongs
  // to the refused one.
  service.clear_requests();
  auto refused = sign_in_with(store);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrorCode::ConfirmAgain);
  const auto log = service.requests();
  EXPECT_EQ(request_targets(), (std::vector<std::string>{"POST /v1/sessions", "GET /v1/account-state",
                                                         "GET /v1/devices", "DELETE /v1/sessions"}));
  EXPECT_EQ(log.back().status, 200);  // the token it ended was the new session's
}

// Makes the stored record of this account one that sign-in must refuse.
struct RecordFault {
  // Printed with each failed expectation, to tell which case of the loop broke.
  const char* name;
  void (*alter)(Local&);
};

// Each alteration stops in check_record, before bind_device signs anything, and the loop confirms
// that no bind request went out.
TEST_F(SignInTest, ARecordThatDoesNotCheckIsRefusedBeforeBinding) {
  auto first = new_account();
  ASSERT_TRUE(first);
  const RecordFault faults[] = {
      {"device bytes not 64", [](Local& local) { local.device.resize(63); }},
      {"first state altered",
       [](Local& local) {
         Bytes bytes = base64_decode(local.signed_create).value();
         // Flips one bit of the last byte, so the text is still good base64 and the refusal has to
         // come from the state itself.
         bytes[bytes.size() - 1] ^= 1;
         local.signed_create = base64_encode(bytes);
       }},
      {"first state not base64", [](Local& local) { local.signed_create += "="; }},
      {"other device keys",
       [](Local& local) {
         // These keys are well formed and of the right length, so the import succeeds; only the
         // comparison with the first state's single member refuses them.
         DeviceKeys other = generate_device_keys(system_random()).value();
         local.device = SecretBytes(export_device_secrets(other).view());
       }},
  };
  for (const RecordFault& fault : faults) {
    Local record = store.record(user_id);
    fault.alter(record);
    ASSERT_TRUE(save_local(store.inner, user_id, record).has_value()) << fault.name;
    service.clear_requests();
    auto refused = sign_in_with(store);
    ASSERT_FALSE(refused.has_value()) << fault.name;
    EXPECT_EQ(refused.error(), ErrorCode::Trust) << fault.name;
    for (const std::string& target : request_targets()) EXPECT_NE(target, "POST /v1/devices/bind") << fault.name;
    // Back to the good record for the next case.
    ASSERT_TRUE(save_local(store.inner, user_id, first->local).has_value());
  }

  // The object is never closed, so read_local_json fails and check_record is not reached.
  const char unreadable[] = "{\"device\":[1,2]";
  ASSERT_TRUE(store.inner.store(user_id, as_bytes(unreadable)).has_value());
  auto refused = sign_in_with(store);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrorCode::Trust);
}

TEST_F(SignInTest, AServiceRecordOfAnotherAccountIsRefused) {
  // The record of this computer for one account, kept under a second account
  // that has no states: as a made-here record it would be sent, as a paired
  // one it is refused.
  auto first = new_account();
  ASSERT_TRUE(first);
  const std::string other_user = service.create_account("bert@example.org", "pw");
  Local paired = store.record(user_id);
  // The flag makes check_record skip the single-member test, and the record passes. The refusal
  // comes later, when sign_in finds a paired record beside an empty page of states.
  paired.paired = true;
  ASSERT_TRUE(save_local(store.inner, other_user, paired).has_value());
  std::string password = "pw";
  auto refused = sign_in(*client, store, "bert@example.org", password, system_random());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrorCode::Trust);

  // On an account with states, a first state other than the record's is Trust.
  auto second = service.create_account("cleo@example.org", "pw2");
  password = "pw2";
  WatchedStore cleo_store(service);
  ASSERT_TRUE(sign_in(*client, cleo_store, "cleo@example.org", password, system_random()).has_value());
  // Replaces the record with a sound one of the first account. It passes check_record, so the
  // refusal comes from comparing its first state with the one the service returned.
  ASSERT_TRUE(save_local(cleo_store.inner, second, store.record(user_id)).has_value());
  // The successful sign-in above emptied the string, so it must be set again.
  password = "pw2";
  auto mismatch = sign_in(*client, cleo_store, "cleo@example.org", password, system_random());
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), ErrorCode::Trust);
}

TEST_F(SignInTest, ATokenThatIsNotCanonicalHexEndsSignInAtOnce) {
  std::string token(64, 'a');
  // The length stays 64 and A is a hex digit, so only the demand for lowercase can refuse this
  // token.
  token[10] = 'A';
  service.add_fault({.method = "POST",
                     .path = "/v1/sessions",
                     .replace_body = "{\"token\":\"" + token + "\",\"user_id\":\"" + user_id + "\"}"});
  auto refused = sign_in_with(store);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrorCode::Trust);
  // No state page is asked for, so the refused token is not sent back to the service.
  EXPECT_EQ(request_targets(), std::vector<std::string>{"POST /v1/sessions"});
}

TEST_F(SignInTest, ThePasswordIsWipedOnFailureToo) {
  std::string password = "wrong password";
  auto refused = sign_in(*client, store, kEmail, password, system_random());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrorCode::Authentication);
  // The wipe happens as the request's scope ends, before the login error is returned.
  EXPECT_TRUE(password.empty());
}

TEST_F(SignInTest, ARandomSourceFailureWhileMakingKeysIsIo) {
  ScriptedRandom random;
  // Calls count from 0, so the first read succeeds and the failure falls inside
  // generate_device_keys.
  random.fail_from_call(1);  // the device keys' second read
  std::string password(kPassword);
  auto failed = sign_in(*client, store, kEmail, password, random);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), ErrorCode::Io);
  // The keys fail before save_local and before the first state is sent, so neither the store nor
  // the service keeps a trace of the attempt.
  EXPECT_EQ(store.inner.store_calls(), 0u);
  EXPECT_TRUE(service.account_states(user_id).empty());
}

TEST_F(SignInTest, SignOutEndsTheTokenAndKeepsTheRecord) {
  auto session = new_account();
  ASSERT_TRUE(session);
  ASSERT_TRUE(sign_out(*session, *client).has_value());
  // A bare client can send the old token again; the 401 shows that the service itself has ended
  // it.
  testing::TestClient raw(service);
  EXPECT_EQ(raw.send("GET", "/v1/devices", session->login.token).status, 401);
  EXPECT_EQ(store.record(user_id).signed_create, session->local.signed_create);
  // The next sign-in uses the same record.
  auto again = sign_in_with(store);
  ASSERT_TRUE(again.has_value());
  // Equal device ids show that the keys came from the kept record and were not made anew.
  EXPECT_EQ(device_id_text((*again)->device_keys), device_id_text(session->device_keys));
}

}  // namespace
}  // namespace sc
