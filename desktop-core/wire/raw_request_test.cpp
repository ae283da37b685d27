// What the client puts on the wire, read back from the service's request log.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "core/hex.h"
#include "desktop-core/wire/api_request.h"
#include "desktop-core/wire/service_routes.h"
#include "desktop-core/wire/service_test_fixture.h"

namespace sc {
namespace {

using RawRequests = ServiceTest;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Header names the client sent, lower-cased.
std::set<std::string> header_names(const testing::LoggedRequest& request) {
  // A set drops order and repeats, so comparing it fixes exactly which names were sent: an extra
  // header fails the test as much as a missing one.
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) names.insert(lower(name));
  return names;
}

// Uses EXPECT because ASSERT works only in functions that return void. The result refers into the
// caller's vector, so tests keep the log in a named variable for as long as they use the request.
const testing::LoggedRequest& only_request(const std::vector<testing::LoggedRequest>& log) {
  EXPECT_EQ(log.size(), 1u);
  return log.front();
}

TEST_F(RawRequests, SignInCarriesCompactSortedBodyAndNoToken) {
  auto login = post_sessions(*client, kEmail, kPassword);
  ASSERT_TRUE(login.has_value());
  // The sign-in reply has to carry a token of 64 lower-case hex digits, the form the other routes
  // insist on before they send it.
  EXPECT_TRUE(is_canonical_hex(login->token, 64));
  EXPECT_EQ(login->user_id, user_id);

  const auto log = requests();
  const auto& request = only_request(log);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/sessions");
  EXPECT_EQ(request.body, R"({"email":"anna@example.org","password":"correct horse"})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
  // The exact set also rules out Authorization, which has no place before a token exists.
  EXPECT_EQ(header_names(request), (std::set<std::string>{"host", "content-type", "content-length"}));
}

TEST_F(RawRequests, TokenGoesOnlyWithTheRoutesThatTakeIt) {
  ASSERT_TRUE(get_storage(*client, token).has_value());
  ASSERT_TRUE(get_config(*client).has_value());
  ASSERT_TRUE(get_config_value(*client).has_value());
  const auto log = requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(header_names(log[0]), (std::set<std::string>{"host", "authorization"}));
  // The log is in call order: entry 0 is the storage request, 1 and 2 are the two config readers,
  // which share one target and send no token.
  for (const std::size_t i : {1u, 2u}) {
    EXPECT_EQ(log[i].target, "/v1/config");
    EXPECT_EQ(header_names(log[i]), (std::set<std::string>{"host"}));
  }
}

TEST_F(RawRequests, BodilessPostAndPutCarryAZeroLength) {
  ASSERT_TRUE(post_heartbeat(*client, token).has_value());
  const auto log = requests();
  const auto& request = only_request(log);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("Content-Length"), "0");
  EXPECT_TRUE(request.body.empty());
  // Content-Length is present without Content-Type, since there is no body whose type could be
  // named.
  EXPECT_EQ(header_names(request), (std::set<std::string>{"host", "authorization", "content-length"}));
}

TEST_F(RawRequests, DeleteCarriesNoBodyHeaders) {
  ASSERT_TRUE(delete_sessions(*client, token).has_value());
  // This is a copy, taken before the second request below, so it still holds one entry when
  // only_request counts it.
  const auto log = requests();
  const auto& request = only_request(log);
  EXPECT_EQ(request.method, "DELETE");
  EXPECT_EQ(header_names(request), (std::set<std::string>{"host", "authorization"}));
  // The session has ended.
  auto after = get_storage(*client, token);
  // The token is well formed and therefore sent; it is the service that refuses it. A malformed
  // token would give Trust with no request at all.
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), ErrorCode::Authentication);
}

TEST_F(RawRequests, PutStorageBody) {
  auto storage = put_storage(*client, token, true);
  ASSERT_TRUE(storage.has_value());
  const auto log = requests();
  const auto& request = only_request(log);
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.body, R"({"has_reserve":true})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
}

TEST_F(RawRequests, PublicationMembersAreSentInAscendingKeyOrder) {
  json::Value publication = json::Value::object();
  // The keys are inserted out of order on purpose, so the sorted body must come from the
  // serializer and not from the order of the calls.
  for (const char* key : {"trash", "object", "previous", "restore", "reclassify", "purge_trash", "purge", "protect"}) {
    publication.set(key, json::Value::array());
  }
  // Setting a key again replaces its value: the expected body holds "object" and "previous" once,
  // with null and 0 instead of the empty arrays.
  publication.set("object", json::Value::null());
  publication.set("previous", json::Value::number(0));
  // The reader only has to be valid for the call. The test looks at the body that was sent and
  // ignores the outcome.
  auto head = put_folder_head(*client, token, publication, [](const json::Value& v) -> json::JsonResult<bool> {
    return v.is_object();
  });
  const auto log = requests();
  const auto& request = only_request(log);
  EXPECT_EQ(request.body,
            R"({"object":null,"previous":0,"protect":[],"purge":[],"purge_trash":[],"reclassify":[],)"
            R"("restore":[],"trash":[]})");
}

