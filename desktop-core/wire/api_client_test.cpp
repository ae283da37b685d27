#include "desktop-core/wire/api_client.h"

#include <gtest/gtest.h>

#include "desktop-core/wire/service_routes.h"
#include "desktop-core/wire/service_test_fixture.h"

namespace sc {
namespace {

TEST(BaseUrl, AcceptedFormsKeepTheirTextWithoutTrailingSlashes) {
  struct Case {
    std::string_view given;
    std::string_view base_url;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:+8080", "http://127.0.0.1:+8080"},
      {"http://127.0.0.1:0", "http://127.0.0.1:0"},
      {"http://127.0.0.1:65535", "http://127.0.0.1:65535"},
      {"https://cloud.example.org", "https://cloud.example.org"},
      {"https://cloud.example.org/", "https://cloud.example.org"},
      {"https://cloud.example.org/api///", "https://cloud.example.org/api"},
      {"https://", "https:"},
  };
  for (const auto& c : cases) {
    auto client = new_api_client(c.given);
    ASSERT_TRUE(client.has_value()) << c.given;
    EXPECT_EQ(client->base_url(), c.base_url) << c.given;
  }
}

TEST(BaseUrl, RefusedFormsAreTrust) {
  const std::string_view refused[] = {
      "http://127.0.0.1:8080/",
      "http://127.0.0.1:",
      "http://127.0.0.1:-1",
      "http://127.0.0.1:65536",
      "http://127.0.0.1:80a",
      "http://127.0.0.1:++80",
      "http://127.0.0.1: 80",
      "http://localhost:8080",
      "http://127.0.0.2:8080",
      "http://cloud.example.org",
      "HTTPS://cloud.example.org",
      "Https://cloud.example.org",
      "ftp://cloud.example.org",
      "",
      "https://cloud.example.org/?x",
      "https://cloud.example.org#top",
      "https://user@cloud.example.org",
      "https://cloud.example.org\\v1",
  };
  for (const auto url : refused) {
    auto client = new_api_client(url);
    ASSERT_FALSE(client.has_value()) << url;
    EXPECT_EQ(client.error(), ErrorCode::Trust) << url;
  }
}

TEST(BaseUrl, ZeroTransferTimeOutIsInvalidBeforeTheUrlIsLookedAt) {
  for (const auto url : {"https://cloud.example.org", "ftp://refused"}) {
    auto client = new_api_client_with_timeout(url, 0, 0);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error(), ErrorCode::Invalid);
  }
  EXPECT_TRUE(new_api_client_with_timeout("https://cloud.example.org", 0, 1).has_value());
  EXPECT_TRUE(new_api_client_with_timeout("https://cloud.example.org", 1, 0).has_value());

  ClientTimeouts zero_idle;
  zero_idle.api_idle = std::chrono::nanoseconds(0);
  auto client = new_api_client_with_timeouts("https://cloud.example.org", zero_idle);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error(), ErrorCode::Invalid);
}

TEST(BaseUrl, PinnedRootRefusesTheLocalFormAndTextWithoutCertificate) {
  constexpr std::string_view kCertificate =
      "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"
      "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n";
  auto local = new_api_client_with_roots("http://127.0.0.1:8080", kCertificate);
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(local.error(), ErrorCode::Trust);

  auto no_certificate = new_api_client_with_roots("https://cloud.example.org", "-----BEGIN PRIVATE KEY-----\n");
  ASSERT_FALSE(no_certificate.has_value());
  EXPECT_EQ(no_certificate.error(), ErrorCode::Trust);

  auto not_der = new_api_client_with_roots(
      "https://cloud.example.org", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(not_der.has_value());
  EXPECT_EQ(not_der.error(), ErrorCode::Trust);

  EXPECT_TRUE(new_api_client_with_roots("https://cloud.example.org", kCertificate).has_value());
}

using BaseUrlAgainstService = ServiceTest;

TEST_F(BaseUrlAgainstService, PortWithPlusReachesTheServiceAsPlainDigits) {
  const std::string plus_url = "http://127.0.0.1:+" + std::to_string(service.port());
  auto plus_client = new_api_client(plus_url);
  ASSERT_TRUE(plus_client.has_value());
  EXPECT_EQ(plus_client->base_url(), plus_url);
  EXPECT_EQ(plus_client->url_of("/v1/config"), service.base_url() + "/v1/config");
  EXPECT_TRUE(get_config(*plus_client).has_value());
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].header("Host"), "127.0.0.1:" + std::to_string(service.port()));
}

TEST_F(BaseUrlAgainstService, NothingListeningIsUnavailable) {
  const std::uint16_t port = service.port();
  service.stop();
  auto dead = new_api_client("http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(dead.has_value());
  auto reply = get_config(*dead);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), ErrorCode::Unavailable);
}

}  // namespace
}  // namespace sc
