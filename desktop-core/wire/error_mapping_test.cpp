#include <gtest/gtest.h>

#include <string>

#include "desktop-core/wire/api_request.h"
#include "desktop-core/wire/object_data.h"
#include "desktop-core/wire/service_routes.h"
#include "desktop-core/wire/service_test_fixture.h"

namespace sc {
namespace {

struct Refusal {
  int status;
  std::string body;
  ErrorCode expected;
};

std::string with_code(std::string_view code) { return R"({"error":")" + std::string(code) + R"("})"; }

// Every row of the mapping of refused replies, sent by the service for a
// JSON request and for an object download alike.
const Refusal kRefusals[] = {
    {401, "", ErrorCode::Authentication},
    {401, with_code("quota_exceeded"), ErrorCode::Authentication},
    {403, with_code("own_computer_offline"), ErrorCode::Unavailable},
    {403, with_code("computer_reserve_required"), ErrorCode::ReserveRequired},
    {403, with_code("device_approval_required"), ErrorCode::Authentication},
    {403, with_code("quota_exceeded"), ErrorCode::Trust},
    {403, "", ErrorCode::Trust},
    {403, "not json", ErrorCode::Trust},
    {404, with_code("quota_exceeded"), ErrorCode::Unavailable},
    {404, "", ErrorCode::Unavailable},
    {408, "", ErrorCode::Unavailable},
    {409, with_code("quota_exceeded"), ErrorCode::Quota},
    {409, R"({"other":1,"error":"quota_exceeded"})", ErrorCode::Quota},
    {409, with_code("always_quota_exceeded"), ErrorCode::AlwaysFull},
    {409, with_code("anchor_low_space"), ErrorCode::Unavailable},
    {409, with_code("Quota_exceeded"), ErrorCode::Conflict},
    {409, with_code(" quota_exceeded"), ErrorCode::Conflict},
    {409, R"({"error":5})", ErrorCode::Conflict},
    {409, R"(["quota_exceeded"])", ErrorCode::Conflict},
    {409, "", ErrorCode::Conflict},
    {429, with_code("recovery_limited"), ErrorCode::RecoveryLimited},
    {429, with_code("quota_exceeded"), ErrorCode::Unavailable},
    {429, "", ErrorCode::Unavailable},
    {500, with_code("quota_exceeded"), ErrorCode::Unavailable},
    {503, with_code("recovery_limited"), ErrorCode::Unavailable},
    {599, "", ErrorCode::Unavailable},
    {400, with_code("quota_exceeded"), ErrorCode::Trust},
    {402, "", ErrorCode::Trust},
    {405, "", ErrorCode::Trust},
    {407, "", ErrorCode::Trust},
    {410, "", ErrorCode::Trust},
    {418, with_code("recovery_limited"), ErrorCode::Trust},
    {428, "", ErrorCode::Trust},
    {430, "", ErrorCode::Trust},
    {499, "", ErrorCode::Trust},
    {600, "", ErrorCode::Trust},
    {999, with_code("quota_exceeded"), ErrorCode::Trust},
};

using ErrorMapping = ServiceTest;

TEST_F(ErrorMapping, EveryRefusalOfAJsonRequestMapsToItsKind) {
  for (const auto& refusal : kRefusals) {
    service.clear_faults();
    testing::Fault fault;
    fault.method = "GET";
    fault.path = "/v1/storage";
    fault.status = refusal.status;
    fault.body = refusal.body;
    service.add_fault(fault);
    auto reply = get_storage(*client, token);
    ASSERT_FALSE(reply.has_value()) << refusal.status << " " << refusal.body;
    EXPECT_EQ(reply.error(), refusal.expected) << refusal.status << " " << refusal.body;
  }
}

TEST_F(ErrorMapping, RefusalsOfObjectDataMapTheSameWay) {
  const std::string id(32, 'a');
  for (const auto& refusal : kRefusals) {
    service.clear_faults();
    testing::Fault fault;
    fault.method = "GET";
    fault.path = "/v1/objects/" + id + "/data";
    fault.status = refusal.status;
    fault.body = refusal.body;
    service.add_fault(fault);
    struct Discard final : ObjectWriter {
      bool write(ByteView) override { return true; }
    } writer;
    auto status = get_object_data(*client, token, id, writer, 1 << 20);
    ASSERT_FALSE(status.has_value()) << refusal.status;
    EXPECT_EQ(status.error(), refusal.expected) << refusal.status << " " << refusal.body;
  }
}

TEST_F(ErrorMapping, ErrorBodyIsReadOnlyUpToItsLimit) {
  // The code's object is complete only after 4,096 bytes: no code.
  const std::string padding(kErrorBodyLimit, 'x');
  testing::Fault late;
  late.method = "GET";
  late.path = "/v1/storage";
  late.status = 409;
  late.body = R"({"pad":")" + padding + R"(","error":"quota_exceeded"})";
  service.add_fault(late);
  auto reply = get_storage(*client, token);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), ErrorCode::Conflict);

