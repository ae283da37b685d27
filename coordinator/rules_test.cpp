/*
 * Exercises the rules from four sides: writing canonical JSON, reading JSON back, comparing values
 * and checking bounds, with the always-quota limit at the end. The fixtures supply a known value
 * and its text, and most cases alter one piece of either and look at the outcome. Reading and
 * bounds are tested apart, because parse_rules accepts a well-formed record whose values
 * validate_rules refuses. Table cases carry a short label that is printed when one fails.
 */
#include "coordinator/rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "coordinator/rules_fixture.h"

namespace sc {
namespace {

using rules_fixture::full_rules;
using rules_fixture::kFullCanonical;
using rules_fixture::kMinimalCanonical;
using rules_fixture::minimal_rules;

// The text with exactly one occurrence of `from` replaced by `to`.
std::string with(std::string text, std::string_view from, std::string_view to) {
  // EXPECT is used because ASSERT needs a function returning void. If the piece is missing, at + 1
  // wraps to 0 and the second search also finds nothing, so just the first expectation reports it.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // A second occurrence would make it unclear which member a test had changed, so it counts as a
  // failure too.
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Comparing with a fixed literal catches a moved, renamed or respaced member, which a mere round
// trip through writer and reader would miss.
TEST(RulesCanonical, FullRecordHasAll26MembersInDeclarationOrder) {
  EXPECT_EQ(rules_canonical_json(full_rules()), kFullCanonical);
}

// The two groups of optionals are written differently: a missing grace_days has no key, while a
// missing cloud_budget_euro_cents still has one, holding null. Since this text is signed, swapping
// one style for the other would invalidate existing signatures.
TEST(RulesCanonical, AbsentOptionalsLeaveOutFiveAndWriteCloudAmountsAsNull) {
  EXPECT_EQ(rules_canonical_json(minimal_rules()), kMinimalCanonical);
}

// The minimal record matters here because the reader must accept both ways in which the writer
// shows an empty optional.
TEST(RulesCanonical, ReadsBackToTheSameValues) {
  for (const Rules& rules : {full_rules(), minimal_rules()}) {
    auto read = parse_rules(rules_canonical_json(rules));
    // The assertion stops the test before the result is dereferenced, as reading through an empty
    // result is undefined.
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, rules);
  }
}

// The text mixes spaces, tabs, line feeds and a carriage return, before and after colons and
// commas as well as around the whole object. Checking the values and then the rewritten text shows
// that neither layout nor key order survives reading.
TEST(RulesCanonical, SpacedAndShuffledTextGivesByteIdenticalCanonicalForm) {
  const std::string shuffled =
      " {\n\t\"peer_network\" : false ,\r\n \"cloud_stop_percent\":100, \"approval\" :\"qr_only\",\n"
      "  \"quota_bytes\": 200000000000, \"grace_days\"  :30 , \"cloud_auto\":true,\n"
      "  \"online_seconds\":180,\"heartbeat_seconds\":60, \"access\":\"always_via_anchor\",\n"
      "  \"reserve_mode\":\"as_used\", \"reserve_extra_percent\":10, \"anchor_min_free_bytes\":50000000000,\n"
      "  \"always_quota_bytes\":20000000000, \"invitation_expires\":false, \"invitation_single_use\":true,\n"
      "  \"invite_only\":true, \"trash_days\":30, \"member_limit\":12, \"mass_delete_seconds\":600,\n"
      "  \"mass_delete_count\":100, \"additional_on_demand\":true, \"primary_full_copy\":true,\n"
      "  \"cloud_price_micro_euro_per_gb\":2500, \"cloud_budget_euro_cents\":5000,\n"
      "  \"cloud_member_threshold\":5, \"cloud_warn_percent\":80 }\n";
  auto read = parse_rules(shuffled);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, full_rules());
  EXPECT_EQ(rules_canonical_json(*read), kFullCanonical);
}

TEST(RulesReader, NullOptionalReadsAsAbsentAndIsLeftOutOfTheCanonicalForm) {
  // The trailing comma is part of the removed piece, so what remains is still valid JSON. The next
  // line keeps the comma because the key stays.
  auto without = parse_rules(with(kFullCanonical, "\"grace_days\":30,", ""));
  auto with_null = parse_rules(with(kFullCanonical, "\"grace_days\":30", "\"grace_days\":null"));
  ASSERT_TRUE(without.has_value());
  ASSERT_TRUE(with_null.has_value());
  EXPECT_FALSE(with_null->grace_days.has_value());
  EXPECT_EQ(*without, *with_null);
  const std::string canonical = rules_canonical_json(*with_null);
  EXPECT_EQ(canonical.find("grace_days"), std::string::npos);
  // Null and a missing key thus end in the same bytes, which is what lets a signature made over
  // one form hold for the other.
  EXPECT_EQ(canonical, with(kFullCanonical, "\"grace_days\":30,", ""));
}

// Differs from grace_days above in the output: whichever way the amount was missing on input, the
// key comes back holding null.
TEST(RulesReader, CloudAmountGivenAsNullOrLeftOutIsAbsentAndWrittenAsNull) {
  // The short piece \":5000,\" is enough to be unique: the value 50000000000 has further zeros
  // where this one has its comma.
  for (const std::string& text : {with(kFullCanonical, "\"cloud_budget_euro_cents\":5000,", ""),
                                  with(kFullCanonical, ":5000,", ":null,")}) {
    auto read = parse_rules(text);
    ASSERT_TRUE(read.has_value()) << text;
    EXPECT_FALSE(read->cloud_budget_euro_cents.has_value());
    EXPECT_EQ(rules_canonical_json(*read), with(kFullCanonical, ":5000,", ":null,"));
  }
}

// Position alone tells the fields apart in this form, so an empty optional must hold its place
// with null. Leaving it out would shift each later value by one.
TEST(RulesReader, ArrayFormOf26ValuesInDeclarationOrder) {
  const std::string array =
      "[200000000000,20000000000,30,50000000000,10,\"as_used\",\"always_via_anchor\",60,180,\"qr_only\","
      "true,true,false,12,30,100,600,true,true,true,5,5000,2500,80,100,false]";
  auto read = parse_rules(array);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, full_rules());