// Sends filler ids and signatures and drops the results, since only what reached the log counts.
// An empty cursor still sends "after=", and the routes add "kind":"computer" themselves to the
// first account state and the pairing.
TEST_F(RawRequests, RouteBodiesAndPaths) {
  (void)post_devices_bind(*client, token, std::string(64, 'c'), "Anna's laptop", std::string(128, 'd'));
  (void)post_recovery_attempts(*client, token, std::string(64, 'e'));
  (void)post_first_account_state(*client, token, "Anna's laptop", std::string(128, 'd'), "AAAA");
  (void)post_account_state(*client, token, "AAAA");
  (void)get_account_state(*client, token, 3);
  (void)get_expired_parts(*client, token, "");
  (void)get_expired_parts(*client, token, std::string(32, 'f'));
  // "device" is set before "commit" but expected after it, so the sorting applies to nested
  // objects too.
  json::Value payload = json::Value::object();
  payload.set("device", json::Value::object());
  payload.set("commit", json::Value::string(std::string(64, '1')));
  (void)post_pairings(*client, token, "Anna's laptop", payload);
  json::Value message = json::Value::object();
  message.set("action", json::Value::string("cancel"));
  (void)post_pairing_resource(*client, token, std::string(64, '2'), message);
  (void)get_pairing_resource(*client, token, std::string(64, '2'));
  (void)delete_invite(*client, token, std::string(32, '3'));

  const auto log = requests();
  // Must stop the test on a mismatch, because the loop below uses the log's size to index the 11
  // expected entries.
  ASSERT_EQ(log.size(), 11u);
  // Kept in the order of the calls above; a new call needs its entry at the same position.
  const std::pair<std::string, std::string> expected[] = {
      {"POST /v1/devices/bind",
       R"({"id":")" + std::string(64, 'c') + R"(","name":"Anna's laptop","signature":")" + std::string(128, 'd') +
           R"("})"},
      {"POST /v1/recovery-attempts", R"({"nonce":")" + std::string(64, 'e') + R"("})"},
      {"POST /v1/account-state",
       R"({"kind":"computer","name":"Anna's laptop","signature":")" + std::string(128, 'd') + R"(","state":"AAAA"})"},
      {"POST /v1/account-state", R"({"state":"AAAA"})"},
      {"GET /v1/account-state?after=3", ""},
      {"GET /v1/storage/expired?after=", ""},
      {"GET /v1/storage/expired?after=" + std::string(32, 'f'), ""},
      {"POST /v1/pairings",
       R"({"kind":"computer","name":"Anna's laptop","payload":{"commit":")" + std::string(64, '1') +
           R"(","device":{}}})"},
      {"POST /v1/pairings/" + std::string(64, '2'), R"({"action":"cancel"})"},
      {"GET /v1/pairings/" + std::string(64, '2'), ""},
      {"DELETE /v1/invites/" + std::string(32, '3'), ""},
  };
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].method + " " + log[i].target, expected[i].first);
    EXPECT_EQ(log[i].body, expected[i].second) << expected[i].first;
    EXPECT_EQ(log[i].header("Authorization"), "Bearer " + token);
  }
}

TEST_F(RawRequests, MalformedTokenIsRefusedBeforeAnyRequest) {
  // In turn: empty, one character short, one too long, a capital letter at the right length, and
  // two tokens with line breaks. A line break in a header value would end the header there and
  // turn the rest into a line of its own.
  const std::string malformed[] = {
      "",
      std::string(63, 'a'),
      std::string(65, 'a'),
      std::string(63, 'a') + "A",
      std::string(62, 'a') + "\r\n",
      token.substr(0, 32) + "\r\nX-Injected: 1" + token.substr(48),
  };
  for (const auto& bad : malformed) {
    auto reply = get_storage(*client, bad);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), ErrorCode::Trust);
    // The lower-level request builder makes the same check, so code that does not go through a
    // route function is held to it too.
    auto prepared = start_api_request(*client, "GET", "/v1/storage", bad);
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error(), ErrorCode::Trust);
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(RawRequests, MalformedTokenFromSignInIsNeverSent) {
  // 64 characters, so only the capital B is wrong.
  const std::string upper_token = std::string(63, 'a') + "B";
  testing::Fault fault;
  fault.method = "POST";
  fault.path = "/v1/sessions";
  fault.replace_body = R"({"token":")" + upper_token + R"(","user_id":")" + user_id + R"("})";
  service.add_fault(fault);
  auto login = post_sessions(*client, kEmail, kPassword);
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(login.error(), ErrorCode::Trust);
  // The one entry is the sign-in itself. The count must still be 1 after the heartbeat below,
  // which shows that the token was refused before sending.
  EXPECT_EQ(requests().size(), 1u);

  // A caller that used the text anyway gets nowhere either.
  EXPECT_EQ(post_heartbeat(*client, upper_token).error(), ErrorCode::Trust);
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(RawRequests, WrongPasswordIsAuthentication) {
  // A refusal by the service gives Authentication, unlike the Trust of a reply or token that
  // breaks the format.
  auto login = post_sessions(*client, kEmail, "wrong");
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(login.error(), ErrorCode::Authentication);
}

}  // namespace
}  // namespace sc
