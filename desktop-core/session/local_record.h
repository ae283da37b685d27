#pragma once
// The device record: this computer's keys for one account, kept in the secret
// store as compact JSON. It never touches the file system.
#include <optional>
#include <string>
#include <string_view>

#include "coordinator/signed_rules.h"
#include "core/error_code.h"
#include "core/secret.h"
#include "desktop-core/session/secret_store.h"

namespace sc {

struct Local {
  // The 64 secret bytes of the device keys: Ed25519 seed, then X25519 secret.
  SecretBytes device;
  // The account's first account key (key 0 of the chain).
  SecretKey32 master;
  // The recovery code text on the computer that created or recovered the
  // account; empty on a computer that joined by pairing.
  SecretBytes recovery;
  // The first account state in its signed encoding, as base64.
  std::string signed_create;
  std::optional<SignedRules> rules;
  bool paired = false;
};

// The compact JSON form, fields in order device, master, recovery,
// signed_create, rules, paired. The buffer is sized up front so no copy of
// the secrets is left behind by a reallocation; the caller wipes it.
[[nodiscard]] SecretBytes write_local_json(const Local& local);

// Reads the JSON form (object in any order, unknown members skipped, or the
// array form with an optional sixth value). Anything unreadable is Trust; what
// was read so far is wiped.
[[nodiscard]] Result<Local> read_local_json(ByteView text);

// Writes the record through the store and wipes the JSON text afterwards.
[[nodiscard]] Status save_local(SecretStore& store, std::string_view account_id, const Local& local);

}  // namespace sc
