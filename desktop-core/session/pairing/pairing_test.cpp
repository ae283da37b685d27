// Pairing of a new computer with a signed-in member, both sides against the
// loopback test service, each with its own client and secret store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "account/account_chain.h"
#include "account/state_builders.h"
#include "core/base64.h"
#include "core/hex.h"
#include "desktop-core/session/account_chain_fetch.h"
#include "desktop-core/session/account_devices.h"
#include "desktop-core/session/device_bind.h"
#include "desktop-core/session/device_name.h"
#include "desktop-core/session/local_record.h"
#include "desktop-core/session/pairing/pairing_challenge.h"
#include "desktop-core/session/pairing/pairing_fields.h"
#include "desktop-core/session/pairing/pairing_request.h"
#include "desktop-core/session/sign_in.h"
#include "desktop-core/wire/service_routes.h"
#include "testing/loopback_service.h"

namespace sc {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEmail = "anna@example.org";
constexpr std::string_view kPassword = "correct horse";
// Seven Cyrillic letters, 14 bytes in UTF-8, so the name check in challenge() also shows that
// non-ASCII text survives the trip through the service.
constexpr std::string_view kNewName = "Ноутбук";

// Each test plays both computers in one thread: nothing happens on a side until the test calls its
// helper. The usual order is start() on the new computer, challenge() on the approver, advance()
// so the new computer reveals, then poll() so the approver checks the reveal. The two sides share
// only the service, the user id and the clock; clients and secret stores are separate, so a record
// found in new_store did not come from the approver's sign-in.
class PairingTest : public ::testing::Test {
 protected:
  // The service must run before the clients are built, because they take its base URL. Only the
  // approver signs in here; the new computer gets its login from start_pairing.
  void SetUp() override {
    ASSERT_TRUE(service.start());
    user_id = service.create_account(kEmail, kPassword);
    approver_client.emplace(*new_api_client(service.base_url()));
    new_client.emplace(*new_api_client(service.base_url()));
    std::string password(kPassword);
    auto signed_in = sign_in(*approver_client, approver_store, kEmail, password, system_random());
    ASSERT_TRUE(signed_in.has_value()) << static_cast<int>(signed_in.error());
    approver = *signed_in;
  }

  // start_pairing takes the password by reference and must leave it empty, so each call gets a
  // fresh copy. On failure the helper records it and returns a default request, since GoogleTest's
  // ASSERT macros cannot be used in a function that returns a value.
  PairingRequest start() {
    std::string password(kPassword);
    auto request = start_pairing(*new_client, kEmail, password, kNewName, system_random(), clock);
    EXPECT_TRUE(request.has_value());
    EXPECT_TRUE(password.empty());
    return request ? std::move(*request) : PairingRequest{};
  }

  Result<PairingUpdate> advance(PairingRequest& request) {
    return advance_pairing(request, *new_client, system_random(), clock);
  }

  // The approver answers the only open request.
  PairingChallenge challenge() {
    auto notices = list_pairings(*approver, *approver_client);
    EXPECT_TRUE(notices.has_value());
    // The size is tested before front() is used, which would be undefined on an empty list. Two
    // open requests fail as well, so a test that starts a second pairing must have ended the
    // first.
    if (!notices || notices->size() != 1) {
      ADD_FAILURE() << "expected one open request";
      return {};
    }
    EXPECT_EQ(notices->front().name, kNewName);
    EXPECT_EQ(notices->front().kind, "computer");
    auto made = challenge_pairing(*approver, *approver_client, notices->front(), system_random(), clock);
    EXPECT_TRUE(made.has_value());
    return made ? std::move(*made) : PairingChallenge{};
  }

  Result<PairingUpdate> poll(PairingChallenge& challenge) {
    return poll_reveal(challenge, *approver, *approver_client, clock);
  }

