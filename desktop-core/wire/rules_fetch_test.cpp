/*
 * Checks which replies fetch_rules accepts while the test service is switched between good, older,
 * altered and badly signed rules. Where rules are held, held_now must run before the offer is
 * changed: it fetches through the same call and would otherwise meet the altered reply itself.
 */
#include "desktop-core/wire/rules_fetch.h"

#include <gtest/gtest.h>

#include "core/hex.h"
#include "desktop-core/wire/api_request.h"
#include "desktop-core/wire/service_test_fixture.h"

namespace sc {
namespace {

class RulesFetch : public ServiceTest {
 protected:
  PublicKey32 key() const {
    auto parsed = parse_hex_digest(service.service_key_hex());
    EXPECT_TRUE(parsed.has_value());
    return *parsed;
  }
  Rules rules_with_heartbeat(std::uint32_t seconds) const {
    Rules rules = testing::LoopbackService::default_rules();
    rules.heartbeat_seconds = seconds;
    return rules;
  }
  // The rules of this version as the service serves them, fetched and held.
  SignedRules held_now() {
    auto fetched = fetch_rules(*client, token, key(), std::nullopt);
    EXPECT_TRUE(fetched.has_value());
    return *fetched;
  }
};

// With nothing held, version 1 is enough. The log shows a single request with the token in its
// bearer header.
TEST_F(RulesFetch, NothingHeldAcceptsVerifiedRules) {
  auto fetched = fetch_rules(*client, token, key(), std::nullopt);
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(fetched->version, 1u);
  EXPECT_EQ(fetched->rules, testing::LoopbackService::default_rules());
  const auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method + " " + log[0].target, "GET /v1/rules");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer " + token);
}

// Versions may be skipped: 1 is held and 5 arrives. As the number differs, the rules may differ
// too.
TEST_F(RulesFetch, NewerVersionIsAccepted) {
  const SignedRules held = held_now();
  ASSERT_TRUE(service.set_rules(5, rules_with_heartbeat(120)));
  auto fetched = fetch_rules(*client, token, key(), held);
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(fetched->version, 5u);
  EXPECT_EQ(fetched->rules.heartbeat_seconds, 120u);
}

// Version 3 is held before the service offers a lower one, which then falls below the version
// floor.
TEST_F(RulesFetch, LowerVersionIsTrust) {
  ASSERT_TRUE(service.set_rules(3, rules_with_heartbeat(90)));
  const SignedRules held = held_now();
  ASSERT_EQ(held.version, 3u);
  service.set_rules_offer(testing::RulesOffer::Previous);
  auto fetched = fetch_rules(*client, token, key(), held);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error(), ErrorCode::Trust);
}

// The last check shows that this reply verifies, so the refusal comes from comparing the rules,
// not from the signature.
TEST_F(RulesFetch, SameVersionWithOtherRulesIsTrust) {
  const SignedRules held = held_now();
  service.set_rules_offer(testing::RulesOffer::SameVersionOtherRules);
  auto fetched = fetch_rules(*client, token, key(), held);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error(), ErrorCode::Trust);
  // The same reply is fine for a computer that holds nothing yet.
  EXPECT_TRUE(fetch_rules(*client, token, key(), std::nullopt).has_value());
}

TEST_F(RulesFetch, SameVersionAndRulesUnderAnotherSignatureTextIsAccepted) {
  const SignedRules held = held_now();
  service.set_rules_offer(testing::RulesOffer::UpperCaseSignature);
  auto fetched = fetch_rules(*client, token, key(), held);
  ASSERT_TRUE(fetched.has_value());
  // The signature text has to differ, or the test would not show that only the rules are compared.
  EXPECT_NE(fetched->signature, held.signature);
  EXPECT_EQ(fetched->rules, held.rules);
}

// The decoded record is verified, not the bytes of the reply.
TEST_F(RulesFetch, SpacedReplyVerifies) {
  service.set_rules_offer(testing::RulesOffer::Spaced);
  EXPECT_TRUE(fetch_rules(*client, token, key(), std::nullopt).has_value());
}

TEST_F(RulesFetch, BadSignatureOrOtherKeyIsTrust) {
  service.set_rules_offer(testing::RulesOffer::BadSignature);
  auto fetched = fetch_rules(*client, token, key(), std::nullopt);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error(), ErrorCode::Trust);

  // Back to a good reply, so that one flipped key bit is the only thing wrong.
  service.set_rules_offer(testing::RulesOffer::Current);
  PublicKey32 other = key();
  other[0] ^= 1;
  fetched = fetch_rules(*client, token, other, std::nullopt);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error(), ErrorCode::Trust);
}

TEST_F(RulesFetch, OverSizeReplyIsTrust) {
  testing::Fault fault;
  fault.method = "GET";
  fault.path = "/v1/rules";
  // Added to the real body, this passes the limit. What is kept before the cut still has x after
  // the value, so it does not decode.
  fault.append_to_body = std::string(kJsonReplyLimit, 'x');
  service.add_fault(fault);
  auto fetched = fetch_rules(*client, token, key(), std::nullopt);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error(), ErrorCode::Trust);
}

// The mapped error comes through fetch_rules unchanged and is not turned into Trust.
TEST_F(RulesFetch, RefusalIsMapped) {
  testing::Fault fault;
  fault.method = "GET";
  fault.path = "/v1/rules";
  fault.status = 401;
  service.add_fault(fault);
  auto fetched = fetch_rules(*client, token, key(), std::nullopt);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error(), ErrorCode::Authentication);
}

}  // namespace
}  // namespace sc