  // Here the five optionals that have no key in the object form are written as null, next to the
  // two cloud amounts.
  const std::string minimal =
      "[1000000000,null,null,null,0,\"upfront\",\"own_computer\",30,30,\"device_or_qr\","
      "true,true,false,1,1,null,null,true,true,false,1,null,null,1,100,false]";
  auto read_minimal = parse_rules(minimal);
  ASSERT_TRUE(read_minimal.has_value());
  EXPECT_EQ(*read_minimal, minimal_rules());

  // The closing bracket in the searched piece picks the last false, since another false stands
  // earlier in the array.
  EXPECT_FALSE(parse_rules(with(array, ",false]", "]")).has_value());               // 25 values
  EXPECT_FALSE(parse_rules(with(array, ",false]", ",false,false]")).has_value());   // 27 values
  // Null is allowed in the places of optionals only; quota_bytes, the first value, is required.
  EXPECT_FALSE(parse_rules(with(minimal, "[1000000000,", "[null,")).has_value());  // required null
}

// An enumeration value may come as a plain string or as an object whose single key is the name and
// whose value is null. Both give the same enumerator, and writing returns to the string.
TEST(RulesReader, EnumerationAsOneMemberObjectWithNullValue) {
  auto read = parse_rules(
      with(kFullCanonical, "\"access\":\"always_via_anchor\"", "\"access\":{\"always_via_anchor\":null}"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->access, Access::AlwaysViaAnchor);
  EXPECT_EQ(rules_canonical_json(*read), kFullCanonical);

  // Covers a value other than null, two names at once, no name, a name in the wrong case and an
  // array in place of the object.
  for (std::string_view refused : {"{\"always_via_anchor\":0}", "{\"always_via_anchor\":{}}",
                                   "{\"always_via_anchor\":null,\"own_computer\":null}", "{}",
                                   "{\"Always_via_anchor\":null}", "[\"always_via_anchor\"]"}) {
    EXPECT_FALSE(parse_rules(with(kFullCanonical, "\"always_via_anchor\"", refused)).has_value()) << refused;
  }
}

// Runs through the 2 x 2 x 2 = 8 combinations, so a name that reads as the wrong enumerator shows
// up as a changed value.
TEST(RulesReader, EveryEnumerationNameReadsAndWritesBack) {
  for (Reserve value : {Reserve::Upfront, Reserve::AsUsed})
    for (Access access : {Access::OwnComputer, Access::AlwaysViaAnchor})
      for (Approval approval : {Approval::DeviceOrQr, Approval::QrOnly}) {
        Rules rules = full_rules();
        rules.reserve_mode = value;
        rules.access = access;
        rules.approval = approval;
        auto read = parse_rules(rules_canonical_json(rules));
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, rules);
      }
  // Literal names are checked as well, because a misspelling shared by writer and reader would
  // pass the round trip above.
  EXPECT_EQ(reserve_name(Reserve::AsUsed), "as_used");
  EXPECT_EQ(access_name(Access::OwnComputer), "own_computer");
  EXPECT_EQ(approval_name(Approval::DeviceOrQr), "device_or_qr");
}