  // A complete object within the limit keeps its code, whatever follows.
  testing::Fault early = late;
  early.body = with_code("quota_exceeded") + std::string(2 * kErrorBodyLimit, ' ');
  service.add_fault(early);
  reply = get_storage(*client, token);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), ErrorCode::Quota);
}

TEST_F(ErrorMapping, SuccessStatusesOtherThan200AreUnavailable) {
  for (const int status : {201, 202, 204, 301, 302, 304, 307}) {
    service.clear_faults();
    service.clear_requests();
    testing::Fault fault;
    fault.method = "GET";
    fault.path = "/v1/config";
    fault.status = status;
    fault.body = status == 204 || status == 304 ? "" : R"({"update_site":null,"update_hours":6})";
    fault.extra_headers = {{"Location", "/v1/storage"}};
    service.add_fault(fault);
    auto reply = get_config(*client);
    ASSERT_FALSE(reply.has_value()) << status;
    EXPECT_EQ(reply.error(), ErrorCode::Unavailable) << status;
    // No redirect is followed.
    EXPECT_EQ(requests().size(), 1u) << status;
  }
}

TEST_F(ErrorMapping, TransportFailuresBeforeTheStatusAreUnavailable) {
  testing::Fault dropped;
  dropped.method = "GET";
  dropped.path = "/v1/storage";
  dropped.drop_connection = true;
  service.add_fault(dropped);
  auto reply = get_storage(*client, token);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), ErrorCode::Unavailable);

  testing::Fault after_request = dropped;
  after_request.drop_connection = false;
  after_request.drop_after_request = true;
  service.add_fault(after_request);
  reply = get_storage(*client, token);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), ErrorCode::Unavailable);

  // The connection is usable again afterwards.
  EXPECT_TRUE(get_storage(*client, token).has_value());
}

TEST_F(ErrorMapping, StallBeforeTheReplyPastTheIdleLimitIsUnavailable) {
  ClientTimeouts timeouts;
  timeouts.api_idle = std::chrono::seconds(1);
  ApiClient quick = client_with(timeouts);
  testing::Fault stall;
  stall.method = "GET";
  stall.path = "/v1/storage";
  stall.delay = std::chrono::milliseconds(4000);
  service.add_fault(stall);
  auto reply = get_storage(quick, token);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), ErrorCode::Unavailable);
}

TEST_F(ErrorMapping, WholeRequestLimitEndsAJsonRequest) {
  ClientTimeouts timeouts;
  timeouts.api_whole = std::chrono::milliseconds(1000);
  ApiClient quick = client_with(timeouts);
  testing::Fault stall;
  stall.method = "GET";
  stall.path = "/v1/storage";
  stall.delay = std::chrono::milliseconds(4000);
  service.add_fault(stall);
  auto reply = get_storage(quick, token);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), ErrorCode::Unavailable);
}

}  // namespace
}  // namespace sc
