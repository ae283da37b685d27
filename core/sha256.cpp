/*
 * Hashes with OpenSSL, either piece by piece through a context the object owns or in one call. An
 * OpenSSL failure aborts the process, so callers get no error to handle and no partial digest. A
 * moved-from object holds no context and may only be destroyed or assigned to.
 */
#include "core/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace sc {
namespace {

void check(int ok) {
  if (ok != 1) std::abort();  // only allocation failure can get here
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) std::abort();
  check(EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr));
}

Sha256::~Sha256() {
  if (ctx_ != nullptr) EVP_MD_CTX_free(ctx_);
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    if (ctx_ != nullptr) EVP_MD_CTX_free(ctx_);
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

void Sha256::update(ByteView bytes) {
  if (!bytes.empty()) check(EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()));
}

Digest32 Sha256::finish() {
  Digest32 out{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(ctx_, out.data(), &length));
  // Starting again at once keeps the context ready, so the next update begins a new message.
  check(EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr));
  return out;
}

Digest32 sha256(ByteView bytes) {
  Digest32 out{};
  unsigned int length = 0;
  check(EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr));
  return out;
}

}  // namespace sc
