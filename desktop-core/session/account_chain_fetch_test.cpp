#include "desktop-core/session/account_chain_fetch.h"

#include "desktop-core/session/session_test_fixture.h"

namespace sc {
namespace {

class ChainFetchTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    session = new_account();
    ASSERT_TRUE(session);
  }

  // Grows the chain to `count` states with key rotations.
  void grow_to(std::size_t count) {
    while (service.account_states(user_id).size() < count) {
      post_state(*session, next_state(session->device_keys, RotateKeyChange{}));
    }
  }

  Result<PolledChain> poll() { return poll_account_state(*client, session->login.token, session->local.signed_create); }

  // A page of the stored revisions [first, first + count) with these sequences.
  std::string page_text(const std::vector<std::uint64_t>& sequences) const {
    const auto states = service.account_states(user_id);
    nlohmann::json page = nlohmann::json::array();
    for (std::size_t i = 0; i < sequences.size(); ++i) {
      page.push_back({{"sequence", sequences[i]}, {"state", states[i % states.size()]}});
    }
    return page.dump();
  }

  std::shared_ptr<AccountSession> session;
};

TEST_F(ChainFetchTest, AChainOfFourStatesTakesTwoRequests) {
  grow_to(4);
  service.clear_requests();
  auto polled = poll();
  ASSERT_TRUE(polled.has_value()) << static_cast<int>(polled.error());
  EXPECT_EQ(polled->chain.states().size(), 4u);
  EXPECT_EQ(polled->first_state, session->local.signed_create);
  EXPECT_EQ(request_targets(),
            (std::vector<std::string>{"GET /v1/account-state", "GET /v1/account-state?after=3"}));

  // One more state takes one more page.
  grow_to(5);
  service.clear_requests();
  ASSERT_TRUE(poll().has_value());
  EXPECT_EQ(request_targets(), (std::vector<std::string>{"GET /v1/account-state", "GET /v1/account-state?after=3",
                                                         "GET /v1/account-state?after=4"}));
}

TEST_F(ChainFetchTest, PagesOutOfOrderOrTooLongAreRefused) {
  grow_to(5);
  const struct {
    const char* name;
    std::vector<std::uint64_t> sequences;
    int times;  // how many pages are replaced
  } cases[] = {
      {"first revision is not 0", {1, 2}, 1},
      {"a gap inside the page", {0, 2}, 1},
      {"a repeated sequence", {0, 0}, 1},
      {"five revisions on a page", {0, 1, 2, 3, 4}, 1},
      {"the next page starts over after four", {0, 1, 2, 3}, 2},
  };
  for (const auto& c : cases) {
    service.clear_faults();
    service.add_fault({.method = "GET", .path = "/v1/account-state", .times = c.times,
                       .replace_body = page_text(c.sequences)});
    auto polled = poll();
    ASSERT_FALSE(polled.has_value()) << c.name;
    EXPECT_EQ(polled.error(), ErrorCode::Trust) << c.name;
  }
}

TEST_F(ChainFetchTest, AForgedOrForeignStateIsRefused) {
  // A next state whose signature no longer matches.
  AccountState forged = next_state(session->device_keys, RotateKeyChange{});
  forged.signature[0] ^= 1;
  // The first state of another account, offered as this account's next one.
  WatchedStore other_store(service);
  const std::string other_user = service.create_account("bert@example.org", "pw");
  std::string password = "pw";
  ASSERT_TRUE(sign_in(*client, other_store, "bert@example.org", password, system_random()).has_value());
  const std::string foreign = service.account_states(other_user).front();

  const struct {
    const char* name;
    std::string state;
  } cases[] = {
      {"forged signature", base64_encode(encode_signed_account_state(forged))},
      {"another account's state", foreign},
      {"not base64", "U0NBQ1Q"},
      {"not a state", "U0NBQ1QCAAA="},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> good = service.account_states(user_id);
    nlohmann::json page = nlohmann::json::array();
    page.push_back({{"sequence", 0}, {"state", good[0]}});
    page.push_back({{"sequence", 1}, {"state", c.state}});
    service.clear_faults();
    service.add_fault({.method = "GET", .path = "/v1/account-state", .replace_body = page.dump()});
    auto polled = poll();
    ASSERT_FALSE(polled.has_value()) << c.name;
    EXPECT_EQ(polled.error(), ErrorCode::Trust) << c.name;
  }
  // The same page with the real next state is accepted.
  post_state(*session, next_state(session->device_keys, RotateKeyChange{}));
  service.clear_faults();
  EXPECT_TRUE(poll().has_value());
}

TEST_F(ChainFetchTest, TheFirstStateMustBeTheExpectedOneAndPresent) {
  auto other = poll_account_state(*client, session->login.token, std::string_view("U0NBQ1QCAAA="));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), ErrorCode::Trust);
  // Without an expected text the same chain is accepted.
  EXPECT_TRUE(poll_account_state(*client, session->login.token, std::nullopt).has_value());

  // An account without states.
  const std::string empty_user = service.create_account("bert@example.org", "pw");
  auto none = poll_account_state(*client, service.create_session(empty_user), std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), ErrorCode::Trust);

  // Request failures keep their code.
  service.add_fault({.method = "GET", .path = "/v1/account-state", .status = 503});
  auto failed = poll();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), ErrorCode::Unavailable);
}

TEST_F(ChainFetchTest, TheFetchStopsAsSoonAsTheByteLimitIsPassed) {
  // One state per page; with room for the first state and two big ones, the
  // third big one passes the limit and nothing after its page is asked for.
  const std::size_t first_bytes = base64_decode(session->local.signed_create)->size();
  service.set_account_state_page_size(1);
  for (int i = 0; i < 6; ++i) service.inject_account_state(user_id, base64_encode(Bytes(1000, 0x5a)));
  service.clear_requests();
  auto polled = poll_account_state(*client, session->login.token, std::nullopt,
                                   ChainFetchLimits{.bytes = first_bytes + 2000});
  ASSERT_FALSE(polled.has_value());
  EXPECT_EQ(polled.error(), ErrorCode::Trust);
  EXPECT_EQ(service.requests().size(), 4u);
}

TEST_F(ChainFetchTest, TheFetchStopsAsSoonAsTheStateCountIsPassed) {
  // Pages of 4 against a limit of 8: the third page would pass it.
  for (int i = 0; i < 12; ++i) service.inject_account_state(user_id, "AAAA");
  service.clear_requests();
  auto polled = poll_account_state(*client, session->login.token, std::nullopt, ChainFetchLimits{.states = 8});
  ASSERT_FALSE(polled.has_value());
  EXPECT_EQ(polled.error(), ErrorCode::Trust);
  EXPECT_EQ(service.requests().size(), 3u);

  // Exactly at the limit the pages are all read; the states then fail their check.
  service.clear_requests();
  polled = poll_account_state(*client, session->login.token, std::nullopt, ChainFetchLimits{.states = 13});
  ASSERT_FALSE(polled.has_value());
  EXPECT_EQ(service.requests().size(), 5u);
}

}  // namespace
}  // namespace sc
