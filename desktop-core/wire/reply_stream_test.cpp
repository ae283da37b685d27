// Replies are decoded as they arrive: a reply broken off at any byte, or
// delivered in pieces of any size, gives the code it always gave.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "desktop-core/wire/object_data.h"
#include "desktop-core/wire/service_routes.h"
#include "desktop-core/wire/service_test_fixture.h"

namespace sc {
namespace {

using ReplyStream = ServiceTest;

const std::string kConfigBody = R"({"update_site":"https://u.\u0065xample.org","update_hours":7})";
const std::string kQuotaBody = R"({"error":"quota_exceeded"})";

// The config reply that the tests share; they add the cut or the piece size before handing it to
// the service.
testing::Fault config_fault() {
  testing::Fault fault;
  fault.method = "GET";
  fault.path = "/v1/config";
  fault.replace_body = kConfigBody;
  return fault;
}

TEST_F(ReplyStream, SuccessReplyCutAtEveryByteIsTrustUntilWhole) {
  // Runs up to and including the full size, so the last pass delivers the whole body and proves
  // that the earlier failures came from the cut alone.
  for (std::size_t cut = 0; cut <= kConfigBody.size(); ++cut) {
    service.clear_faults();
    testing::Fault fault = config_fault();
    fault.cut_body_at = cut;
    service.add_fault(fault);
    auto reply = get_config(*client);
    if (cut < kConfigBody.size()) {
      ASSERT_FALSE(reply.has_value()) << cut;
      // A JSON reply that breaks off is Trust, whereas an object download that breaks off is
      // Unavailable.
      EXPECT_EQ(reply.error(), ErrorCode::Trust) << cut;
    } else {
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->update_site, "https://u.example.org");
      EXPECT_EQ(reply->update_hours, 7u);
    }
  }
}

TEST_F(ReplyStream, RefusalCutAtEveryByteCarriesItsCodeOnlyWhenWhole) {
  // Trailing blanks: the code counts as soon as the object is complete.
  const std::string body = kQuotaBody + "   ";
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    service.clear_faults();
    testing::Fault fault;
    fault.method = "GET";
    fault.path = "/v1/storage";
    fault.status = 409;
    fault.body = body;
    fault.cut_body_at = cut;
    service.add_fault(fault);
    auto reply = get_storage(*client, token);
    ASSERT_FALSE(reply.has_value()) << cut;
    // The complete object has 26 bytes. With cuts from 0 to 25 the code comes from status 409
    // alone and is Conflict; from 26 on the body's own code wins, even if the blanks after it are
    // missing.
    EXPECT_EQ(reply.error(), cut < kQuotaBody.size() ? ErrorCode::Conflict : ErrorCode::Quota) << cut;
  }
}

TEST_F(ReplyStream, RefusalOfADownloadCutAtEveryByteCarriesItsCodeOnlyWhenWhole) {
  const std::string id(32, 'a');
  // Accepts whatever it is given, so the writer cannot be the reason for the failure.
  struct Discard final : ObjectWriter {
    bool write(ByteView) override { return true; }
  } writer;
  for (std::size_t cut = 0; cut <= kQuotaBody.size(); ++cut) {
    service.clear_faults();
    testing::Fault fault;
    fault.method = "GET";
    fault.path = "/v1/objects/" + id + "/data";
    fault.status = 409;
    fault.body = kQuotaBody;
    fault.cut_body_at = cut;
    service.add_fault(fault);
    auto status = get_object_data(*client, token, id, writer, 1 << 20);
    ASSERT_FALSE(status.has_value()) << cut;
    // The download path has to read the refusal's body as the other routes do, with the same
    // change from Conflict to Quota at the last byte.
    EXPECT_EQ(status.error(), cut < kQuotaBody.size() ? ErrorCode::Conflict : ErrorCode::Quota) << cut;
  }
}