// One fault anywhere must refuse the whole record: the reader neither skips a bad member nor puts
// a default in its place.
TEST(RulesReader, RefusesTheWholeRecordOnAnyFormFault) {
  struct Case {
    const char* what;
    std::string text;
  };
  // A short alias for the valid text, which keeps the table rows readable.
  const std::string& c = kFullCanonical;
  // Apart from the bare string, each text is the valid one with a single change, so that change is
  // the cause of the refusal. 4294967296 is 2^32 and 18446744073709551616 is 2^64, each one past
  // the largest value of its width. The forms 30.0, 1e3 and -0 stand for whole numbers, yet are
  // refused because of how they are written.
  const Case cases[] = {
      {"27th key", with(c, "\"peer_network\":false", "\"peer_network\":false,\"peer_relay\":true")},
      {"key given twice", with(c, "\"trash_days\":30,", "\"trash_days\":30,\"trash_days\":30,")},
      {"optional key twice", with(c, "\"grace_days\":30,", "\"grace_days\":30,\"grace_days\":null,")},
      {"missing cloud_auto", with(c, "\"cloud_auto\":true,", "")},
      {"missing quota_bytes", with(c, "\"quota_bytes\":200000000000,", "")},
      {"key in other case", with(c, "\"quota_bytes\"", "\"Quota_bytes\"")},
      {"heartbeat 30.0", with(c, "\"heartbeat_seconds\":60", "\"heartbeat_seconds\":30.0")},
      {"heartbeat 4294967296", with(c, "\"heartbeat_seconds\":60", "\"heartbeat_seconds\":4294967296")},
      {"heartbeat 1e3", with(c, "\"heartbeat_seconds\":60", "\"heartbeat_seconds\":1e3")},
      {"heartbeat -1", with(c, "\"heartbeat_seconds\":60", "\"heartbeat_seconds\":-1")},
      {"heartbeat -0", with(c, "\"heartbeat_seconds\":60", "\"heartbeat_seconds\":-0")},
      {"heartbeat as string", with(c, "\"heartbeat_seconds\":60", "\"heartbeat_seconds\":\"60\"")},
      {"required null", with(c, "\"heartbeat_seconds\":60", "\"heartbeat_seconds\":null")},
      {"u64 past its width", with(c, "\"quota_bytes\":200000000000", "\"quota_bytes\":18446744073709551616")},
      {"optional u32 past its width", with(c, "\"grace_days\":30", "\"grace_days\":4294967296")},
      {"mass seconds past u32", with(c, "\"mass_delete_seconds\":600", "\"mass_delete_seconds\":4294967296")},
      {"member limit past u32", with(c, "\"member_limit\":12", "\"member_limit\":4294967296")},
      {"optional as string", with(c, "\"grace_days\":30", "\"grace_days\":\"30\"")},
      {"capitalised access", with(c, "\"always_via_anchor\"", "\"Always_via_anchor\"")},
      {"unknown reserve mode", with(c, "\"as_used\"", "\"lazy\"")},
      {"enumeration as number", with(c, "\"qr_only\"", "1")},
      {"boolean as number", with(c, "\"cloud_auto\":true", "\"cloud_auto\":1")},
      {"boolean as string", with(c, "\"cloud_auto\":true", "\"cloud_auto\":\"true\"")},
      {"boolean null", with(c, "\"cloud_auto\":true", "\"cloud_auto\":null")},
      {"not an object", "\"rules\""},
      {"trailing text", c + "{}"},
      {"trailing comma", with(c, "\"peer_network\":false}", "\"peer_network\":false,}")},
  };
  // Expectations rather than assertions let the loop go on, so one run names every row that fails.
  for (const Case& each : cases) EXPECT_FALSE(parse_rules(each.text).has_value()) << each.what;
}

