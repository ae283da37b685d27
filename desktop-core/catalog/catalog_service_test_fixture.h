/*
 * Gives each test its own running loopback service, an account with a session, random keys and a
 * temporary state folder, all joined in one TransferContext. SetUp follows the dependencies: the
 * client needs the started service's address, and the context needs everything else. Tests act
 * through `context` and prepare or inspect the other side through `service`.
 */
#pragma once
// The loopback test service with one account, and the transfer context of
// one computer of it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "account/ed25519.h"
#include "core/random_source.h"
#include "core/secret.h"
#include "desktop-core/catalog/transfer_context.h"
#include "desktop-core/wire/api_client.h"
#include "testing/loopback_service.h"

namespace sc {

class CatalogServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start());
    user_id = service.create_account("anna@example.org", "correct horse");
    token = service.create_session(user_id);
    auto built = new_api_client(service.base_url());
    ASSERT_TRUE(built);
    client.emplace(std::move(*built));
    ASSERT_TRUE(system_random().fill(master.mutable_view()));
    ASSERT_TRUE(system_random().fill(signing_key.mutable_view()));
    ASSERT_TRUE(system_random().fill(account_id));
    std::string pattern = (std::filesystem::temp_directory_path() / "sc-catalog-XXXXXX").string();
    // mkdtemp replaces the X characters inside `pattern` itself, so the string holds the real
    // folder name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    state_dir = pattern;
    context.emplace(TransferContext{.client = *client,
                                    .token = token,
                                    .master_key = master,
                                    .context_id = account_id,
                                    .signing_key = signing_key,
                                    .state_dir = state_dir,
                                    .random = system_random()});
  }
  void TearDown() override {
    // The error_code form does not throw, so a failed removal cannot disturb the test's result.
    std::error_code ignored;
    std::filesystem::remove_all(state_dir, ignored);
  }

  [[nodiscard]] PublicKey32 public_key() const { return ed25519_public_key(signing_key); }

  testing::LoopbackService service;
  std::string user_id;
  std::string token;
  // Optional because it can only be built once the service has an address.
  std::optional<ApiClient> client;
  SecretKey32 master;
  SecretKey32 signing_key;
  Id16 account_id{};
  std::filesystem::path state_dir;
  // Declared last, so it is destroyed before the members it was built from.
  std::optional<TransferContext> context;
};

}  // namespace sc
