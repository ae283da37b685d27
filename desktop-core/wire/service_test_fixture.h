#pragma once
// A loopback test service with one account and session, and a client of it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop-core/wire/api_client.h"
#include "testing/loopback_service.h"

namespace sc {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start());
    user_id = service.create_account(kEmail, kPassword);
    token = service.create_session(user_id);
    auto built = new_api_client(service.base_url());
    ASSERT_TRUE(built.has_value());
    client.emplace(std::move(*built));
  }

  // A client of the service with shortened time limits.
  ApiClient client_with(const ClientTimeouts& timeouts) {
    auto built = new_api_client_with_timeouts(service.base_url(), timeouts);
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }

  // The service's request log (the fixture itself sends no request).
  std::vector<testing::LoggedRequest> requests() const { return service.requests(); }

  static constexpr std::string_view kEmail = "anna@example.org";
  static constexpr std::string_view kPassword = "correct horse";

  testing::LoopbackService service;
  std::optional<ApiClient> client;
  std::string user_id;
  std::string token;
};

}  // namespace sc