TEST_F(ReplyStream, UploadAcknowledgementCutAtEveryByteIsTrustUntilWhole) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string ack = R"({"id":")" + id + R"(","status":"protected"})";
  char path[] = "/tmp/sc-wire-ack-XXXXXX";
  // mkstemp creates the file, and it stays empty: the test is about the reply, so the upload needs
  // no content.
  const int keep = ::mkstemp(path);
  ASSERT_GE(keep, 0);
  ::close(keep);
  for (std::size_t cut = 0; cut <= ack.size(); ++cut) {
    service.clear_faults();
    testing::Fault fault;
    fault.method = "PUT";
    fault.path = "/v1/objects/" + id + "/data";
    // The reply replaces the route: no reservation is needed.
    fault.status = 200;
    fault.body = ack;
    fault.cut_body_at = cut;
    service.add_fault(fault);
    // Opened anew in each pass, because put_object_data closes the descriptor it is given.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto status = put_object_data(*client, token, id, fd);
    if (cut < ack.size()) {
      ASSERT_FALSE(status.has_value()) << cut;
      EXPECT_EQ(status.error(), ErrorCode::Trust) << cut;
    } else {
      EXPECT_TRUE(status.has_value());
    }
  }
  ::unlink(path);
}

TEST_F(ReplyStream, RepliesInPiecesOfAnySizeReadAsWhole) {
  // Chunked framing hands each slice to the reader on its own.
  for (const std::size_t piece : {1u, 2u, 3u, 5u, 8u, 13u}) {
    service.clear_faults();
    testing::Fault fault = config_fault();
    fault.chunked = true;
    fault.body_piece = piece;
    service.add_fault(fault);
    auto reply = get_config(*client);
    ASSERT_TRUE(reply.has_value()) << piece;
    EXPECT_EQ(reply->update_site, "https://u.example.org") << piece;

    // Removes the config fault before the second half of the pass sets up the refusal.
    service.clear_faults();
    testing::Fault refusal;
    refusal.method = "GET";
    refusal.path = "/v1/storage";
    refusal.status = 429;
    refusal.body = R"({"error":"recovery_limited"})";
    refusal.chunked = true;
    refusal.body_piece = piece;
    service.add_fault(refusal);
    auto refused = get_storage(*client, token);
    ASSERT_FALSE(refused.has_value()) << piece;
    // The code from the body, put together from the pieces, decides here rather than status 429
    // alone.
    EXPECT_EQ(refused.error(), ErrorCode::RecoveryLimited) << piece;
  }
}

TEST_F(ReplyStream, ReplyPastTheLimitInSmallPiecesStopsAtTheLimit) {
  // A whole value within the limit and blanks beyond it reads; a value not
  // complete at the limit is Trust, however the bytes arrive.
  const std::string fits = "[" + std::string(kJsonReplyLimit - 100, ' ') + "7]";
  const std::string over = "[" + std::string(kJsonReplyLimit, ' ') + "7]";
  for (const bool chunked : {false, true}) {
    service.clear_faults();
    testing::Fault fault;
    fault.method = "GET";
    fault.path = "/v1/config";
    fault.replace_body = fits;
    // Takes the whole reply 99,903 bytes past the limit, while the value itself ends inside it.
    fault.append_to_body = std::string(100'000, ' ');
    fault.chunked = chunked;
    fault.body_piece = 1000;
    service.add_fault(fault);
    auto value = get_config_value(*client);
    ASSERT_TRUE(value.has_value()) << chunked;
    EXPECT_EQ(value->root().items().size(), 1u);

    service.clear_faults();
    // The rest of the fault is kept, so this reply comes with the same framing, piece size and
    // trailing blanks, and only the value's length differs.
    fault.replace_body = over;
    service.add_fault(fault);
    value = get_config_value(*client);
    ASSERT_FALSE(value.has_value()) << chunked;
    EXPECT_EQ(value.error(), ErrorCode::Trust) << chunked;
  }
}

}  // namespace
}  // namespace sc
