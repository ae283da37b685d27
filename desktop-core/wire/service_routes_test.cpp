/*
 * Calls the routes against the test service and checks that replies read as records and that bad
 * ids and bodies are turned away. Data is seeded through the service object for the fixture's
 * user, or by earlier calls in the same test, as with invites and pairings. Faults replace the
 * reply of one route where a test needs an exact body.
 */
#include "desktop-core/wire/service_routes.h"

#include <gtest/gtest.h>

#include "core/hex.h"
#include "desktop-core/wire/service_test_fixture.h"

namespace sc {
namespace {

using ServiceRoutes = ServiceTest;

// Order matters: the calls use the fresh token until delete_sessions ends that session, after
// which the same token gives Authentication.
TEST_F(ServiceRoutes, SessionAndAccountRepliesRead) {
  auto login = post_sessions(*client, kEmail, kPassword);
  ASSERT_TRUE(login.has_value());
  EXPECT_NE(login->token, token);

  auto revisions = get_account_state(*client, login->token, std::nullopt);
  ASSERT_TRUE(revisions.has_value());
  EXPECT_TRUE(revisions->empty());

  auto heartbeat = post_heartbeat(*client, login->token);
  ASSERT_TRUE(heartbeat.has_value());
  EXPECT_EQ(heartbeat->rules_version, service.rules_version());

  auto devices = get_devices(*client, login->token);
  ASSERT_TRUE(devices.has_value());
  EXPECT_TRUE(devices->root().is_array());
  EXPECT_TRUE(get_device_rows(*client, login->token).has_value());

  ASSERT_TRUE(delete_sessions(*client, login->token).has_value());
  EXPECT_EQ(post_heartbeat(*client, login->token).error(), ErrorCode::Authentication);
}

TEST_F(ServiceRoutes, DeviceRowsRead) {
  const std::string device(64, 'a');
  service.set_device_status(user_id, device, "confirmation_required");
  auto rows = get_device_rows(*client, token);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, device);
  EXPECT_EQ((*rows)[0].status, "confirmation_required");
  EXPECT_EQ((*rows)[0].kind, "computer");
}

TEST_F(ServiceRoutes, RevisionPagesRead) {
  for (const char* state : {"AAAA", "AQID", "BAUG", "BwgJ", "CgsM"}) service.inject_account_state(user_id, state);
  auto first = get_account_state(*client, token, std::nullopt);
  ASSERT_TRUE(first.has_value());
  // A page holds four states. The first covers sequences 0 to 3; its last sequence, 3, goes back
  // as `after`, and the next page starts at 4.
  ASSERT_EQ(first->size(), 4u);
  EXPECT_EQ((*first)[0].sequence, 0u);
  EXPECT_EQ((*first)[0].state, "AAAA");
  auto next = get_account_state(*client, token, (*first)[3].sequence);
  ASSERT_TRUE(next.has_value());
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ((*next)[0].sequence, 4u);
  EXPECT_EQ((*next)[0].state, "CgsM");
}

TEST_F(ServiceRoutes, InvitationsRoundTrip) {
  auto created = post_invites(*client, token);
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(is_canonical_hex(created->token, 64));
  auto invites = get_invites(*client, token);
  ASSERT_TRUE(invites.has_value());
  ASSERT_EQ(invites->size(), 1u);
  EXPECT_FALSE((*invites)[0].used_by.has_value());
  EXPECT_FALSE((*invites)[0].revoked);
  // The listed id must itself be 32 lower-case hex characters, or delete_invite would refuse it
  // before the request.
  ASSERT_TRUE(delete_invite(*client, token, (*invites)[0].id).has_value());
  invites = get_invites(*client, token);
  ASSERT_TRUE(invites.has_value());
  // The deleted invite may be gone from the list or still be there marked as revoked; both pass.
  EXPECT_TRUE(invites->empty() || (*invites)[0].revoked);
}

// The first token is one character short; the second has the right 64 but ends in an upper-case A.
// Both bodies are valid JSON, so Trust comes from the form of the token.
TEST_F(ServiceRoutes, CreatedTokenMustBeCanonical) {
  for (const std::string& body : {R"({"token":")" + std::string(63, 'a') + R"("})",
                                 R"({"token":")" + std::string(63, 'a') + R"(A"})"}) {
    service.clear_faults();
    testing::Fault fault;
    fault.method = "POST";
    fault.path = "/v1/invites";
    fault.replace_body = body;
    service.add_fault(fault);
    auto created = post_invites(*client, token);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), ErrorCode::Trust);
  }
}

// Two readings of one route: an unset update site becomes an empty optional, and invite_site is
// looked up by name in the generic value.
TEST_F(ServiceRoutes, ConfigReadsBothWays) {
  service.set_config({.invite_site = "https://invite.example.org", .update_site = std::nullopt, .update_hours = 24});
  auto config = get_config(*client);
  ASSERT_TRUE(config.has_value());
  EXPECT_FALSE(config->update_site.has_value());
  EXPECT_EQ(config->update_hours, 24u);
  auto value = get_config_value(*client);
  ASSERT_TRUE(value.has_value());
  const json::Value* site = value->root().find("invite_site");
  ASSERT_NE(site, nullptr);
  EXPECT_EQ(site->string_value(), "https://invite.example.org");
}