// Marks the line between the two checks: the reader refuses what a field can't hold, and
// validate_rules refuses what the field holds but the rules forbid.
TEST(RulesReader, ChecksWidthsButNotBounds) {
  Rules out_of_bounds = full_rules();
  out_of_bounds.quota_bytes = 0;
  out_of_bounds.peer_network = true;
  // The largest 32-bit value, followed by the largest 64-bit one. Both must come through writing
  // and reading without loss.
  out_of_bounds.heartbeat_seconds = 4'294'967'295u;
  out_of_bounds.always_quota_bytes = 18'446'744'073'709'551'615ull;
  auto read = parse_rules(rules_canonical_json(out_of_bounds));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, out_of_bounds);
  // Several fields are out of bounds at once, so this shows only that the record fails;
  // BoundsTable looks at the limits one at a time.
  EXPECT_FALSE(validate_rules(*read));
}

TEST(RulesEquality, AbsentEqualsOnlyAbsent) {
  Rules a = full_rules();
  Rules b = full_rules();
  EXPECT_EQ(a, b);
  // First a value against an empty optional, then 0 against the same empty one. Zero must not pass
  // for absent, since the canonical texts of the two differ.
  b.mass_delete_count.reset();
  EXPECT_NE(a, b);
  a.mass_delete_count = 0;
  EXPECT_NE(a, b);
  // Makes the records equal again, so that cloud_auto is the only difference in the last check.
  b = a;
  b.cloud_auto = !a.cloud_auto;
  EXPECT_NE(a, b);
}

// BoundsTable relies on this: if full_rules itself failed, the rows expecting a refusal would pass
// for the wrong reason.
TEST(ValidateRules, FixturesPass) {
  EXPECT_TRUE(validate_rules(full_rules()));
  EXPECT_TRUE(validate_rules(minimal_rules()));
}

