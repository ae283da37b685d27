// The test service's transport: faults shape the reply bytes exactly as asked,
// a replacing fault does not run the route, and the log records what arrived.
#include <gtest/gtest.h>

#include <thread>

#include "testing/loopback_test_client.h"

namespace sc::testing {
namespace {

// gtest builds a new fixture object for each test, so every test talks to its own service, and
// faults, log entries and accounts of one test cannot reach the next.
class LoopbackTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp() keeps gtest from running the test body, so the tests can rely on
    // a listening service.
    ASSERT_TRUE(service_.start());
    user_ = service_.create_account("a@example.org", "pw");
    token_ = service_.create_session(user_);
  }

  // Headers and body of a raw reply.
  static std::pair<std::string, std::string> split(const std::string& reply) {
    // The head keeps the line break of its last header (end + 2), so a search for "Name:
    // value\r\n" also finds a header in last place. A reply without a blank line comes back whole
    // as the head, with an empty body.
    const auto end = reply.find("\r\n\r\n");
    if (end == std::string::npos) return {reply, {}};
    return {reply.substr(0, end + 2), reply.substr(end + 4)};
  }

  LoopbackService service_;
  std::string user_;
  std::string token_;
};

// The exact bytes expected from /v1/config. They are 80 bytes long, and the length and chunk
// expectations below are computed from that size.
const std::string kConfigBody = R"({"invite_site":"https://invite.example.org","update_hours":6,"update_site":null})";

TEST_F(LoopbackTransportTest, BaseUrlIsLoopbackWithPort) {
  EXPECT_EQ(service_.base_url(), "http://127.0.0.1:" + std::to_string(service_.port()));
  EXPECT_EQ(service_.service_key_hex().size(), 64u);
}

TEST_F(LoopbackTransportTest, RawFaultsShapeTheReplyBytes) {
  // One fault and the reply it must produce. An empty unexpected_headers_part means that nothing
  // is checked for absence.
  struct Case {
    const char* name;
    Fault fault;
    std::string expected_headers_part;  // must occur in the head
    std::string unexpected_headers_part;
    std::string expected_body;
  };
  // The cut case expects this full length (80) although only 10 body bytes arrive, so a client can
  // notice the cut. The over-size case instead announces 83, which matches the bytes sent.
  const std::string full_length = "Content-Length: " + std::to_string(kConfigBody.size()) + "\r\n";
  const std::vector<Case> cases = {
      {"no content length", Fault{.omit_content_length = true}, "HTTP/1.1 200 OK\r\n", "Content-Length", kConfigBody},
      {"written content length", Fault{.content_length = "+5"}, "Content-Length: +5\r\n", "", kConfigBody},
      {"cut body", Fault{.cut_body_at = 10}, full_length, "", kConfigBody.substr(0, 10)},
      {"over-size body", Fault{.append_to_body = "xyz"},
       "Content-Length: " + std::to_string(kConfigBody.size() + 3) + "\r\n", "", kConfigBody + "xyz"},
      {"content type replaced", Fault{.extra_headers = {{"content-type", "text/plain"}}}, "text/plain\r\n",
       "application/json", kConfigBody},
      {"content type replaced in a raw reply",
       Fault{.extra_headers = {{"Content-Type", "text/plain"}, {"X-Extra", "1"}}, .omit_content_length = true},
       "Content-Type: text/plain\r\nX-Extra: 1\r\n", "application/json", kConfigBody},
      {"stall without cut", Fault{.stall_at_body_byte = 4, .stall = std::chrono::milliseconds(1)}, full_length, "",
       kConfigBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const, so the shared path is set on a copy. Each exchange must use up its
    // fault, or the next case would meet it as well.
    Fault fault = c.fault;
    fault.path = "/v1/config";
    service_.add_fault(fault);
    const auto [head, body] = split(raw_exchange(service_.port(), raw_get("/v1/config")));
    EXPECT_NE(head.find(c.expected_headers_part), std::string::npos) << head;
    // find("") returns 0, not npos, so checking an empty string for absence would fail each time.
    if (!c.unexpected_headers_part.empty()) {
      EXPECT_EQ(head.find(c.unexpected_headers_part), std::string::npos) << head;
    }
    EXPECT_EQ(body, c.expected_body);
  }
}

TEST_F(LoopbackTransportTest, ChunkedReplyCarriesTheRouteBodyInChunks) {
  service_.add_fault(Fault{.path = "/v1/config", .chunked = true, .cut_body_at = std::nullopt});
  const auto [head, body] = split(raw_exchange(service_.port(), raw_get("/v1/config")));
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  char size_line[32];
  // Chunk sizes are written in hexadecimal: 80 bytes give "50\r\n". The whole body is expected as
  // one chunk, followed by the zero-size chunk that ends the reply.
  std::snprintf(size_line, sizeof(size_line), "%zx\r\n", kConfigBody.size());
  EXPECT_EQ(body, std::string(size_line) + kConfigBody + "\r\n0\r\n\r\n");
}

TEST_F(LoopbackTransportTest, DroppedConnectionSendsNothing) {
  service_.add_fault(Fault{.path = "/v1/config", .drop_connection = true});
  EXPECT_EQ(raw_exchange(service_.port(), raw_get("/v1/config")), "");
  // The fault was used up: the next request is answered.
  EXPECT_NE(raw_exchange(service_.port(), raw_get("/v1/config")).find(kConfigBody), std::string::npos);
}

TEST_F(LoopbackTransportTest, ReplacingFaultDoesNotRunTheRoute) {
  service_.add_fault(Fault{.method = "POST", .path = "/v1/invites", .status = 503, .body = "down"});
  TestClient client(service_);
  const TestReply refused = client.send("POST", "/v1/invites", token_, "");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "down");
  // The status alone would also fit a route that ran and then had its reply replaced. The empty
  // list shows that no invite was made.
  EXPECT_EQ(client.send("GET", "/v1/invites", token_).body, "[]");
}