  // Runs the exchange until both screens show the code.
  std::string show_codes(PairingRequest& request, PairingChallenge& challenge) {
    // Both arguments are overwritten. The order matters: advance() sends the reveal once it sees
    // the challenge, and poll() would still report Waiting if it ran before that.
    request = start();
    challenge = this->challenge();
    auto shown_new = advance(request);
    EXPECT_TRUE(shown_new.has_value());
    auto shown_approver = poll(challenge);
    EXPECT_TRUE(shown_approver.has_value());
    // Reading kind or code from a failed result would be undefined, so the helper stops here with
    // an empty code after the failures above are recorded.
    if (!shown_new || !shown_approver) return {};
    EXPECT_EQ(shown_new->kind, PairingUpdateKind::Code);
    EXPECT_EQ(shown_approver->kind, PairingUpdateKind::Code);
    EXPECT_EQ(shown_new->code, shown_approver->code);
    return shown_new->code;
  }

  // Counts POSTs to one pairing by searching the raw body for text such as "action":"cancel". The
  // match needs compact JSON; a space after the colon would make the count zero. Only requests
  // logged since the last clear_requests are seen.
  std::size_t actions_sent(std::string_view id, std::string_view action) const {
    const auto log = service.requests();
    const std::string marker = "\"action\":\"" + std::string(action) + "\"";
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const testing::LoggedRequest& r) {
      return r.method == "POST" && r.path == "/v1/pairings/" + std::string(id) &&
             r.body.find(marker) != std::string::npos;
    }));
  }

  // The path must match exactly, so a count for /v1/devices/bind does not include longer paths
  // below it.
  std::size_t count(std::string_view method, std::string_view path) const {
    const auto log = service.requests();
    return static_cast<std::size_t>(std::count_if(
        log.begin(), log.end(), [&](const testing::LoggedRequest& r) { return r.method == method && r.path == path; }));
  }

  // The outer result tells whether the load worked, the inner optional whether a record exists. A
  // failed load also reads as false.
  bool new_computer_stored() {
    auto stored = new_store.load(user_id);
    return stored.has_value() && stored->has_value();
  }

  testing::LoopbackService service;
  // Time is moved by hand, so a test can stand exactly at 599 or 600 seconds without waiting.
  ManualClock clock{MonoTime{std::chrono::hours(1)}};
  // Optional because a client can be built only once the service has started and has a URL. Being
  // declared after the service, both clients are destroyed before it.
  std::optional<ApiClient> approver_client;
  std::optional<ApiClient> new_client;
  MemorySecretStore approver_store;
  MemorySecretStore new_store;
  std::string user_id;
  std::shared_ptr<AccountSession> approver;
};

