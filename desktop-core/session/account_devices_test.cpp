/*
 * Tests listing, opening and revoking against the fixture's service, starting each time from a new
 * account with a single state. Other computers are just generated key sets, admitted to the chain
 * where a test needs them as members. Refusals are checked by their code, and for revocation also
 * by what reached the service: no request, or only reads.
 */
#include "desktop-core/session/account_devices.h"

#include <sodium.h>

#include "desktop-core/session/device_bind.h"
#include "desktop-core/session/session_test_fixture.h"

namespace sc {
namespace {

class DevicesTest : public SessionTest {
 protected:
  void SetUp() override {
    // The base fixture has to be ready before an account can be made on it. A failed assertion
    // here keeps the test body from running with a null session.
    SessionTest::SetUp();
    session = new_account();
    ASSERT_TRUE(session);
  }
  std::shared_ptr<AccountSession> session;
};

TEST_F(DevicesTest, RevokingAnotherComputerAppendsARemoveMemberState) {
  const DeviceKeys other = generate_device_keys(system_random()).value();
  admit(*session, other);
  ASSERT_EQ(service.account_states(user_id).size(), 2u);

  ASSERT_TRUE(revoke_device(*session, *client, device_id_text(other), system_random()).has_value());
  const AccountChain chain = stored_chain();
  // Three states: the account's creation, the admission and the removal.
  ASSERT_EQ(chain.states().size(), 3u);
  const AccountState& head = chain.states().back();
  EXPECT_EQ(head.kind, StateKind::RemoveMember);
  EXPECT_EQ(head.signer, session->device_keys.sign_public());
  EXPECT_EQ(active_member_keys(head), std::vector<DevicePublicForm>{device_public_keys(session->device_keys)});

  // The removed computer stays among the members, once.
  auto members = account_members(*session, *client);
  ASSERT_TRUE(members.has_value());
  // The order is that of first appearance: this computer is in state 0, the other joins in state
  // 1. Being in several states does not repeat a key.
  EXPECT_EQ(*members, (std::vector<PublicKey32>{session->device_keys.sign_public(), other.sign_public()}));

  // The account keys still open, with one key more per change.
  auto opened = open_account_keys(*session, *client);
  ASSERT_TRUE(opened.has_value());
  // The first key plus one more, after one admission and one removal.
  EXPECT_EQ(opened->keys.size(), 2u);
}

TEST_F(DevicesTest, RevokingIsRefusedBeforeAnyRequestForOwnOrMalformedIds) {
  // A well-formed id except for its case. It belongs to a stranger, so the own-id check plays no
  // part in the refusal.
  std::string upper = device_id_text(generate_device_keys(system_random()).value());
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string id;
    ErrorCode code;
  } cases[] = {
      {device_id_text(session->device_keys), ErrorCode::Invalid},
      {upper, ErrorCode::Trust},
      {"", ErrorCode::Trust},
      {std::string(63, 'a'), ErrorCode::Trust},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the emptiness check below speaks of this call alone.
    service.clear_requests();
    auto result = revoke_device(*session, *client, c.id, system_random());
    ASSERT_FALSE(result.has_value()) << c.id;
    EXPECT_EQ(result.error(), c.code) << c.id;
    EXPECT_TRUE(service.requests().empty()) << c.id;
  }
}

TEST_F(DevicesTest, RevokingAComputerThatIsNoMemberPostsNothing) {
  service.clear_requests();
  const std::string stranger = device_id_text(generate_device_keys(system_random()).value());
  auto result = revoke_device(*session, *client, stranger, system_random());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ErrorCode::Trust);
  // The chain has to be fetched to learn that the id is no member, so reads are expected, but no
  // post.
  for (const auto& request : service.requests()) EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(service.account_states(user_id).size(), 1u);
}

TEST_F(DevicesTest, TheAccountKeysMustStartWithTheRecordsFirstKey) {
  auto opened = open_account_keys(*session, *client);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(sodium_memcmp(opened->keys.key(0).data(), session->local.master.data(), 32), 0);

  // Flipping one bit of the local record leaves the service's chain valid, so only the comparison
  // with key 0 can refuse.
  session->local.master[0] ^= 1;
  auto refused = open_account_keys(*session, *client);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrorCode::Trust);
}

TEST_F(DevicesTest, AComputerRemovedFromTheHeadCannotOpenTheKeys) {
  const DeviceKeys other = generate_device_keys(system_random()).value();
  admit(*session, other);
  // The other computer removes this one.
  post_state(*session, next_state(other, RemoveMemberChange{device_key_fingerprint(device_public_keys(session->device_keys))}));
  auto refused = open_account_keys(*session, *client);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrorCode::Trust);
}

}  // namespace
}  // namespace sc