TEST_F(LoopbackTransportTest, FaultAppliesAsOftenAsToldAndOnlyToItsRoute) {
  service_.add_fault(Fault{.method = "GET", .path = "/v1/config", .times = 2, .status = 500});
  TestClient client(service_);
  // Neither another path nor another method on the same path may use up one of the two times. Only
  // the two matching GETs below do, and the third is answered normally.
  EXPECT_EQ(client.send("GET", "/v1/folder-head", token_).status, 200);
  EXPECT_EQ(client.send("POST", "/v1/config").status, 405);
  EXPECT_EQ(client.send("GET", "/v1/config").status, 500);
  EXPECT_EQ(client.send("GET", "/v1/config").status, 500);
  EXPECT_EQ(client.send("GET", "/v1/config").status, 200);
}

TEST_F(LoopbackTransportTest, DropAfterRequestKeepsTheRoutesEffect) {
  service_.add_fault(Fault{.method = "POST", .path = "/v1/invites", .drop_after_request = true});
  TestClient client(service_);
  // Status 0 is how the client reports that no reply came. The invite listed afterwards shows that
  // the route ran before the connection was dropped.
  EXPECT_EQ(client.send("POST", "/v1/invites", token_, "").status, 0);
  EXPECT_EQ(client.send("GET", "/v1/invites", token_).json().size(), 1u);
}

TEST_F(LoopbackTransportTest, LogRecordsMethodTargetHeadersBodyAndStatus) {
  // Emptied first, so that log[0] is the request sent below.
  service_.clear_requests();
  const std::string request =
      "POST /v1/sessions?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nContent-Length: 31\r\n\r\n{\"email\":\"a@example.org\",\"x\":1}";
  // Checks the hand-written Content-Length against the real body: the size, less the position of
  // the blank line and its four bytes, must be 31.
  ASSERT_EQ(request.size() - request.find("\r\n\r\n") - 4, 31u);
  raw_exchange(service_.port(), request);
  const auto log = service_.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/v1/sessions?x=1");
  EXPECT_EQ(log[0].path, "/v1/sessions");
  EXPECT_EQ(log[0].body, "{\"email\":\"a@example.org\",\"x\":1}");
  EXPECT_EQ(log[0].status, 400);  // no password
  // The lookup ignores case: the request spelled it "Content-Type".
  EXPECT_EQ(log[0].header("content-type"), "application/json");
  EXPECT_FALSE(log[0].has_header("Authorization"));
  // Only what the client sent: Host, Connection, Content-Type, Content-Length.
  EXPECT_EQ(log[0].headers.size(), 4u);
}

