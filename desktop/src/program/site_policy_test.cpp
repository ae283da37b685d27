/*
 * Pins down the exact policy text the embedded site gets, which addresses count as staying on that
 * site, and which command names the page may use.
 */
#include "desktop/src/program/site_policy.h"

#include <gtest/gtest.h>

#include "desktop/src/program/page_commands.h"

namespace sc::program {
namespace {

// Whole strings are compared, so a hash landing outside script-src, or a stray space when there is
// none, fails.
TEST(SitePolicy, AddsTheScriptHashToScriptSourcesAndAllowsNoConnection) {
  EXPECT_EQ(content_security_policy("'sha256-abc='"),
            "default-src 'self'; img-src 'self' data:; font-src 'self'; style-src 'self'; "
            "script-src 'self' 'sha256-abc='; connect-src 'none'");
  EXPECT_EQ(content_security_policy(""),
            "default-src 'self'; img-src 'self' data:; font-src 'self'; style-src 'self'; "
            "script-src 'self'; connect-src 'none'");
}

TEST(SitePolicy, OnlyTheEmbeddedSiteIsANavigationTarget) {
  struct Case {
    const char* uri;
    bool site;
  };
  const Case cases[] = {
      {"sorelind://app/index.html", true},   {"sorelind://app/", true},
      {"sorelind://app", false},             {"sorelind://app.example/index.html", false},
      {"sorelind://app@evil/index.html", false}, {"sorelind://apps/index.html", false},
      {"https://app/index.html", false},     {"file:///etc/passwd", false},
      {"about:blank", false},                {"SORELIND://app/index.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_site_uri(c.uri), c.site) << c.uri;
}

TEST(PageCommands, AcceptsExactlyTheElevenNames) {
  for (auto name : kPageCommands) EXPECT_TRUE(is_page_command(name)) << name;
  // Near misses in case, trailing space and newline: matching must be exact.
  for (auto name : {"Model", "model ", "", "plugin:updater|check", "invoke", "trash_rows\n"}) {
    EXPECT_FALSE(is_page_command(name)) << name;
  }
}

}  // namespace
}  // namespace sc::program
