/*
 * Puts canned replies to GET /v1/config through the whole request path: size limit, connection
 * check, decoding and record reading. Cases that call get_config_value stop at the generic JSON
 * value, while those that call get_config also need the record to read.
 */
#include "desktop-core/wire/request_json.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop-core/wire/service_routes.h"
#include "desktop-core/wire/service_test_fixture.h"

namespace sc {
namespace {

using RequestJson = ServiceTest;

testing::Fault config_reply(std::string body) {
  testing::Fault fault;
  fault.method = "GET";
  fault.path = "/v1/config";
  fault.replace_body = std::move(body);
  return fault;
}

// A JSON string value whose text is exactly `bytes` long.
std::string json_text_of_length(std::size_t bytes) { return "\"" + std::string(bytes - 2, 'a') + "\""; }

// The limit is inclusive. The two quotes count towards it, so the decoded string is two characters
// shorter than the reply.
TEST_F(RequestJson, ReplyOfExactlyTheLimitIsReadWhole) {
  service.add_fault(config_reply(json_text_of_length(kJsonReplyLimit)));
  auto reply = get_config_value(*client);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->root().string_value().size(), kJsonReplyLimit - 2);
}

// The cut drops the closing quote, and the unterminated string that is left does not decode.
TEST_F(RequestJson, ReplyOneByteOverTheLimitIsTrust) {
  service.add_fault(config_reply(json_text_of_length(kJsonReplyLimit + 1)));
  auto reply = get_config_value(*client);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), ErrorCode::Trust);
}

// The reply is 90 bytes over the limit, but the cut falls among the spaces: the value and 10 of
// them are kept, and that decodes.
TEST_F(RequestJson, OnlyWhitespaceBeyondTheLimitStillReads) {
  service.add_fault(config_reply(json_text_of_length(kJsonReplyLimit - 10) + std::string(100, ' ')));
  EXPECT_TRUE(get_config_value(*client).has_value());
}

TEST_F(RequestJson, EmptyOrMisshapenSuccessIsTrust) {
  for (const std::string body : {"", "   ", "{", R"({"update_hours":"6"})", R"({"update_site":null})",
                                 R"({"update_hours":6,"update_hours":6})", R"({"update_hours":6} x)",
                                 R"({"update_hours":-6})", R"({"update_hours":6.0})"}) {
    service.clear_faults();
    service.add_fault(config_reply(body));
    auto reply = get_config(*client);
    ASSERT_FALSE(reply.has_value()) << body;
    EXPECT_EQ(reply.error(), ErrorCode::Trust) << body;
  }
}

TEST_F(RequestJson, ContentTypeOfTheReplyIsNotExamined) {
  testing::Fault fault = config_reply(R"({"update_hours":7,"update_site":"https://u.example.org"})");
  fault.extra_headers = {{"Content-Type", "text/plain"}};
  service.add_fault(fault);
  auto reply = get_config(*client);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->update_hours, 7u);
  EXPECT_EQ(reply->update_site, "https://u.example.org");
}

// Also covers the array form of the record, where position decides: site first, then hours.
TEST_F(RequestJson, ChunkedReplyReads) {
  testing::Fault fault = config_reply(R"([null,9])");
  fault.chunked = true;
  service.add_fault(fault);
  auto reply = get_config(*client);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->update_hours, 9u);
  EXPECT_FALSE(reply->update_site.has_value());
}

TEST_F(RequestJson, SuccessBodyThatBreaksOffIsTrust) {
  // The part that arrives is a complete value, but the connection broke
  // before the announced end: the reply is not trusted.
  testing::Fault fault = config_reply(R"({"update_hours":6}                 )");
  // The object is exactly 18 bytes long, so only trailing spaces are lost.
  fault.cut_body_at = 18;
  service.add_fault(fault);
  auto reply = get_config(*client);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), ErrorCode::Trust);
}

TEST_F(RequestJson, SuccessBodyThatStallsPastTheIdleLimitIsTrust) {
  ClientTimeouts timeouts;
  timeouts.api_idle = std::chrono::seconds(1);
  ApiClient quick = client_with(timeouts);
  testing::Fault fault = config_reply(R"({"update_hours":6})");
  // One body byte arrives, then the 20 s stall outlasts the 1 s idle limit, which counts as a body
  // that broke off.
  fault.stall_at_body_byte = 1;
  fault.stall = std::chrono::milliseconds(20'000);
  service.add_fault(fault);
  auto reply = get_config(quick);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), ErrorCode::Trust);
}

// The path is refused before anything is sent, hence the empty request log.
TEST_F(RequestJson, PathOutsideTheServiceIsInvalid) {
  auto reply = request_json_value(*client, "GET", "/health", kNoToken, nullptr);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), ErrorCode::Invalid);
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace sc
