#pragma once
// The encrypted object container: every file part, catalogue version and
// sealed journal this system stores is one. Sealing streams the plaintext
// through one chunk at a time; opening checks the size, the expected names
// and the writer's signature over the whole container before it decrypts
// anything, then decrypts while it hashes the container a second time.
//
// Memory is bounded whatever the object's size: without helper threads one
// chunk (its plaintext and its ciphertext) and a few fixed buffers; with
// helpers (ObjectThreads) at most helpers + 3 chunks are in flight. The
// helpers start and end inside the call; the streams are only ever called
// from the calling thread.
#include <cstdint>
#include <span>

#include "core/bytes.h"
#include "core/object_chunk_pipeline.h"
#include "core/object_error.h"
#include "core/object_header.h"
#include "core/object_stream.h"
#include "core/random_source.h"
#include "core/same_bytes_check.h"
#include "core/secret.h"
#include "core/sha256.h"

namespace sc {

// Threads besides the caller's that a seal or open of two or more chunks may
// use. 0 keeps everything on the calling thread with one chunk in memory.
// Otherwise one helper feeds the digest in chunk order and max(1, helpers - 1)
// seal or open chunks, in any order; the output still receives them in order
// and the bytes are those of the single-threaded run.
struct ObjectThreads {
  unsigned helpers = 3;
  // Chunk buffers to reuse across calls (one call at a time), or none: the
  // call allocates its own.
  ChunkBuffers* buffers = nullptr;
};

// Writes one container to `output`: parameters checked (Limit), content key,
// nonce prefix and wrap nonce read from `random` in this order (Randomness),
// header, header tag, the chunks, and the Ed25519 signature made with the
// writing computer's signing seed. The source must yield exactly
// `plaintext_size` bytes (ShortInput, LongInput; Read when it fails); an
// output failure is Write. On any failure what was written is incomplete and
// the caller discards it. The content key and object key are wiped.
[[nodiscard]] ObjectStatus seal_object(ObjectOutput& output, const ObjectKeyContext& context,
                                       const SecretKey32& account_key, const SecretKey32& signing_seed,
                                       ObjectSource& plaintext, std::uint64_t plaintext_size, RandomSource& random,
                                       ObjectThreads threads = {});

// Opens one container from `input` (seekable, of its stated length) into
// `output`, checking in this order: the header decodes (Malformed), its
// plaintext size is at most `max_plaintext` (Limit) and its reserved length
// is 0 (Malformed); its key number, context id and object id are the
// expected ones (Crypto); the input's length is the header's stored size
// (Malformed); the signature over the digest of everything before it is
// valid for one of `accepted_signers` (Crypto). The digest is computed once
// and each accepted key is tried on it. Only then is the content key
// unwrapped and the container read a second time: header tag, every chunk's
// tag, and finally the second digest against the first (all Crypto).
//
// The plaintext reaches `output` chunk by chunk during the second pass, so it
// is only authentic once this returns success: on any failure the caller
// must discard everything `output` received (write to a private buffer or a
// temporary file that is put in place only after success). Nothing is handed
// to `output` before the signature has been verified.
//
// On success: the position in `accepted_signers` of the key that verified.
[[nodiscard]] ObjectResult<std::size_t> open_object(ObjectInput& input, const ObjectKeyContext& expected,
                                                    const SecretKey32& account_key, std::uint64_t max_plaintext,
                                                    std::span<const PublicKey32> accepted_signers,
                                                    ObjectOutput& output, ObjectThreads threads = {});

// The one-signer form.
[[nodiscard]] ObjectStatus open_object(ObjectInput& input, const ObjectKeyContext& expected,
                                       const SecretKey32& account_key, std::uint64_t max_plaintext,
                                       const PublicKey32& signer, ObjectOutput& output, ObjectThreads threads = {});

// A container sealed without keeping its bytes, to learn its signature
// before it is written anywhere: sealed again (reseal_object) from the same
// plaintext with the randomness recorded here, it is the very same bytes.
struct PresealedObject {
  SecretBytes randomness;  // what the seal drew from its random source, in order
  Signature64 signature{};
  SameBytesTag stored_check{};  // of every stored byte before the signature
};

// seal_object, with the stored bytes going only into a same-bytes check
// under `check_key`; the same failures.
[[nodiscard]] ObjectResult<PresealedObject> preseal_object(const ObjectKeyContext& context,
                                                           const SecretKey32& account_key,
                                                           const SecretKey32& signing_seed, ObjectSource& plaintext,
                                                           std::uint64_t plaintext_size, RandomSource& random,
                                                           const SameBytesKey& check_key, ObjectThreads threads = {});

// Writes a presealed container to `output`: its header and chunks sealed
// again from `plaintext` with the recorded randomness, hashed on the way
// only by the same-bytes check, then the known signature, which is written
// only when every byte before it is the one presealed: Changed otherwise
// (the plaintext is not the one presealed), with the signature held back.
// The other failures are seal_object's.
[[nodiscard]] ObjectStatus reseal_object(ObjectOutput& output, const ObjectKeyContext& context,
                                         const SecretKey32& account_key, ObjectSource& plaintext,
                                         std::uint64_t plaintext_size, const PresealedObject& presealed,
                                         const SameBytesKey& check_key, ObjectThreads threads = {});

// The digest that a container's signature covers is the SHA-256 of the
// signature label followed by every stored byte before the signature. A
// caller that writes a container into a private file may take that digest as
// the bytes go by: start with start_object_digest, then feed the stored bytes
// in order, all but the last 64; and, into a same-bytes check, the same
// stored bytes (without the label).
void start_object_digest(Sha256& digest);

// What such a caller took of the stored bytes.
struct StoredDigests {
  Digest32 sha256{};
  SameBytesTag check{};
};

// open_object for one signer, with its first pass (the digest for the
// signature) replaced by `stored.sha256`, taken as above over exactly the
// bytes that `input` holds. Every check before decryption is the one of
// open_object: the signature is verified against that digest before
// anything is decrypted. The second pass shows that it read the very bytes
// that were digested: its same-bytes check under `check_key` must give
// `stored.check` (Crypto otherwise, like a changed container), so it need
// not take a second SHA-256.
[[nodiscard]] ObjectStatus open_object_with_stored_digest(ObjectInput& input, const ObjectKeyContext& expected,
                                                          const SecretKey32& account_key,
                                                          std::uint64_t max_plaintext, const PublicKey32& signer,
                                                          const StoredDigests& stored, const SameBytesKey& check_key,
                                                          ObjectOutput& output, ObjectThreads threads = {});

// Memory forms. The opened plaintext exists only when every check passed;
// on failure the partial plaintext is wiped inside the call.
[[nodiscard]] ObjectResult<Bytes> seal_object_to_memory(const ObjectKeyContext& context,
                                                        const SecretKey32& account_key,
                                                        const SecretKey32& signing_seed, ByteView plaintext,
                                                        RandomSource& random, ObjectThreads threads = {});
[[nodiscard]] ObjectResult<SecretBytes> open_object_in_memory(ByteView stored, const ObjectKeyContext& expected,
                                                              const SecretKey32& account_key,
                                                              std::uint64_t max_plaintext,
                                                              std::span<const PublicKey32> accepted_signers,
                                                              ObjectThreads threads = {});

}  // namespace sc