// Tests limits on both sides, for example grace_days 0 refused, 1 and 365 accepted, 366 refused.
// Rows that expect success for extreme values, such as anchor_min_free_bytes at its maximum,
// record that these fields have no bound, so adding one has to change the table.
TEST(ValidateRules, BoundsTable) {
  struct Case {
    const char* what;
    // The type-erased function lets lambdas of different types share one array. It edits a valid
    // record in place.
    std::function<void(Rules&)> change;
    bool passes;
  };
  // Limits that depend on each other need care. A heartbeat of 300 also raises online_seconds,
  // since the fixture's 180 would be below it. A heartbeat of 301 gets 400, so only its own limit
  // can refuse it. An always quota of 10^12 passes although it exceeds the fixture's quota of 2 x
  // 10^11, because the two aren't compared here.
  const Case cases[] = {
      {"quota 0", [](Rules& r) { r.quota_bytes = 0; }, false},
      {"quota 1", [](Rules& r) { r.quota_bytes = 1; }, true},
      {"quota 10^12", [](Rules& r) { r.quota_bytes = 1'000'000'000'000; }, true},
      {"quota 10^12+1", [](Rules& r) { r.quota_bytes = 1'000'000'000'001; }, false},
      {"always absent", [](Rules& r) { r.always_quota_bytes.reset(); }, true},
      {"always 0", [](Rules& r) { r.always_quota_bytes = 0; }, false},
      {"always 1", [](Rules& r) { r.always_quota_bytes = 1; }, true},
      {"always 10^12", [](Rules& r) { r.always_quota_bytes = 1'000'000'000'000; }, true},
      {"always 10^12+1", [](Rules& r) { r.always_quota_bytes = 1'000'000'000'001; }, false},
      {"grace absent", [](Rules& r) { r.grace_days.reset(); }, true},
      {"grace 0", [](Rules& r) { r.grace_days = 0; }, false},
      {"grace 1", [](Rules& r) { r.grace_days = 1; }, true},
      {"grace 365", [](Rules& r) { r.grace_days = 365; }, true},
      {"grace 366", [](Rules& r) { r.grace_days = 366; }, false},
      {"extra 0", [](Rules& r) { r.reserve_extra_percent = 0; }, true},
      {"extra 100", [](Rules& r) { r.reserve_extra_percent = 100; }, true},
      {"extra 101", [](Rules& r) { r.reserve_extra_percent = 101; }, false},
      {"heartbeat 0", [](Rules& r) { r.heartbeat_seconds = 0; }, false},
      {"heartbeat 1", [](Rules& r) { r.heartbeat_seconds = 1; }, true},
      {"heartbeat 300", [](Rules& r) { r.heartbeat_seconds = 300; r.online_seconds = 300; }, true},
      {"heartbeat 301", [](Rules& r) { r.heartbeat_seconds = 301; r.online_seconds = 400; }, false},
      {"online = heartbeat", [](Rules& r) { r.online_seconds = r.heartbeat_seconds; }, true},
      {"online = heartbeat-1", [](Rules& r) { r.online_seconds = r.heartbeat_seconds - 1; }, false},
      {"online 900", [](Rules& r) { r.online_seconds = 900; }, true},
      {"online 901", [](Rules& r) { r.online_seconds = 901; }, false},
      {"invite_only false", [](Rules& r) { r.invite_only = false; }, false},
      {"single use false", [](Rules& r) { r.invitation_single_use = false; }, false},
      {"invitation expires", [](Rules& r) { r.invitation_expires = true; }, false},
      {"members 0", [](Rules& r) { r.member_limit = 0; }, false},
      {"members 1", [](Rules& r) { r.member_limit = 1; }, true},
      {"members 10000", [](Rules& r) { r.member_limit = 10'000; }, true},
      {"members 10001", [](Rules& r) { r.member_limit = 10'001; }, false},
      {"trash 0", [](Rules& r) { r.trash_days = 0; }, false},
      {"trash 1", [](Rules& r) { r.trash_days = 1; }, true},
      {"trash 365", [](Rules& r) { r.trash_days = 365; }, true},
      {"trash 366", [](Rules& r) { r.trash_days = 366; }, false},
      {"primary copy false", [](Rules& r) { r.primary_full_copy = false; }, false},
      {"on demand false", [](Rules& r) { r.additional_on_demand = false; }, false},
      {"threshold 0", [](Rules& r) { r.cloud_member_threshold = 0; }, false},
      {"threshold 10000", [](Rules& r) { r.cloud_member_threshold = 10'000; }, true},
      {"threshold 10001", [](Rules& r) { r.cloud_member_threshold = 10'001; }, false},
      {"budget absent", [](Rules& r) { r.cloud_budget_euro_cents.reset(); }, true},
      {"budget 0", [](Rules& r) { r.cloud_budget_euro_cents = 0; }, true},
      {"budget 10^8", [](Rules& r) { r.cloud_budget_euro_cents = 100'000'000; }, true},
      {"budget 10^8+1", [](Rules& r) { r.cloud_budget_euro_cents = 100'000'001; }, false},
      {"price absent", [](Rules& r) { r.cloud_price_micro_euro_per_gb.reset(); }, true},
      {"price 10^8", [](Rules& r) { r.cloud_price_micro_euro_per_gb = 100'000'000; }, true},
      {"price 10^8+1", [](Rules& r) { r.cloud_price_micro_euro_per_gb = 100'000'001; }, false},
      {"warn 0", [](Rules& r) { r.cloud_warn_percent = 0; }, false},
      {"warn 1", [](Rules& r) { r.cloud_warn_percent = 1; }, true},
      {"warn 99", [](Rules& r) { r.cloud_warn_percent = 99; }, true},
      {"warn 100", [](Rules& r) { r.cloud_warn_percent = 100; }, false},
      {"stop 99", [](Rules& r) { r.cloud_stop_percent = 99; }, false},
      {"stop 101", [](Rules& r) { r.cloud_stop_percent = 101; }, false},
      {"peer network", [](Rules& r) { r.peer_network = true; }, false},
      {"anchor free 0", [](Rules& r) { r.anchor_min_free_bytes = 0; }, true},
      {"anchor free max", [](Rules& r) { r.anchor_min_free_bytes = ~0ull; }, true},
      {"anchor free absent", [](Rules& r) { r.anchor_min_free_bytes.reset(); }, true},
      {"mass count 0", [](Rules& r) { r.mass_delete_count = 0; }, true},
      {"mass count max", [](Rules& r) { r.mass_delete_count = ~0u; }, true},
      {"mass count absent", [](Rules& r) { r.mass_delete_count.reset(); }, true},
      {"mass seconds 0", [](Rules& r) { r.mass_delete_seconds = 0; }, true},
      {"mass seconds absent", [](Rules& r) { r.mass_delete_seconds.reset(); }, true},
      {"cloud auto off", [](Rules& r) { r.cloud_auto = false; }, true},
      {"cloud auto on", [](Rules& r) { r.cloud_auto = true; }, true},
      {"every enumeration flipped",
       [](Rules& r) {
         // Each assignment picks the value that full_rules does not use, so both values of the
         // three enumerations are seen to pass.
         r.reserve_mode = Reserve::Upfront;
         r.access = Access::OwnComputer;
         r.approval = Approval::DeviceOrQr;
       },
       true},
  };
  for (const Case& each : cases) {
    // A fresh copy for each row keeps one row's change from leaking into the next.
    Rules rules = full_rules();
    each.change(rules);
    EXPECT_EQ(validate_rules(rules), each.passes) << each.what;
  }
}

// The result is the smaller of the quota and the always quota, with 5,000,000,000 standing in when
// the latter is absent. With no always quota, a quota of 3,000,000,000 is itself the limit, while
// 10,000,000,000 is cut to the default.
TEST(AlwaysQuotaLimit, SmallerOfQuotaAndAlwaysQuotaWithDefault) {
  struct Case {
    // Absent selects the default, whereas 0 is a real value and gives a limit of 0.
    std::optional<std::uint64_t> always;
    std::uint64_t quota;
    std::uint64_t limit;
  };
  // The third and fourth rows let each side win once: 2 x 10^9 against a quota of 10^12, then 8 x
  // 10^9 against a quota of 6 x 10^9.
  const Case cases[] = {
      {std::nullopt, 3'000'000'000, 3'000'000'000},
      {std::nullopt, 10'000'000'000, 5'000'000'000},
      {2'000'000'000, 1'000'000'000'000, 2'000'000'000},
      {8'000'000'000, 6'000'000'000, 6'000'000'000},
      {0, 0, 0},  // no bounds are checked here
  };
  for (const Case& each : cases) {
    Rules rules = full_rules();
    rules.always_quota_bytes = each.always;
    rules.quota_bytes = each.quota;
    EXPECT_EQ(always_quota_limit(rules), each.limit) << each.quota;
  }
}

}  // namespace
}  // namespace sc