TEST_F(ServiceRoutes, StorageReads) {
  service.set_storage_figures(user_id, {.quota_bytes = 1000, .always_limit_bytes = 100, .grace_until = 1700000000});
  auto storage = get_storage(*client, token);
  ASSERT_TRUE(storage.has_value());
  EXPECT_EQ(storage->quota_bytes, 1000u);
  EXPECT_EQ(storage->always_limit_bytes, 100u);
  EXPECT_EQ(storage->grace_until, 1700000000);
  EXPECT_TRUE(put_storage(*client, token, false).has_value());
}

TEST_F(ServiceRoutes, StorageWithNegativeGraceAndNullsReads) {
  testing::Fault fault;
  fault.method = "GET";
  fault.path = "/v1/storage";
  // In the array form position decides the member: the fifth item is grace_until, which may be
  // negative, and the last is stop_percent, here the largest 32-bit unsigned value.
  fault.replace_body = R"([1,2,3,4,-5,null,null,null,null,null,4294967295])";
  service.add_fault(fault);
  auto storage = get_storage(*client, token);
  ASSERT_TRUE(storage.has_value());
  EXPECT_EQ(storage->grace_until, -5);
  EXPECT_FALSE(storage->trash_bytes.has_value());
  EXPECT_EQ(storage->stop_percent, 4294967295u);

  service.clear_faults();
  // The last item is now 4294967296, one above that maximum, and the read fails rather than
  // wrapping to 0.
  fault.replace_body = R"([1,2,3,4,null,null,null,null,null,null,4294967296])";
  service.add_fault(fault);
  EXPECT_EQ(get_storage(*client, token).error(), ErrorCode::Trust);
}

TEST_F(ServiceRoutes, ExpiredPartsPage) {
  const std::string a(32, '1');
  const std::string b(32, '2');
  // Given as b, a but served in ascending order. With the last id, b, as cursor nothing follows,
  // and the empty page is still a success.
  service.expire_parts(user_id, {b, a});
  auto page = get_expired_parts(*client, token, "");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(*page, (std::vector<std::string>{a, b}));
  page = get_expired_parts(*client, token, b);
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->empty());
}

TEST_F(ServiceRoutes, PairingsListReadsNotices) {
  // A joining computer's request, made with its own sign-in token.
  auto login = post_sessions(*client, kEmail, kPassword);
  ASSERT_TRUE(login.has_value());
  json::Value device = json::Value::object();
  device.set("signing", json::Value::string(std::string(64, '4')));
  device.set("wrapping", json::Value::string(std::string(64, '5')));
  json::Value payload = json::Value::object();
  payload.set("device", device);
  payload.set("commit", json::Value::string(std::string(64, '6')));
  // Posted with the fresh token but listed below with the fixture's, so the notice is visible
  // across sessions.
  auto posted = post_pairings(*client, login->token, "Anna's laptop", payload);
  ASSERT_TRUE(posted.has_value());
  const json::Value* id = posted->root().find("id");
  ASSERT_NE(id, nullptr);

  auto notices = get_pairings(*client, token);
  ASSERT_TRUE(notices.has_value());
  ASSERT_EQ(notices->size(), 1u);
  EXPECT_EQ((*notices)[0].id, id->string_value());
  EXPECT_EQ((*notices)[0].name, "Anna's laptop");
  EXPECT_EQ((*notices)[0].kind, "computer");
  // Payloads are compared as written text. Keys are written in ascending order, so setting device
  // before commit makes no difference.
  EXPECT_EQ(json::write_value((*notices)[0].payload), json::write_value(payload));

  auto resource = get_pairing_resource(*client, token, id->string_value());
  ASSERT_TRUE(resource.has_value());
}

// Covers wrong lengths, upper case, invite and pairing lengths swapped, and texts that would
// change the path or add a query parameter. The empty log shows that none reached the service.
TEST_F(ServiceRoutes, IdsAndCursorsAreCheckedBeforeAnyRequest) {
  const json::Value message = json::Value::object();
  EXPECT_EQ(get_pairing_resource(*client, token, std::string(63, 'a')).error(), ErrorCode::Trust);
  EXPECT_EQ(get_pairing_resource(*client, token, std::string(32, 'a')).error(), ErrorCode::Trust);
  EXPECT_EQ(post_pairing_resource(*client, token, std::string(64, 'A'), message).error(), ErrorCode::Trust);
  EXPECT_EQ(delete_invite(*client, token, std::string(64, 'a')).error(), ErrorCode::Trust);
  EXPECT_EQ(delete_invite(*client, token, "../sessions").error(), ErrorCode::Trust);
  EXPECT_EQ(get_expired_parts(*client, token, "x&after=y").error(), ErrorCode::Trust);
  EXPECT_EQ(get_expired_parts(*client, token, std::string(32, 'A')).error(), ErrorCode::Trust);
  EXPECT_TRUE(requests().empty());
}

// An empty body is no JSON value. Trust here speaks of the reply alone and does not mean that the
// service refused the deletion.
TEST_F(ServiceRoutes, DeleteSessionsWithoutJsonBodyIsTrust) {
  testing::Fault fault;
  fault.method = "DELETE";
  fault.path = "/v1/sessions";
  fault.replace_body = "";
  service.add_fault(fault);
  EXPECT_EQ(delete_sessions(*client, token).error(), ErrorCode::Trust);
}

}  // namespace
}  // namespace sc
