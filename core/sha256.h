#pragma once
// SHA-256 through OpenSSL (it uses the CPU's SHA extensions where present).
// Bulk data must go through this, never through libsodium's SHA-256.
#include "core/bytes.h"

struct evp_md_ctx_st;

namespace sc {

inline constexpr std::size_t kSha256Bytes = 32;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;

  void update(ByteView bytes);
  // Finishes and starts over, so the object can be reused.
  [[nodiscard]] Digest32 finish();

 private:
  evp_md_ctx_st* ctx_;
};

[[nodiscard]] Digest32 sha256(ByteView bytes);

}  // namespace sc
