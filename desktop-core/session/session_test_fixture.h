#pragma once
// For the session's tests: the loopback test service with one account, a
// client of it, and helpers that change the account's chain the way another
// member computer would (through the account library and the test service's
// own HTTP client, never through the code under test).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/account_box.h"
#include "account/state_builders.h"
#include "core/base64.h"
#include "core/hex.h"
#include "desktop-core/session/account_session.h"
#include "desktop-core/session/local_record.h"
#include "desktop-core/session/secret_store.h"
#include "desktop-core/session/sign_in.h"
#include "desktop-core/wire/api_client.h"
#include "testing/loopback_service.h"
#include "testing/loopback_test_client.h"

namespace sc {

// A memory store that notes, for every store call, how many requests the
// service had logged and which rules version the stored record carries.
class WatchedStore final : public SecretStore {
 public:
  explicit WatchedStore(const testing::LoopbackService& service) : service_(service) {}
  Result<std::optional<SecretBytes>> load(std::string_view account_id) override { return inner.load(account_id); }
  Status store(std::string_view account_id, ByteView bytes) override {
    requests_at_store.push_back(service_.requests().size());
    auto record = read_local_json(bytes);
    stored_rules_versions.push_back(record && record->rules ? record->rules->version : 0);
    return inner.store(account_id, bytes);
  }
  // The record stored for the account, read back.
  Local record(std::string_view account_id) {
    auto bytes = inner.load(account_id);
    EXPECT_TRUE(bytes && bytes->has_value());
    auto local = read_local_json((*bytes)->view());
    EXPECT_TRUE(local.has_value());
    return std::move(*local);
  }

  MemorySecretStore inner;
  std::vector<std::size_t> requests_at_store;
  std::vector<std::uint64_t> stored_rules_versions;

 private:
  const testing::LoopbackService& service_;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("COMPUTERNAME", "test-pc", 1);
    ASSERT_TRUE(service.start());
    user_id = service.create_account(kEmail, kPassword);
    auto built = new_api_client(service.base_url());
    ASSERT_TRUE(built.has_value());
    client.emplace(std::move(*built));
  }

  Result<std::shared_ptr<AccountSession>> sign_in_with(SecretStore& secrets, std::string password = std::string(kPassword)) {
    return sign_in(*client, secrets, kEmail, password, system_random());
  }

  // A new account signed in on this computer.
  std::shared_ptr<AccountSession> new_account() {
    auto session = sign_in_with(store);
    EXPECT_TRUE(session.has_value());
    return session ? *session : nullptr;
  }

  PublicKey32 service_key() const {
    PublicKey32 key{};
    const auto bytes = service.service_public_key();
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
  }

  // The chain as the service stores it, checked with the account library.
  AccountChain stored_chain() const {
    std::vector<AccountState> states;
    for (const std::string& text : service.account_states(user_id)) {
      states.push_back(parse_account_state(base64_decode(text).value()).value());
    }
    AccountIdentity identity;
    identity.sign_public = states.front().recovery_sign_public;
    identity.wrap_public = states.front().recovery_wrap_public;
    identity.account_id = account_id_of(identity.sign_public);
    return verify_state_chain(std::move(states), identity).value();
  }

  // The next state for `change`, signed by `signer`, built on the stored head.
  AccountState next_state(const DeviceKeys& signer, const StateChange& change) const {
    const AccountChain chain = stored_chain();
    const OpenedAccount opened = open_account_box(chain, signer).value();
    return build_next_state(opened, signer, change, system_random()).value();
  }

  // Posts a state with the session's token through the test service's own client.
  void post_state(const AccountSession& session, const AccountState& state) {
    testing::TestClient raw(service);
    const nlohmann::json body{{"state", base64_encode(encode_signed_account_state(state))}};
    ASSERT_EQ(raw.send_json("POST", "/v1/account-state", session.login.token, body).status, 200);
  }

  // Admits another computer to the account, as an approving member would.
  void admit(const AccountSession& session, const DeviceKeys& other) {
    const StateRef head = account_state_ref(stored_chain().states().back());
    const PairingBundle bundle = create_pairing_bundle(other, head.hash, head.account_id, system_random()).value();
    post_state(session, next_state(session.device_keys, AddMemberChange{bundle, pairing_bundle_hash(bundle)}));
  }

  std::vector<std::string> request_targets() const {
    std::vector<std::string> out;
    for (const auto& request : service.requests()) out.push_back(request.method + " " + request.target);
    return out;
  }

  static constexpr std::string_view kEmail = "anna@example.org";
  static constexpr std::string_view kPassword = "correct horse";

  testing::LoopbackService service;
  std::optional<ApiClient> client;
  std::string user_id;
  WatchedStore store{service};
};

}  // namespace sc
