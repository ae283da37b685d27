/*
 * Exercises the invitation calls against the fixture's test service, from creating a link to
 * listing and revoking. Beyond the results, the tests read the service's request log to prove that
 * a refused call sent nothing it should not have. Service settings and injected replies stand for
 * bad configuration and malformed answers.
 */
#include "desktop-core/session/invites.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "core/hex.h"
#include "desktop-core/wire/service_test_fixture.h"

namespace sc {
namespace {

class InvitesTest : public ServiceTest {
 protected:
  // Counts exact matches of method and path in the log so far; a test that wants the count for one
  // step clears the log first.
  std::size_t count(std::string_view method, std::string_view path) const {
    const auto log = requests();
    return static_cast<std::size_t>(std::count_if(
        log.begin(), log.end(), [&](const testing::LoggedRequest& r) { return r.method == method && r.path == path; }));
  }
};

// Walks one invitation through its whole life. The id comes from the listing, because
// create_invite returns only the link.
TEST_F(InvitesTest, CreatedInvitationIsListedAndCanBeRevoked) {
  auto link = create_invite(*client, token);
  ASSERT_TRUE(link.has_value()) << static_cast<int>(link.error());
  const std::string prefix = "https://invite.example.org/register?invite=";
  ASSERT_TRUE(link->starts_with(prefix)) << *link;
  EXPECT_TRUE(is_canonical_hex(std::string_view(*link).substr(prefix.size()), 64)) << *link;

  auto listed = list_invites(*client, token);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  const Invite& invite = listed->front();
  EXPECT_TRUE(is_canonical_hex(invite.id, 32));
  EXPECT_FALSE(invite.used_by.has_value());
  EXPECT_FALSE(invite.revoked);
  // The expected text has its members in alphabetical order, although invite_to_json sets used_by
  // before revoked.
  EXPECT_EQ(json::write_value(invite_to_json(invite)),
            "{\"id\":\"" + invite.id + "\",\"revoked\":false,\"used_by\":null}");

  ASSERT_TRUE(revoke_invite(*client, token, invite.id).has_value());
  listed = list_invites(*client, token);
  ASSERT_TRUE(listed.has_value());
  // A revoked invitation stays in the list with its flag set; it is not removed.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE(listed->front().revoked);
}

// The Conflict is the service's answer: revoke_invite itself checks only the form of the id, and
// this id is well formed.
TEST_F(InvitesTest, UsedInvitationShowsWhoUsedItAndCannotBeRevoked) {
  ASSERT_TRUE(create_invite(*client, token).has_value());
  auto listed = list_invites(*client, token);
  ASSERT_TRUE(listed.has_value() && listed->size() == 1u);
  service.use_invite(user_id, listed->front().id, "boris@example.org");

  listed = list_invites(*client, token);
  ASSERT_TRUE(listed.has_value() && listed->size() == 1u);
  EXPECT_EQ(listed->front().used_by, std::optional<std::string>("boris@example.org"));
  EXPECT_EQ(revoke_invite(*client, token, listed->front().id).error(), ErrorCode::Conflict);
}

// The site must begin with the exact lower-case scheme, and whatever follows is used untouched.
// That is why the bare scheme gives three slashes in a row and a site ending in a slash gives two
// before "register".
TEST_F(InvitesTest, InviteSiteDecidesWhetherAnInvitationIsMade) {
  struct Case {
    std::optional<std::string> site;
    std::optional<std::string> link_before_token;  // none: InviteSite
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"http://invite.example.org", std::nullopt},
      {"https:/", std::nullopt},
      {"HTTPS://invite.example.org", std::nullopt},
      {"", std::nullopt},
      {"https://", "https:///register?invite="},
      {"https://invite.example.org", "https://invite.example.org/register?invite="},
      {"https://invite.example.org/", "https://invite.example.org//register?invite="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site.value_or("(null)"));
    service.set_config(testing::ServiceConfig{.invite_site = c.site});
    // Clearing the log for each case keeps an earlier case's POST out of the counts below.
    service.clear_requests();
    auto link = create_invite(*client, token);
    if (!c.link_before_token) {
      ASSERT_FALSE(link.has_value());
      EXPECT_EQ(link.error(), ErrorCode::InviteSite);
      // The site is checked before the POST, so a bad site leaves no unused invitation behind on
      // the service.
      EXPECT_EQ(count("POST", "/v1/invites"), 0u);
      continue;
    }
    ASSERT_TRUE(link.has_value()) << static_cast<int>(link.error());
    ASSERT_TRUE(link->starts_with(*c.link_before_token)) << *link;
    // The exact length shows that nothing follows the token: for the bare scheme, 25 characters of
    // prefix and 64 of token make 89.
    EXPECT_EQ(link->size(), c.link_before_token->size() + 64);
    EXPECT_EQ(count("POST", "/v1/invites"), 1u);
  }
}

// A config without the member and one whose member is a number end the same way as a bad site. The
// closing count covers both attempts.
TEST_F(InvitesTest, ConfigWithoutTheSiteMemberIsInviteSite) {
  service.add_fault({.method = "GET", .path = "/v1/config", .replace_body = "{\"update_hours\":6}"});
  EXPECT_EQ(create_invite(*client, token).error(), ErrorCode::InviteSite);
  service.add_fault({.method = "GET", .path = "/v1/config", .replace_body = "{\"invite_site\":7}"});
  EXPECT_EQ(create_invite(*client, token).error(), ErrorCode::InviteSite);
  EXPECT_EQ(count("POST", "/v1/invites"), 0u);
}

// One token fails on length alone, 63 characters; the other has the full 64 but ends in an
// upper-case letter, which the canonical form excludes.
TEST_F(InvitesTest, MalformedInvitationTokenGivesNoLink) {
  const std::string token_63(63, 'a');
  const std::string upper = std::string(63, 'a') + "A";
  for (const std::string& bad : {token_63, upper}) {
    service.add_fault({.method = "POST", .path = "/v1/invites", .replace_body = "{\"token\":\"" + bad + "\"}"});
    EXPECT_EQ(create_invite(*client, token).error(), ErrorCode::Trust) << bad;
  }
}

// The ids are one too short, upper-case, one too long, and 32 characters long with a slash inside.
// The last shows that the length check alone is not enough for text that becomes part of a request
// path.
TEST_F(InvitesTest, RevokeChecksTheIdBeforeAnyRequest) {
  for (const std::string& bad :
       {std::string(31, 'a'), std::string(32, 'A'), std::string(33, 'a'), std::string(30, 'a') + "/x"}) {
    service.clear_requests();
    EXPECT_EQ(revoke_invite(*client, token, bad).error(), ErrorCode::Trust) << bad;
    EXPECT_TRUE(requests().empty()) << bad;
  }
}

TEST_F(InvitesTest, RequestFailuresKeepTheirCode) {
  service.end_sessions(user_id);
  EXPECT_EQ(list_invites(*client, token).error(), ErrorCode::Authentication);
  // The config request is not given the token, so the ended session shows up at the POST and its
  // code is passed on unchanged.
  EXPECT_EQ(create_invite(*client, token).error(), ErrorCode::Authentication);
}

}  // namespace
}  // namespace sc