TEST_F(PairingTest, NewComputerJoinsWithTheSameCodeOnBothScreens) {
  PairingRequest request = start();
  ASSERT_EQ(request.state, PairingRequestState::Requested);
  // Before a challenge exists, a poll succeeds with Waiting; an unanswered request is not an
  // error.
  auto nothing_yet = advance(request);
  ASSERT_TRUE(nothing_yet.has_value());
  EXPECT_EQ(nothing_yet->kind, PairingUpdateKind::Waiting);

  PairingChallenge challenge = this->challenge();
  ASSERT_EQ(challenge.state, PairingChallengeState::Challenged);
  // The approver has sent its challenge but the new computer has not polled since, so there is no
  // reveal to check yet.
  auto approver_waits = poll(challenge);
  ASSERT_TRUE(approver_waits.has_value());
  EXPECT_EQ(approver_waits->kind, PairingUpdateKind::Waiting);

  // This poll finds the challenge, sends the reveal and yields the code, which is why the
  // approver's next poll can compute the same one.
  auto shown_new = advance(request);
  ASSERT_TRUE(shown_new.has_value());
  ASSERT_EQ(shown_new->kind, PairingUpdateKind::Code);
  // regex_match covers the whole string, so "042 007" passes while "42 007" fails: leading zeros
  // must be kept.
  EXPECT_TRUE(std::regex_match(shown_new->code, std::regex("[0-9]{3} [0-9]{3}"))) << shown_new->code;
  auto shown_approver = poll(challenge);
  ASSERT_TRUE(shown_approver.has_value());
  ASSERT_EQ(shown_approver->kind, PairingUpdateKind::Code);
  EXPECT_EQ(shown_approver->code, shown_new->code);

  // Every later poll shows the same code; the reveal is not checked again.
  EXPECT_EQ(advance(request)->code, shown_new->code);
  EXPECT_EQ(poll(challenge)->code, shown_new->code);

  // Confirming takes no client, so it is a local step on the new computer. Afterwards a poll
  // reports Waiting for the approval instead of repeating the code.
  ASSERT_TRUE(confirm_pairing_code(request, clock).has_value());
  EXPECT_EQ(request.state, PairingRequestState::Confirmed);
  EXPECT_EQ(advance(request)->kind, PairingUpdateKind::Waiting);
  // Approval consumes the challenge, hence the move; a test that needs the pairing id afterwards
  // takes it from the request.
  ASSERT_TRUE(approve_pairing(std::move(challenge), *approver_client, *approver, system_random(), clock).has_value());

  // Approved only says that finishing is possible. The record is stored and the request ended by
  // finish_pairing.
  auto approved = advance(request);
  ASSERT_TRUE(approved.has_value());
  EXPECT_EQ(approved->kind, PairingUpdateKind::Approved);
  auto joined = finish_pairing(request, *new_client, new_store, clock);
  ASSERT_TRUE(joined.has_value()) << static_cast<int>(joined.error());
  EXPECT_EQ(request.state, PairingRequestState::Ended);
  EXPECT_FALSE(request.secrets.has_value());

  const std::shared_ptr<AccountSession>& session = *joined;
  EXPECT_TRUE(std::equal(session->local.master.view().begin(), session->local.master.view().end(),
                         approver->local.master.view().begin()));
  EXPECT_EQ(session->account_id, approver->account_id);
  EXPECT_EQ(session->email, kEmail);
  // A paired computer receives the master key and the signed create state but no recovery code.
  // recovery_code_text refuses a session on this same flag.
  EXPECT_TRUE(session->local.paired);
  EXPECT_TRUE(session->local.recovery.empty());
  EXPECT_EQ(session->local.signed_create, approver->local.signed_create);
  EXPECT_TRUE(new_computer_stored());

  // The chain names both computers, and each opens the same account keys.
  auto members = account_members(*approver, *approver_client);
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 2u);
  // Members come in chain order: the approver, who created the account, stands first and the
  // joined computer second.
  EXPECT_EQ((*members)[0], approver->device_keys.sign_public());
  EXPECT_EQ((*members)[1], session->device_keys.sign_public());
  auto opened = open_account_keys(*session, *new_client);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(active_member_keys(opened->head).size(), 2u);

  // The new computer is bound to its token.
  const auto devices = service.devices(user_id);
  // The bound entry carries this machine's own device_name(), not the kNewName that was shown to
  // the approver in the notice.
  EXPECT_TRUE(std::any_of(devices.begin(), devices.end(), [&](const testing::DeviceInfo& d) {
    return d.id == device_id_text(session->device_keys) && d.name == device_name();
  }));
}

// A decline reaches the new computer through its next poll, even after it has confirmed the code.
// The secrets are dropped at that point, so a later finish_pairing fails and stores nothing.
TEST_F(PairingTest, DeclineEndsTheRequest) {
  PairingRequest request;
  PairingChallenge challenge;
  show_codes(request, challenge);
  ASSERT_TRUE(confirm_pairing_code(request, clock).has_value());
  ASSERT_TRUE(decline_pairing(std::move(challenge), *approver_client, *approver).has_value());
  auto seen = advance(request);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->kind, PairingUpdateKind::Ended);
  EXPECT_EQ(request.state, PairingRequestState::Ended);
  EXPECT_FALSE(request.secrets.has_value());
  EXPECT_EQ(finish_pairing(request, *new_client, new_store, clock).error(), ErrorCode::Trust);
  EXPECT_FALSE(new_computer_stored());
}

TEST_F(PairingTest, CancelEndsTheApproversChallenge) {
  PairingRequest request;
  PairingChallenge challenge;
  show_codes(request, challenge);
  // The id is copied first because cancel_pairing takes the request by move.
  const std::string id = request.id;
  ASSERT_TRUE(cancel_pairing(std::move(request), *new_client).has_value());
  EXPECT_EQ(actions_sent(id, "cancel"), 1u);
  auto seen = poll(challenge);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->kind, PairingUpdateKind::Ended);
  EXPECT_EQ(challenge.state, PairingChallengeState::Ended);
  // Once poll has marked the challenge Ended, approval is refused on the approver's own computer;
  // the zero count below shows that no approve action was sent.
  EXPECT_EQ(approve_pairing(std::move(challenge), *approver_client, *approver, system_random(), clock).error(),
            ErrorCode::Trust);
  EXPECT_EQ(actions_sent(id, "approve"), 0u);
}

