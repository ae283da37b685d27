/*
 * Checks version order, the choice of installer fields from a release JSON, the important flag and
 * the stored form of a pending update. Most tests are tables of literal JSON or version texts run
 * through one function, with the input printed on failure. The pending tests also write a record
 * and read it back.
 */
#include "desktop/src/shell_core/update/release.h"

#include <gtest/gtest.h>

namespace sc::shell::update {
namespace {

// A text that does not parse records a failure but still returns a default value, so the calling
// test goes on.
json::Value parse(std::string_view text) {
  auto document = json::parse(text);
  EXPECT_TRUE(document) << text;
  return document ? document->root() : json::Value();
}

TEST(Versions, SemanticVersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // "0.10.0" and "alpha.10" would order wrongly if numbers were compared as text.
  const Case cases[] = {
      {"0.2.0", "0.2.0", 0},        {"0.3.0", "0.2.0", 1},          {"0.2.0", "0.10.0", -1},
      {"1.0.0", "0.99.99", 1},      {"0.2.1", "0.2.0", 1},          {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
      {"1.0.0-1", "1.0.0-alpha", -1}, {"1.0.0+build.5", "1.0.0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, so the table needs each pair in one direction
    // only.
    EXPECT_EQ(compare_versions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
  // These break different rules, such as a wrong number of parts, a leading zero in the core or in
  // a numeric identifier, a letter where a number belongs, or an empty pre-release.
  for (const char* bad : {"", "1", "1.2", "01.2.3", "1.2.3.4", "v1.2.3", "1.2.x", "1.2.3-", "1.2.3-01"}) {
    EXPECT_FALSE(compare_versions(bad, "0.2.0")) << bad;
  }
}

TEST(Releases, OnlyANewerVersionIsAnUpdate) {
  const SitePlaceholders platform{"0.2.0", "linux", "x86_64", "installer"};
  // Carries "pub_date", which read_release does not look at, to show that additional keys do no
  // harm.
  const auto release = [](std::string_view version) {
    return parse(std::string(R"({"version":")") + std::string(version) +
                 R"(","notes":"n","pub_date":"2026-01-01T00:00:00Z","url":"https://u.example/i","signature":"s"})");
  };
  auto newer = prepare_update(release("0.3.0"), platform);
  ASSERT_TRUE(newer && *newer);
  EXPECT_EQ((*newer)->version, "0.3.0");
  EXPECT_EQ((*newer)->notes, "n");
  EXPECT_EQ((*newer)->url, "https://u.example/i");
  // "0.2.0-rc.1" is a pre-release of the running 0.2.0 and so orders before it. The outer result
  // is still a success; only the inner optional is empty.
  for (const char* not_newer : {"0.2.0", "0.1.9", "0.2.0-rc.1"}) {
    auto none = prepare_update(release(not_newer), platform);
    ASSERT_TRUE(none) << not_newer;
    EXPECT_FALSE(*none) << not_newer;
  }
}

TEST(Releases, PlatformEntryWinsOverDirectFieldsAndMissingFieldsFail) {
  const SitePlaceholders platform{"0.2.0", "linux", "x86_64", "installer"};
  // The direct fields, the Windows entry and the Linux entry all differ, so the values read show
  // which source was used.
  auto with_platforms = read_release(
      parse(R"({"version":"1.0.0","url":"https://u.example/direct","signature":"d",)"
            R"("platforms":{"windows-x86_64":{"url":"https://u.example/w","signature":"w"},)"
            R"("linux-x86_64":{"url":"https://u.example/l","signature":"l"}}})"),
      platform);
  ASSERT_TRUE(with_platforms);
  EXPECT_EQ(with_platforms->url, "https://u.example/l");
  EXPECT_EQ(with_platforms->signature, "l");

  // The fifth case has a "platforms" object without a linux-x86_64 entry, which fails even though
  // another platform is complete. In the fourth the version is a number, and the last is not an
  // object at all.
  for (const char* bad : {
           R"({"version":"1.0.0","signature":"s"})",
           R"({"version":"1.0.0","url":"https://u.example/i"})",
           R"({"url":"https://u.example/i","signature":"s"})",
           R"({"version":1,"url":"https://u.example/i","signature":"s"})",
           R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://u.example/w","signature":"w"}}})",
           R"(["1.0.0"])",
       }) {
    EXPECT_EQ(read_release(parse(bad), platform).error(), ErrorCode::Invalid) << bad;
  }
}

TEST(Releases, OnlyTheBooleanTrueMakesARelaseImportant) {
  struct Case {
    const char* manifest;
    bool important;
  };
  // A string, a number, a nested flag and a flag inside an array must all count as not important.
  const Case cases[] = {
      {R"({"important":true})", true},          {R"({"important":false})", false},
      {R"({"important":"true"})", false},       {R"({"important":1})", false},
      {R"({})", false},                         {R"({"notes":{"important":true}})", false},
      {R"([{"important":true}])", false},       {R"(true)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_important(parse(c.manifest)), c.important) << c.manifest;
}

TEST(PendingRecord, WrittenCompactInFieldOrderWithSortedManifestKeys) {
  Pending pending{parse(R"({ "version": "0.3.0", "important": true, "b": [1, 2] })"), "0.3.0", 1'800'000'000};
  // The manifest's own keys come out sorted and without the input's spaces, while the record's
  // keys keep the order in which write_pending adds them.
  EXPECT_EQ(write_pending(pending),
            R"({"manifest":{"b":[1,2],"important":true,"version":"0.3.0"},"version":"0.3.0","ready_at":1800000000})");
  auto back = read_pending(write_pending(pending));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, "0.3.0");
  EXPECT_EQ(back->ready_at, 1'800'000'000u);
  EXPECT_TRUE(is_important(back->manifest));
}

TEST(PendingRecord, ReadForms) {
  auto no_ready_at = read_pending(R"({"manifest":{},"version":"1.0.0","extra":1})");
  ASSERT_TRUE(no_ready_at);
  EXPECT_EQ(no_ready_at->ready_at, 0u);
  auto array = read_pending(R"([{"a":1},"1.0.0",5])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->ready_at, 5u);
  // A null manifest is present, so the record reads; whether it describes a release is decided
  // later by prepare_update. The array may also end before ready_at.
  EXPECT_TRUE(read_pending(R"([null,"1.0.0"])"));

  EXPECT_EQ(read_pending(R"({"version":"1.0.0"})").error(), json::JsonError::Missing);
  EXPECT_EQ(read_pending(R"({"manifest":{}})").error(), json::JsonError::Missing);
  // The repeated key is the error here, not the version text, which read_pending does not check as
  // a semantic version.
  EXPECT_EQ(read_pending(R"({"manifest":{},"version":"1","version":"2"})").error(), json::JsonError::Duplicate);
  EXPECT_FALSE(read_pending(R"({"manifest":{},"version":"1.0.0","ready_at":-1})"));
  EXPECT_FALSE(read_pending(R"({"manifest":{},"version":"1.0.0"} x)"));
}

}  // namespace
}  // namespace sc::shell::update
