#pragma once
// The device-record store on the Secret Service (libsecret): one item per
// account in the default collection, found by the attribute "target" holding
// "SorelindCloud/{account id}", its secret the record's bytes.
#include "desktop-core/session/secret_store.h"

namespace sc {

class SecretServiceStore final : public SecretStore {
 public:
  Result<std::optional<SecretBytes>> load(std::string_view account_id) override;
  Status store(std::string_view account_id, ByteView bytes) override;
};

}  // namespace sc