// With no challenge made, there is no approver state to end, so the effect is checked on the list
// of open requests.
TEST_F(PairingTest, CancelBeforeAnyChallengeRemovesTheNotice) {
  PairingRequest request = start();
  ASSERT_TRUE(cancel_pairing(std::move(request), *new_client).has_value());
  auto notices = list_pairings(*approver, *approver_client);
  ASSERT_TRUE(notices.has_value());
  EXPECT_TRUE(notices->empty());
}

// A reveal that fails its check ends the approver's challenge and sends one reject, which the new
// computer then learns from the service. The real reveal has to be sent first, so that there is a
// genuine payload to alter.
TEST_F(PairingTest, TamperedRevealIsRejectedOnce) {
  PairingRequest request = start();
  PairingChallenge challenge = this->challenge();
  ASSERT_EQ(advance(request)->kind, PairingUpdateKind::Code);

  // The relay hands the approver a reveal whose nonce does not open the commitment.
  auto resource = get_pairing(*approver_client, approver->login.token, request.id);
  ASSERT_TRUE(resource.has_value());
  json::Value tampered = resource->root();
  for (json::Member& member : tampered.members()) {
    if (member.key != "payload") continue;
    for (json::Member& field : member.value.members()) {
      if (field.key != "nonce") continue;
      std::string nonce(field.value.string_value());
      // The first digit always changes and stays valid hex: "7f" becomes "0f" and "0f" becomes
      // "1f". The nonce can therefore still be read, and the check fails on the commitment rather
      // than on the format.
      nonce[0] = nonce[0] == '0' ? '1' : '0';
      field.value = json::Value::string(nonce);
    }
  }
  // The altered body is meant for the next GET of this pairing, whichever side makes it, so the
  // approver's poll has to follow directly. Later polls get the service's own answer.
  service.add_fault(
      {.method = "GET", .path = "/v1/pairings/" + request.id, .replace_body = json::write_value(tampered)});
  service.clear_requests();

  auto checked = poll(challenge);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), ErrorCode::Trust);
  EXPECT_EQ(challenge.state, PairingChallengeState::Ended);
  EXPECT_EQ(actions_sent(request.id, "reject"), 1u);

  // The next poll sees the rejection and sends nothing more.
  auto later = poll(challenge);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->kind, PairingUpdateKind::Ended);
  EXPECT_EQ(actions_sent(request.id, "reject"), 1u);
  EXPECT_EQ(advance(request)->kind, PairingUpdateKind::Ended);
  EXPECT_EQ(request.state, PairingRequestState::Ended);
}

// The challenge was made against an older head of the chain. Rotating the account key adds a
// state, so approve_pairing must refuse instead of extending a head that is no longer the last.
TEST_F(PairingTest, ApprovalAfterTheChainMovedOnSendsNothing) {
  PairingRequest request;
  PairingChallenge challenge;
  show_codes(request, challenge);
  ASSERT_TRUE(confirm_pairing_code(request, clock).has_value());

  // The state is built and posted directly, past the pairing code, so the challenge object has no
  // notice of the change.
  auto opened = open_account_keys(*approver, *approver_client);
  ASSERT_TRUE(opened.has_value());
  auto rotated = build_next_state(*opened, approver->device_keys, RotateKeyChange{}, system_random());
  ASSERT_TRUE(rotated.has_value());
  ASSERT_TRUE(
      post_account_state(*approver_client, approver->login.token, base64_encode(encode_signed_account_state(*rotated)))
          .has_value());

  const std::string id = request.id;
  EXPECT_EQ(approve_pairing(std::move(challenge), *approver_client, *approver, system_random(), clock).error(),
            ErrorCode::Trust);
  EXPECT_EQ(actions_sent(id, "approve"), 0u);
  // Nothing was sent, so the new computer sees no difference: it keeps waiting and its
  // confirmation stands.
  EXPECT_EQ(advance(request)->kind, PairingUpdateKind::Waiting);
  EXPECT_EQ(request.state, PairingRequestState::Confirmed);
}

