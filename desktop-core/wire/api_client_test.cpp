#include "desktop-core/wire/api_client.h"

#include <gtest/gtest.h>

#include "core/base64.h"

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

// A self-signed certificate for cloud.example.org (P-256), valid to 2126.
constexpr std::string_view kPinnedCertificate =
      "-----BEGIN CERTIFICATE-----\n"
      "MIIBjzCCATWgAwIBAgIUX6prg0Va4RQNm+qQSgv9lb/sK+UwCgYIKoZIzj0EAwIw\n"
      "HDEaMBgGA1UEAwwRY2xvdWQuZXhhbXBsZS5vcmcwIBcNMjYxMjE2MjMwMzA3WhgP\n"
      "MjEyNjExMjIyMzAzMDdaMBwxGjAYBgNVBAMMEWNsb3VkLmV4YW1wbGUub3JnMFkw\n"
      "EwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEOmKeUKzLpm7KAAFlcsLs7xJ7tZl0KP8u\n"
      "+6RthGpKfW2ifbm5Jf93jW+mkHNbnhIbLdkzZRzTU+rl2wN3NNTjFqNTMFEwHQYD\n"
      "VR0OBBYEFGZ14pgW5EHPGCrMTomYjEAzLuXKMB8GA1UdIwQYMBaAFGZ14pgW5EHP\n"
      "GCrMTomYjEAzLuXKMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIg\n"
      "RMF854IMPhDj095PeHnakhDtlhBt9C9HhvMCaSkCf/UCIQCjVlIsosM0FKNC8R4f\n"
      "IrmEpTeQa1mao/gZNPQ+GcyPCg==\n"
      "-----END CERTIFICATE-----\n";

TEST(BaseUrl, PinnedRootMustBeOneParsedCertificate) {
  const std::string key_then_certificate =
      "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + std::string(kPinnedCertificate);
  const std::string not_a_certificate_first = "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n" +
                                              std::string(kPinnedCertificate);
  const std::string trailing_bytes = [] {
    // The certificate's DER followed by a two-byte NULL in the same section.
    std::string body;
    for (const char c : kPinnedCertificate.substr(27, kPinnedCertificate.find("-----END") - 27)) {
      if (c != '\n') body.push_back(c);
    }
    auto der = base64_decode(body);
    EXPECT_TRUE(der.has_value());
    if (!der) return std::string();
    der->push_back(0x05);
    der->push_back(0x00);
    return "-----BEGIN CERTIFICATE-----\n" + base64_encode(*der) + "\n-----END CERTIFICATE-----\n";
  }();
  struct Case {
    std::string name;
    std::string url;
    std::string pem;
    bool accepted;
  };
  const Case cases[] = {
      {"certificate", "https://cloud.example.org", std::string(kPinnedCertificate), true},
      {"other sections before it", "https://cloud.example.org", key_then_certificate, true},
      {"local form", "http://127.0.0.1:8080", std::string(kPinnedCertificate), false},
      {"no certificate", "https://cloud.example.org", "-----BEGIN PRIVATE KEY-----\n", false},
      {"not base64", "https://cloud.example.org", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
       false},
      {"empty sequence", "https://cloud.example.org", "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n",
       false},
      {"sequence that is no certificate", "https://cloud.example.org",
       "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n", false},
      // Only the first certificate section counts.
      {"first section not a certificate", "https://cloud.example.org", not_a_certificate_first, false},
      {"bytes after the certificate", "https://cloud.example.org", trailing_bytes, false},
      {"unterminated", "https://cloud.example.org",
       std::string(kPinnedCertificate.substr(0, kPinnedCertificate.find("-----END"))), false},
  };
  for (const Case& c : cases) {
    auto client = new_api_client_with_roots(c.url, c.pem);
    EXPECT_EQ(client.has_value(), c.accepted) << c.name;
    if (!client) {
      EXPECT_EQ(client.error(), ErrorCode::Trust) << c.name;
    }
  }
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
