#include "desktop/src/shell_core/update/endpoint.h"

#include <gtest/gtest.h>

namespace sc::shell::update {
namespace {

TEST(HttpsEndpoint, OnlyHttpsWithHostAndNoCredentialsOrFragment) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://updates.example.org/release.json", true},
      {"HTTPS://updates.example.org/r", true},
      {"https://updates.example.org:8443/r?v={{current_version}}&t=1", true},
      {"https://127.0.0.1:1/", true},
      {"http://updates.example.org/release.json", false},
      {"ftp://updates.example.org/r", false},
      {"https://user@updates.example.org/r", false},
      {"https://user:secret@updates.example.org/r", false},
      {"https://:secret@updates.example.org/r", false},
      {"https://updates.example.org/r#part", false},
      {"https://updates.example.org/r#", false},
      {"https://", false},
      {"https://:443/r", false},
      {"updates.example.org/r", false},
      {"", false},
      {"https://updates.example.org/a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_https_endpoint(c.url), c.accepted) << c.url;
}

TEST(HttpsEndpoint, PlaceholdersAreFilledAlsoWhenPercentEncoded) {
  const SitePlaceholders values{"0.2.0", "linux", "x86_64", "installer"};
  EXPECT_EQ(fill_placeholders("https://u.example/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}", values),
            "https://u.example/linux/x86_64/0.2.0?b=installer");
  EXPECT_EQ(fill_placeholders("https://u.example/%7B%7Bcurrent_version%7D%7D/%7b%7btarget%7d%7d", values),
            "https://u.example/0.2.0/linux");
  EXPECT_EQ(fill_placeholders("https://u.example/{{other}}/{{TARGET}}/{{arch", values),
            "https://u.example/{{other}}/{{TARGET}}/{{arch");
}

TEST(HttpsEndpoint, PlatformKeyJoinsTargetAndArch) {
  const auto platform = this_platform("0.2.0");
  EXPECT_EQ(platform.current_version, "0.2.0");
  EXPECT_EQ(platform_key(platform), platform.target + "-" + platform.arch);
}

}  // namespace
}  // namespace sc::shell::update