TEST_F(PairingTest, ChallengeAfterTheWindowEndsTheRequestWithoutAReveal) {
  PairingRequest request = start();
  PairingChallenge challenge = this->challenge();
  // Request and challenge were made at the same clock time, so at 600 seconds both are out of
  // their window. The challenge itself is good; only its age stops the reveal.
  clock.advance(600s);
  auto seen = advance(request);
  ASSERT_FALSE(seen.has_value());
  EXPECT_EQ(seen.error(), ErrorCode::Trust);
  EXPECT_EQ(request.state, PairingRequestState::Ended);
  EXPECT_FALSE(request.secrets.has_value());
  EXPECT_EQ(actions_sent(request.id, "reveal"), 0u);
  // An ended request never reveals, whatever the phase says.
  EXPECT_EQ(advance(request)->kind, PairingUpdateKind::Waiting);
}

TEST_F(PairingTest, ApproverWithoutARevealInTheWindowLetsTheRequestGo) {
  PairingRequest request = start();
  PairingChallenge challenge = this->challenge();
  // The window ends at 600 seconds exactly: 599 still gives Waiting, and one second more gives
  // Trust.
  clock.advance(599s);
  EXPECT_EQ(poll(challenge)->kind, PairingUpdateKind::Waiting);
  clock.advance(1s);
  auto expired = poll(challenge);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error(), ErrorCode::Trust);
  EXPECT_EQ(challenge.state, PairingChallengeState::Ended);
  // The approver's expiry is reported to the service as a reject. That is what lets the new
  // computer see Ended and takes the old request off the list.
  EXPECT_EQ(actions_sent(request.id, "reject"), 1u);
  EXPECT_EQ(advance(request)->kind, PairingUpdateKind::Ended);

  // The computer is free for the next request.
  PairingRequest next = start();
  // The helper insists on exactly one open request, so this also proves that the rejected one is
  // no longer listed.
  PairingChallenge answered = this->challenge();
  EXPECT_EQ(answered.notice.id, next.id);
}

// Seeing the code in time is not enough; it must be confirmed in time too. A late confirmation
// ends the request and drops its secrets, unlike an early one, which leaves the request as it was.
TEST_F(PairingTest, ConfirmAfterTheWindowEndsTheRequest) {
  PairingRequest request;
  PairingChallenge challenge;
  show_codes(request, challenge);
  clock.advance(600s);
  EXPECT_EQ(confirm_pairing_code(request, clock).error(), ErrorCode::Trust);
  EXPECT_EQ(request.state, PairingRequestState::Ended);
  EXPECT_FALSE(request.secrets.has_value());
}

TEST_F(PairingTest, ApprovalAfterTheWindowIsRefused) {
  PairingRequest request;
  PairingChallenge challenge;
  show_codes(request, challenge);
  ASSERT_TRUE(confirm_pairing_code(request, clock).has_value());
  // The new computer confirmed in time, yet the approver checks the window again on its own side
  // and refuses before sending anything.
  clock.advance(600s);
  const std::string id = request.id;
  EXPECT_EQ(approve_pairing(std::move(challenge), *approver_client, *approver, system_random(), clock).error(),
            ErrorCode::Trust);
  EXPECT_EQ(actions_sent(id, "approve"), 0u);
}

// Neither side may skip the code. Confirming without one is refused but keeps the request in
// Requested, so the exchange can go on; approving straight after the challenge is refused as well.
TEST_F(PairingTest, ConfirmBeforeTheRevealChangesNothing) {
  PairingRequest request = start();
  EXPECT_EQ(confirm_pairing_code(request, clock).error(), ErrorCode::Trust);
  EXPECT_EQ(request.state, PairingRequestState::Requested);
  PairingChallenge challenge = this->challenge();
  EXPECT_EQ(approve_pairing(std::move(challenge), *approver_client, *approver, system_random(), clock).error(),
            ErrorCode::Trust);
}

