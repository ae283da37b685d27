#pragma once
// Where a computer keeps its device record: one secret per account, keyed by
// the account id. Two operations, no state; any number of stores may exist
// and both operations may be called from any thread.
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error_code.h"
#include "core/secret.h"

namespace sc {

inline constexpr std::size_t kSecretRecordMaxBytes = 2560;
inline constexpr std::string_view kSecretTargetPrefix = "SorelindCloud/";

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored bytes, none when nothing is stored for the account, or an error.
  [[nodiscard]] virtual Result<std::optional<SecretBytes>> load(std::string_view account_id) = 0;
  // Replaces the account's record.
  [[nodiscard]] virtual Status store(std::string_view account_id, ByteView bytes) = 0;
};

// The checks every store makes before it touches its backend: the account id
// must be 32 lower-case hex characters (Trust), and gives the target name
// "SorelindCloud/{account id}".
[[nodiscard]] Result<std::string> secret_target_name(std::string_view account_id);
// Records of 1 to 2,560 bytes are stored; others are Io, with nothing written.
[[nodiscard]] bool secret_record_size_ok(std::size_t size);

// A store in memory, for tests and for running without a keyring.
class MemorySecretStore final : public SecretStore {
 public:
  Result<std::optional<SecretBytes>> load(std::string_view account_id) override;
  Status store(std::string_view account_id, ByteView bytes) override;
  // Makes the next calls fail with Io (as a broken backend would).
  void fail_with_io(bool fail) { fail_ = fail; }
  std::size_t store_calls() const { return store_calls_; }

 private:
  struct Entry {
    std::string target;
    SecretBytes bytes;
  };
  std::vector<Entry> entries_;
  bool fail_ = false;
  std::size_t store_calls_ = 0;
};

}  // namespace sc