TEST_F(LoopbackTransportTest, DelayedRequestIsLoggedAtOnceAndStopEndsTheDelay) {
  service_.clear_requests();
  service_.add_fault(Fault{.path = "/v1/config", .delay = std::chrono::hours(1)});
  // A marker that tells whether raw_exchange() returned at all. What it returns when the service
  // stops is left open.
  std::string reply = "unset";
  std::thread caller([&] { reply = raw_exchange(service_.port(), raw_get("/v1/config")); });
  ASSERT_TRUE(service_.wait_for_requests(1, std::chrono::seconds(30)));
  // The request is in the log while its reply is still held back, so its status is still 0.
  EXPECT_EQ(service_.requests()[0].status, 0);
  service_.stop();
  // This would block for the hour if stop() did not end the delay. The join also has to come
  // before `reply` is read, because the other thread writes it.
  caller.join();
  EXPECT_NE(reply, "unset");
}

TEST_F(LoopbackTransportTest, StallAtByteZeroHoldsTheBodyAfterTheHead) {
  service_.add_fault(Fault{.path = "/v1/config", .stall_at_body_byte = 0, .stall = std::chrono::hours(1)});
  RawConnection connection(service_.port());
  ASSERT_TRUE(connection.send(raw_get("/v1/config")));
  const std::string head = connection.receive(10'000, "\r\n\r\n");
  ASSERT_TRUE(head.ends_with("\r\n\r\n")) << head;
  EXPECT_EQ(connection.receive(300), "");  // the stall holds the body back
  service_.stop();                          // and stop() ends it
  // The stop ends only the stall: the held body still arrives complete.
  EXPECT_EQ(connection.receive(-1), kConfigBody);
}

TEST_F(LoopbackTransportTest, ObjectDownloadCanBeCut) {
  const std::string id(32, 'a');
  service_.put_object(user_, id, std::string(5000, 'z'));
  // The real path also contains the object's id and "/data", so the fault has to match by prefix.
  service_.add_fault(Fault{.path = "/v1/objects/", .path_is_prefix = true, .cut_body_at = 1234});
  const auto [head, body] = split(raw_exchange(service_.port(), raw_get("/v1/objects/" + id + "/data", token_)));
  // The head still announces 5000 bytes although only 1234 follow.
  EXPECT_NE(head.find("Content-Length: 5000\r\n"), std::string::npos);
  EXPECT_EQ(body, std::string(1234, 'z'));
}

// A service given a port takes exactly that port, again right after the last
// one on it stopped with connections just closed, and never while another
// listener holds it.
TEST(LoopbackServicePort, KeptPortIsTakenAgainAfterAStopButNeverShared) {
  std::uint16_t port = 0;
  {
    // The inner scope destroys the first service, which frees its port before the next one starts.
    LoopbackService first;
    ASSERT_TRUE(first.start());
    port = first.port();
    ASSERT_NE(port, 0);
    // Besides checking the reply, this leaves a just-closed connection on the port, the state in
    // which taking it again could be refused.
    EXPECT_NE(raw_exchange(port, raw_get("/v1/config")).find(kConfigBody), std::string::npos);
  }
  LoopbackService again(LoopbackOptions{.port = port});
  ASSERT_TRUE(again.start());
  EXPECT_EQ(again.port(), port);
  EXPECT_EQ(again.base_url(), "http://127.0.0.1:" + std::to_string(port));
  EXPECT_NE(raw_exchange(port, raw_get("/v1/config")).find(kConfigBody), std::string::npos);

  LoopbackService second(LoopbackOptions{.port = port});
  EXPECT_FALSE(second.start());
  // A failed start must not report the port it was asked for.
  EXPECT_EQ(second.port(), 0);
  // The running one still answers every request on the port.
  for (int i = 0; i < 8; ++i) {
    // Repeated because a listener left over from the failed start could receive some of the
    // connections, and a single request might miss it by luck.
    EXPECT_NE(raw_exchange(port, raw_get("/v1/config")).find(kConfigBody), std::string::npos);
  }
}

}  // namespace
}  // namespace sc::testing