TEST_F(PairingTest, UnreadableChallengeLeavesTheRequestWaiting) {
  PairingRequest request = start();
  auto notices = list_pairings(*approver, *approver_client);
  ASSERT_TRUE(notices.has_value() && notices->size() == 1u);
  const Digest32 zero{};
  const std::string hex64 = hex_string(zero);
  json::Value payload = json::Value::object();
  // Account, device keys, head and nonce are all written in their normal form, which leaves the
  // sequence as the only field that can cause a refusal.
  payload.set("account", json::Value::string(hex_string(approver->account_id)));
  payload.set("device", device_keys_json(device_public_keys(approver->device_keys)));
  payload.set("head", json::Value::string(hex64));
  payload.set("nonce", json::Value::string(hex64));
  payload.set("sequence", json::Value::number_text("-1"));
  ASSERT_TRUE(
      post_pairing_action(*approver_client, approver->login.token, request.id, pairing_action("challenge", payload))
          .has_value());
  // The relay now shows the odd challenge; each variant is served in turn.
  const std::string resource_start = "{\"phase\":\"challenge\",\"payload\":";
  // Four values that are not an unsigned integer: negative, fractional, a number inside a string,
  // and null. The request must stay in Requested after each, so every variant is judged from the
  // same state.
  for (const std::string sequence : {"-1", "1.5", "\"3\"", "null"}) {
    // The text "3" with its quotes selects a JSON string and "null" a JSON null; the other two are
    // written as raw number text, which lets -1 and 1.5 through unaltered.
    payload.set("sequence", sequence == "\"3\""  ? json::Value::string("3")
                            : sequence == "null" ? json::Value::null()
                                                 : json::Value::number_text(sequence));
    service.add_fault({.method = "GET",
                       .path = "/v1/pairings/" + request.id,
                       .replace_body = resource_start + json::write_value(payload) + "}"});
    auto seen = advance(request);
    ASSERT_FALSE(seen.has_value()) << sequence;
    EXPECT_EQ(seen.error(), ErrorCode::Trust) << sequence;
    EXPECT_EQ(request.state, PairingRequestState::Requested) << sequence;
  }
  // An upper-case key in the offer is refused the same way.
  payload.set("sequence", json::Value::number(0));
  // The sequence is readable again, so the letter case is now the only oddity. "AB" and "ab" name
  // the same byte, but only the lower-case spelling is accepted.
  std::string upper = hex_string(approver->device_keys.sign_public());
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  json::Value device = json::Value::object();
  device.set("signing", json::Value::string(upper));
  device.set("wrapping", json::Value::string(hex_string(approver->device_keys.wrap_public())));
  payload.set("device", device);
  service.add_fault({.method = "GET",
                     .path = "/v1/pairings/" + request.id,
                     .replace_body = resource_start + json::write_value(payload) + "}"});
  EXPECT_EQ(advance(request).error(), ErrorCode::Trust);
  EXPECT_EQ(request.state, PairingRequestState::Requested);
  // Covers all five polls above: no unreadable challenge may draw the nonce out of the new
  // computer.
  EXPECT_EQ(actions_sent(request.id, "reveal"), 0u);
}

TEST_F(PairingTest, NoticeWithBadPayloadGetsNoChallenge) {
  PairingRequest request = start();
  auto notices = list_pairings(*approver, *approver_client);
  ASSERT_TRUE(notices.has_value() && notices->size() == 1u);

  // First variant: the payload is rebuilt with the device keys alone, so the commitment is absent.
  Notice without_commit = notices->front();
  json::Value kept = json::Value::object();
  kept.set("device", *without_commit.payload.find("device"));
  without_commit.payload = kept;

  // Second variant: the commitment stays, but the device keys are turned to upper-case hex.
  Notice upper_device = notices->front();
  for (json::Member& member : upper_device.payload.members()) {
    if (member.key != "device") continue;
    for (json::Member& key : member.value.members()) {
      std::string text(key.value.string_value());
      std::transform(text.begin(), text.end(), text.begin(), ::toupper);
      key.value = json::Value::string(text);
    }
  }
  // After this point the log holds only what challenge_pairing sends, and both notices must be
  // refused before a challenge goes out.
  service.clear_requests();
  for (const Notice& notice : {without_commit, upper_device}) {
    auto made = challenge_pairing(*approver, *approver_client, notice, system_random(), clock);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), ErrorCode::Trust);
  }
  EXPECT_EQ(actions_sent(request.id, "challenge"), 0u);
}

// finish_pairing reads the pairing from the service itself, so it can follow the approval without
// a poll in between. A bad proof must fail before the device is bound or a record stored, and must
// leave the request usable.
TEST_F(PairingTest, FinishRetriesAfterATamperedProof) {
  PairingRequest request;
  PairingChallenge challenge;
  show_codes(request, challenge);
  ASSERT_TRUE(confirm_pairing_code(request, clock).has_value());
  ASSERT_TRUE(approve_pairing(std::move(challenge), *approver_client, *approver, system_random(), clock).has_value());

  auto resource = get_pairing(*new_client, request.login.token, request.id);
  ASSERT_TRUE(resource.has_value());
  json::Value tampered = resource->root();
  for (json::Member& member : tampered.members()) {
    if (member.key != "payload") continue;
    for (json::Member& field : member.value.members()) {
      if (field.key != "proof") continue;
      std::string proof(field.value.string_value());
      // Swapping in 'b' for 'a', or 'a' for anything else, always changes the character and keeps
      // the proof's length.
      proof[10] = proof[10] == 'a' ? 'b' : 'a';
      field.value = json::Value::string(proof);
    }
  }
  service.add_fault(
      {.method = "GET", .path = "/v1/pairings/" + request.id, .replace_body = json::write_value(tampered)});
  service.clear_requests();
  EXPECT_EQ(finish_pairing(request, *new_client, new_store, clock).error(), ErrorCode::Trust);
  // Staying in Confirmed is what makes the retry possible: the second call uses the same request
  // and gets the service's unaltered answer.
  EXPECT_EQ(request.state, PairingRequestState::Confirmed);
  EXPECT_FALSE(new_computer_stored());
  EXPECT_EQ(count("POST", "/v1/devices/bind"), 0u);

  auto joined = finish_pairing(request, *new_client, new_store, clock);
  ASSERT_TRUE(joined.has_value()) << static_cast<int>(joined.error());
  EXPECT_TRUE(new_computer_stored());
}

// Finishing too early gives Authentication, not Trust, and leaves the request in Confirmed, so a
// caller can tell "not yet" from a failed check and go on polling.
TEST_F(PairingTest, FinishBeforeTheApprovalIsAuthentication) {
  PairingRequest request;
  PairingChallenge challenge;
  show_codes(request, challenge);
  ASSERT_TRUE(confirm_pairing_code(request, clock).has_value());
  EXPECT_EQ(finish_pairing(request, *new_client, new_store, clock).error(), ErrorCode::Authentication);
  EXPECT_EQ(request.state, PairingRequestState::Confirmed);
}

TEST_F(PairingTest, RecordOfAComputerStillInTheAccountIsAConflict) {
  // This computer already holds the account's record of a member computer.
  auto held = approver_store.load(user_id);
  ASSERT_TRUE(held.has_value() && held->has_value());
  // Puts the approver's own record under the same user id, so finish_pairing finds a computer that
  // is still a member of the chain and must not overwrite it.
  ASSERT_TRUE(new_store.store(user_id, (*held)->view()).has_value());

  PairingRequest request;
  PairingChallenge challenge;
  show_codes(request, challenge);
  ASSERT_TRUE(confirm_pairing_code(request, clock).has_value());
  ASSERT_TRUE(approve_pairing(std::move(challenge), *approver_client, *approver, system_random(), clock).has_value());
  service.clear_requests();
  EXPECT_EQ(finish_pairing(request, *new_client, new_store, clock).error(), ErrorCode::Conflict);
  EXPECT_EQ(count("POST", "/v1/devices/bind"), 0u);
  // The single store call is the one this test made itself, so finish_pairing wrote nothing.
  EXPECT_EQ(new_store.store_calls(), 1u);
}

TEST_F(PairingTest, MalformedPairingIdIsRefused) {
  // The first id has 64 characters but in upper case, the second is lower case but only 62 long,
  // so letter case and length are each tested alone.
  for (const std::string& id : {std::string(64, 'A'), std::string(62, 'a')}) {
    service.add_fault({.method = "POST", .path = "/v1/pairings", .replace_body = "{\"id\":\"" + id + "\"}"});
    std::string password(kPassword);
    auto request = start_pairing(*new_client, kEmail, password, kNewName, system_random(), clock);
    ASSERT_FALSE(request.has_value()) << id;
    EXPECT_EQ(request.error(), ErrorCode::Trust) << id;
  }
}

}  // namespace
}  // namespace sc
