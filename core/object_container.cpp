/*
 * Seals a plaintext into a signed container and opens it again. Sealing draws a fresh content key,
 * wraps it under a key derived from the account key, and sends header, header tag and sealed
 * chunks to both the output and a digest, whose signature comes last. Opening checks the header
 * and the signature over a first pass, then unwraps the key and decrypts in a second pass that
 * must see the same bytes. Presealing does the whole seal without keeping its bytes, so that
 * resealing can repeat it and attach the signature already made. Chunk work goes through
 * run_chunk_pipeline.
 */
#include "core/object_container.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "core/aead.h"
#include "core/object_chunk_pipeline.h"
#include "core/sha256.h"

namespace sc {
namespace {

// First-pass reads: at most this many bytes per call to the input.
constexpr std::size_t kFirstPassReadBytes = 65'536;
// First-pass blocks handed to the hashing helper.
constexpr std::size_t kFirstPassBlockBytes = 16 * kFirstPassReadBytes;
// The stored layout is header, header tag, sealed chunks, signature; the signature covers
// everything before it.
constexpr std::uint64_t kHeaderTagOffset = kObjectHeaderBytes;
constexpr std::uint64_t kFirstChunkOffset = kObjectHeaderBytes + kObjectHeaderTagBytes;

ObjectStatus fail(ObjectError error) { return std::unexpected(error); }

// Seals an empty plaintext with the header as associated data, so the output is just a tag that
// ties the header to the content key. Its nonce shares the prefix with the chunk nonces, so
// kObjectHeaderTagIndex must never be a chunk's index. Opening computes the tag again and
// compares.
std::array<std::uint8_t, kObjectHeaderTagBytes> header_tag(const SecretKey32& content_key,
                                                           const ObjectHeader& header,
                                                           const ObjectHeaderBytes& header_bytes) {
  std::array<std::uint8_t, kObjectHeaderTagBytes> tag{};
  aead_seal_into(content_key, chunk_nonce(header.nonce_prefix, kObjectHeaderTagIndex), header_bytes, {}, tag);
  return tag;
}

// The label goes in before any container byte and is not stored. Sealing and both hashing passes
// must begin the same way, or the digests will not match.
void start_digest(Sha256& digest, const ObjectHeaderBytes& header_bytes) {
  digest.update(object_signature_label());
  digest.update(header_bytes);
}

// Fills `out` from the source; ShortInput when it ends first.
ObjectStatus read_exactly(ObjectSource& source, std::span<std::uint8_t> out) {
  // A source may return less than was asked for, so the loop goes on from `done` until the span is
  // full. An empty span succeeds without touching the source.
  std::size_t done = 0;
  while (done < out.size()) {
    const auto got = source.read(out.subspan(done));
    if (!got) return fail(ObjectError::Read);
    if (*got == 0) return fail(ObjectError::ShortInput);
    if (*got > out.size() - done) std::abort();  // a source that overran its buffer
    done += *got;
  }
  return {};
}

// The declared size has been read; the source must be at its end.
ObjectStatus expect_end(ObjectSource& source) {
  // Asks for one byte more than declared: a count of zero means the end, and any byte means the
  // source is longer than the caller said.
  std::uint8_t probe = 0;
  const auto got = source.read({&probe, 1});
  if (!got) return fail(ObjectError::Read);
  if (*got != 0) return fail(ObjectError::LongInput);
  return {};
}

ObjectStatus write_all(ObjectOutput& output, ByteView bytes) {
  if (!output.write(bytes)) return fail(ObjectError::Write);
  return {};
}

}  // namespace

namespace {

// Everything a seal draws from its random source, remembered so that the
// same seal can be made again.
class RecordingRandom final : public RandomSource {
 public:
  // Keeps references only, so the source and the record must outlive it. The record ends up
  // holding the content key, which is why it is a SecretBytes.
  RecordingRandom(RandomSource& source, SecretBytes& record) : source_(source), record_(record) {}
  std::expected<void, RandomError> fill(std::span<std::uint8_t> out) override {
    auto filled = source_.fill(out);
    // Only a successful fill is kept, so a replay returns exactly the bytes the seal used.
    if (filled) record_.append(out);
    return filled;
  }

 private:
  RandomSource& source_;
  SecretBytes& record_;
};

// Hands out what a RecordingRandom remembered, in order, and fails after.
class ReplayedRandom final : public RandomSource {
 public:
  explicit ReplayedRandom(const SecretBytes& record) : record_(record) {}
  std::expected<void, RandomError> fill(std::span<std::uint8_t> out) override {
    // used_ never passes the record's size, so the subtraction cannot wrap, whereas adding the two
    // sizes could. A request that does not fit takes nothing from the record.
    if (out.size() > record_.size() - used_) return std::unexpected(RandomError::Unavailable);
    std::copy_n(record_.data() + used_, out.size(), out.begin());
    used_ += out.size();
    return {};
  }

 private:
  const SecretBytes& record_;
  std::size_t used_ = 0;
};

// Every stored byte before the signature goes nowhere but into a same-bytes
// check (a container sealed only to learn its signature).
class CheckedDiscard final : public ObjectOutput {
 public:
  // Always reports success, so a seal into it never fails with a Write error.
  explicit CheckedDiscard(SameBytesCheck& check) : check_(check) {}
  bool write(ByteView bytes) override {
    check_.update(bytes);
    return true;
  }

 private:
  SameBytesCheck& check_;
};

// Steps 1 to 6 of a seal: the container's stored bytes up to its signature,
// written to `output` and fed, in order, into `digest`.
ObjectStatus seal_stored_bytes(ObjectOutput& output, const ObjectKeyContext& context,
                               const SecretKey32& account_key, ObjectSource& plaintext,
                               std::uint64_t plaintext_size, RandomSource& random, const ChunkDigest& digest,
                               ObjectThreads threads) {
  // 1. Every object is written with 1 MiB chunks and no reserved bytes.
  if (!check_object_params(plaintext_size, kObjectChunkBytes, 0)) return fail(ObjectError::Limit);

  // 2. Content key, nonce prefix, wrap nonce, in this order.
  SecretKey32 content_key;
  ObjectHeader header;
  header.context_id = context.context_id;
  header.object_id = context.object_id;
  header.key_number = context.key_number;
  header.chunk_size = kObjectChunkBytes;
  header.plaintext_size = plaintext_size;
  header.reserved_length = 0;
  // Evaluation stops at the first fill that fails. The record carries no marks between the values,
  // so recording and replay must ask for the same sizes in the same order; both do, as both run
  // this function.
  if (!random.fill(content_key.mutable_view()) || !random.fill(header.nonce_prefix) ||
      !random.fill(header.wrap_nonce)) {
    return fail(ObjectError::Randomness);
  }

  // 3. Wrap the content key under the object key.
  {
    // The inner scope ends the object key's life as soon as the wrap is done.
    const SecretKey32 object_key = derive_object_key(account_key, context);
    const auto info = object_key_info(context);
    aead_seal_into(object_key, header.wrap_nonce, info, content_key.view(), header.wrapped_key);
  }

  // 4. The header must decode again as written.
  const ObjectHeaderBytes header_bytes = encode_object_header(header);
  // Checked before anything is written, so a header that could not be opened later leaves the
  // output untouched.
  if (!parse_object_header(header_bytes)) return fail(ObjectError::Malformed);

  // 5. Header and header tag, into the digest and the output.
  digest(header_bytes);
  if (auto written = write_all(output, header_bytes); !written) return written;
  const auto tag = header_tag(content_key, header, header_bytes);
  digest(tag);
  if (auto written = write_all(output, tag); !written) return written;

  // 6. The chunks, in order.
  const std::uint64_t chunk_count = object_chunk_count(header);
  // With no chunks the read stage below never runs, and that stage is where the end of the source
  // is otherwise checked.
  if (chunk_count == 0) {
    if (auto end = expect_end(plaintext); !end) return end;
  }
  ChunkStages stages;
  stages.read = [&](std::uint64_t index, ChunkSlot& slot) -> ObjectStatus {
    slot.in_length = object_chunk_plaintext_length(header, index);
    // A source that can lend hands out a view of its own bytes and saves the copy into slot.in;
    // read_bytes() then returns that view.
    slot.lent = plaintext.lend(slot.in_length);
    if (slot.lent) {
      if (slot.lent->size() != slot.in_length) return fail(ObjectError::ShortInput);
    } else if (auto read = read_exactly(plaintext, slot.in.mutable_view().first(slot.in_length)); !read) {
      return read;
    }
    // Checked while reading the last chunk, so a source that is too long fails before that chunk
    // is written, though earlier ones may already be out.
    if (index + 1 == chunk_count) return expect_end(plaintext);
    return {};
  };
  stages.transform = [&](std::uint64_t index, ChunkSlot& slot) -> ObjectStatus {
    const auto length = static_cast<std::uint32_t>(slot.in_length);
    // Header, index and length all go into the tag, and the index into the nonce as well, so a
    // chunk opens only in its own place, in its own container, at its own length.
    const auto associated = chunk_associated_data(header_bytes, index, length);
    // The sealed chunk is the plaintext plus its tag, which is why the out buffers are made that
    // much larger than the plaintext capacity.
    slot.out_length = slot.in_length + kObjectChunkTagBytes;
    aead_seal_into(content_key, chunk_nonce(header.nonce_prefix, index), associated, slot.read_bytes(),
                   slot.out.mutable_view().first(slot.out_length));
    return {};
  };
  // The signature covers stored bytes, so hashing has to wait for each chunk to be sealed.
  stages.hash_made_bytes = true;
  stages.write = [&](std::uint64_t, ChunkSlot& slot) { return write_all(output, slot.made_bytes()); };
  // Small objects (catalogue, journal) get buffers of their own size.
  const std::size_t plaintext_capacity = object_chunk_plaintext_length(header, 0);
  // A zero-length request asks whether the source lends at all. If it does, the slots get no read
  // buffer, so such a source must go on lending for each chunk.
  const bool lends = plaintext.lend(0).has_value();
  return run_chunk_pipeline(chunk_count, lends ? 0 : plaintext_capacity, plaintext_capacity + kObjectChunkTagBytes,
                            digest, stages, threads.helpers, threads.buffers);
}

// Step 7 of a seal: the signature over the stored bytes' digest.
Signature64 sign_digest(const SecretKey32& signing_seed, const Digest32& digest) {
  SecretArray<crypto_sign_SECRETKEYBYTES> signing_key;
  PublicKey32 signer{};
  crypto_sign_seed_keypair(signer.data(), signing_key.data(), signing_seed.data());
  Signature64 signature{};
  crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), signing_key.data());
  return signature;
}

}  // namespace

// On failure the output may already hold the header and some chunks but no signature, so the
// caller has to treat it as unfinished.
ObjectStatus seal_object(ObjectOutput& output, const ObjectKeyContext& context, const SecretKey32& account_key,
                         const SecretKey32& signing_seed, ObjectSource& plaintext, std::uint64_t plaintext_size,
                         RandomSource& random, ObjectThreads threads) {
  Sha256 digest;
  digest.update(object_signature_label());
  if (auto sealed = seal_stored_bytes(output, context, account_key, plaintext, plaintext_size, random,
                                      [&digest](ByteView bytes) { digest.update(bytes); }, threads);
      !sealed) {
    return sealed;
  }
  // The pipeline has joined its helpers by now, so the digest has received every stored byte
  // before finish() is called.
  return write_all(output, sign_digest(signing_seed, digest.finish()));
}

// A full seal whose bytes are dropped. What remains is the randomness needed to repeat it, the
// signature, and a keyed check of the stored bytes without the signature. The plaintext is read to
// its end, so reseal_object needs a source that starts over.
ObjectResult<PresealedObject> preseal_object(const ObjectKeyContext& context, const SecretKey32& account_key,
                                             const SecretKey32& signing_seed, ObjectSource& plaintext,
                                             std::uint64_t plaintext_size, RandomSource& random,
                                             const SameBytesKey& check_key, ObjectThreads threads) {
  PresealedObject presealed;
  RecordingRandom recording(random, presealed.randomness);
  SameBytesCheck check(check_key);
  CheckedDiscard output(check);
  Sha256 digest;
  digest.update(object_signature_label());
  if (auto sealed = seal_stored_bytes(output, context, account_key, plaintext, plaintext_size, recording,
                                      [&digest](ByteView bytes) { digest.update(bytes); }, threads);
      !sealed) {
    return std::unexpected(sealed.error());
  }
  presealed.signature = sign_digest(signing_seed, digest.finish());
  presealed.stored_check = check.finish();
  return presealed;
}

// Needs no signing seed, since the signature is already in `presealed`. It must be given the same
// context, account key, plaintext and check key as the preseal; a difference that alters the
// stored bytes ends in Changed, with those bytes already written but unsigned.
ObjectStatus reseal_object(ObjectOutput& output, const ObjectKeyContext& context, const SecretKey32& account_key,
                           ObjectSource& plaintext, std::uint64_t plaintext_size, const PresealedObject& presealed,
                           const SameBytesKey& check_key, ObjectThreads threads) {
  ReplayedRandom replayed(presealed.randomness);
  // Fed here through the digest callback, but through the output in preseal_object. The two agree
  // because seal_stored_bytes sends the same bytes in the same order to both.
  SameBytesCheck check(check_key);
  if (auto sealed = seal_stored_bytes(output, context, account_key, plaintext, plaintext_size, replayed,
                                      [&check](ByteView bytes) { check.update(bytes); }, threads);
      !sealed) {
    return sealed;
  }
  // The signature belongs to the presealed bytes: it goes out only after
  // exactly those bytes.
  if (!same_bytes(check.finish(), presealed.stored_check)) return fail(ObjectError::Changed);
  return write_all(output, presealed.signature);
}

namespace {

// What stands in for the first pass: the digests a caller took as the
// container's bytes were stored.
struct StoredPass {
  // Both are references, so a StoredPass must not outlive the call that builds it.
  const StoredDigests& digests;
  const SameBytesKey& check_key;
};

// open_object, with the first pass replaced by `stored` when given.
ObjectResult<std::size_t> open_verified(ObjectInput& input, const ObjectKeyContext& expected,
                                        const SecretKey32& account_key, std::uint64_t max_plaintext,
                                        std::span<const PublicKey32> accepted_signers, ObjectOutput& output,
                                        ObjectThreads threads, const StoredPass* stored) {
  // 1. The header.
  const std::uint64_t stored_length = input.size();
  // Anything shorter cannot hold a header; the exact size can be checked only once the header is
  // decoded.
  if (stored_length < kObjectHeaderBytes) return std::unexpected(ObjectError::Malformed);
  ObjectHeaderBytes header_bytes{};
  if (!input.read_at(0, header_bytes)) return std::unexpected(ObjectError::Read);
  auto parsed = parse_object_header(header_bytes);
  if (!parsed) return std::unexpected(parsed.error());
  const ObjectHeader& header = *parsed;
  // The caller's limit is applied to the declared size before any pass over the content, so an
  // oversized object costs one header read.
  if (header.plaintext_size > max_plaintext) return std::unexpected(ObjectError::Limit);
  if (header.reserved_length != 0) return std::unexpected(ObjectError::Malformed);

  // 2. The names the caller expects.
  if (header.key_number != expected.key_number || header.context_id != expected.context_id ||
      header.object_id != expected.object_id) {
    return std::unexpected(ObjectError::Crypto);
  }

  // 3. The exact stored size.
  if (stored_length != object_stored_size(header)) return std::unexpected(ObjectError::Malformed);

  // 4. First pass: the digest of everything before the signature. The header
  // is hashed from the bytes decoded above, so the checks made on it and the
  // signature cover the same header. A digest the caller took while the
  // container was written stands in for this pass; the second pass below
  // must then show, by the caller's same-bytes check, that it reads the
  // bytes that were digested.
  const std::uint64_t signed_end = stored_length - kObjectSignatureBytes;
  // Tells whether the input lends its bytes. As in sealing, the read buffers are then given no
  // room, so the input must lend for each later range too.
  const bool lends = input.lend_at(0, 0).has_value();
  Sha256 digest;
  if (stored == nullptr) {
    start_digest(digest, header_bytes);
    // The header has been hashed already, so the blocks start at the header tag and stop where the
    // signature begins.
    const std::uint64_t region = signed_end - kObjectHeaderBytes;
    // Rounds up. A region of 2,500,000 bytes in blocks of 1,048,576 gives 3 blocks, the last
    // holding 402,848 bytes.
    const std::uint64_t blocks = (region + kFirstPassBlockBytes - 1) / kFirstPassBlockBytes;
    // Neither transform nor write is set, so this run only reads and hashes, and needs no out
    // buffers.
    ChunkStages stages;
    stages.read = [&](std::uint64_t index, ChunkSlot& slot) -> ObjectStatus {
      const std::uint64_t start = kObjectHeaderBytes + index * kFirstPassBlockBytes;
      slot.in_length = static_cast<std::size_t>(std::min<std::uint64_t>(kFirstPassBlockBytes, signed_end - start));
      slot.lent = input.lend_at(start, slot.in_length);
      if (slot.lent) return {};
      // Splits a block into bounded reads: 402,848 bytes take six of 65,536 and a last one of
      // 9,632.
      for (std::size_t done = 0; done < slot.in_length; done += kFirstPassReadBytes) {
        const std::size_t take = std::min(kFirstPassReadBytes, slot.in_length - done);
        if (!input.read_at(start + done, slot.in.mutable_view().subspan(done, take))) {
          return fail(ObjectError::Read);
        }
      }
      return {};
    };
    const auto block_capacity = static_cast<std::size_t>(std::min<std::uint64_t>(kFirstPassBlockBytes, region));
    // Reading and hashing overlap on two threads unless the input lends its
    // bytes, which leaves nothing to overlap.
    const unsigned helpers = lends ? 0 : std::min(threads.helpers, 1u);
    // With one helper and no transform, the pipeline starts just the hashing thread and uses the
    // four spare slots.
    if (auto pass =
            run_chunk_pipeline(blocks, lends ? 0 : block_capacity, 0, digest, stages, helpers, threads.buffers);
        !pass) {
      return std::unexpected(pass.error());
    }
  }
  // The second pass feeds this same digest object again, so it relies on finish() leaving it ready
  // for a new hash.
  const Digest32 first_digest = stored != nullptr ? stored->digests.sha256 : digest.finish();
  Signature64 signature{};
  if (!input.read_at(signed_end, signature)) return std::unexpected(ObjectError::Read);
  // The list's size stands for "no match", so an empty list of signers ends in Crypto.
  std::size_t signer_index = accepted_signers.size();
  for (std::size_t i = 0; i < accepted_signers.size(); ++i) {
    // libsodium returns 0 for a valid signature. The loop stops at the first match, so a key
    // listed twice reports its lower index.
    if (crypto_sign_verify_detached(signature.data(), first_digest.data(), first_digest.size(),
                                    accepted_signers[i].data()) == 0) {
      signer_index = i;
      break;
    }
  }
  if (signer_index == accepted_signers.size()) return std::unexpected(ObjectError::Crypto);

  // 5. Unwrap the content key.
  SecretKey32 content_key;
  {
    // Derived from the names the caller expects, which step 2 has shown to equal those in the
    // header.
    const SecretKey32 object_key = derive_object_key(account_key, expected);
    const auto info = object_key_info(expected);
    // Fails when the account key is the wrong one or the wrapped key was altered; both give the
    // same Crypto error.
    if (!aead_open_into(object_key, header.wrap_nonce, info, header.wrapped_key, content_key.mutable_view())) {
      return std::unexpected(ObjectError::Crypto);
    }
  }

  // 6. Second pass: header tag, then every chunk, hashed again as it is read
  // (or, after a stored digest, fed into the same-bytes check).
  std::optional<SameBytesCheck> same_bytes_check;
  if (stored != nullptr) same_bytes_check.emplace(stored->check_key);
  // Exactly one of the two is fed: the same-bytes check after a stored digest, else the SHA-256.
  // The pipeline may call this on its hashing helper, so this thread leaves both alone until the
  // run returns.
  const ChunkDigest second_digest_feed = [&](ByteView bytes) {
    if (same_bytes_check) {
      same_bytes_check->update(bytes);
    } else {
      digest.update(bytes);
    }
  };
  // Only the SHA-256 starts with the label. The same-bytes check covers stored bytes alone, so the
  // caller's own check must be taken without the label too.
  if (stored == nullptr) digest.update(object_signature_label());
  // Feeds the header bytes decoded at the start instead of reading them again, so both passes
  // cover the header that was checked.
  second_digest_feed(header_bytes);
  std::array<std::uint8_t, kObjectHeaderTagBytes> stored_tag{};
  if (!input.read_at(kHeaderTagOffset, stored_tag)) return std::unexpected(ObjectError::Read);
  second_digest_feed(stored_tag);
  const auto expected_tag = header_tag(content_key, header, header_bytes);
  // Compares in constant time. A mismatch ends the call before any chunk is read in this pass.
  if (crypto_verify_16(stored_tag.data(), expected_tag.data()) != 0) return std::unexpected(ObjectError::Crypto);

  const std::uint64_t chunk_count = object_chunk_count(header);
  // Widened to 64 bits before adding, so the offsets computed from it do not wrap at 32 bits.
  const std::uint64_t sealed_chunk_bytes = std::uint64_t{header.chunk_size} + kObjectChunkTagBytes;
  ChunkStages stages;
  stages.read = [&](std::uint64_t index, ChunkSlot& slot) -> ObjectStatus {
    slot.in_length = object_chunk_plaintext_length(header, index) + kObjectChunkTagBytes;
    // Chunks lie back to back, and each one before the last has the full sealed size, so chunk 2
    // starts two sealed sizes after kFirstChunkOffset.
    const std::uint64_t offset = kFirstChunkOffset + index * sealed_chunk_bytes;
    slot.lent = input.lend_at(offset, slot.in_length);
    if (slot.lent) return {};
    if (!input.read_at(offset, slot.in.mutable_view().first(slot.in_length))) return fail(ObjectError::Read);
    return {};
  };
  stages.transform = [&](std::uint64_t index, ChunkSlot& slot) -> ObjectStatus {
    // Cannot wrap, as the read stage added the tag length to get in_length.
    slot.out_length = slot.in_length - kObjectChunkTagBytes;
    const auto associated =
        chunk_associated_data(header_bytes, index, static_cast<std::uint32_t>(slot.out_length));
    // A chunk reaches the write stage only if its tag verifies, so altered chunk bytes never turn
    // into output.
    if (!aead_open_into(content_key, chunk_nonce(header.nonce_prefix, index), associated, slot.read_bytes(),
                        slot.out.mutable_view().first(slot.out_length))) {
      return fail(ObjectError::Crypto);
    }
    return {};
  };
  // The digest covers the sealed bytes as read, so hashing can run alongside the decryption.
  stages.hash_made_bytes = false;
  // Plaintext goes out before step 7 has compared the passes, so the caller must not rely on the
  // output until the whole call succeeds.
  stages.write = [&](std::uint64_t, ChunkSlot& slot) { return write_all(output, slot.made_bytes()); };
  const std::size_t plaintext_capacity = object_chunk_plaintext_length(header, 0);
  if (auto chunks = run_chunk_pipeline(chunk_count, lends ? 0 : plaintext_capacity + kObjectChunkTagBytes,
                                       plaintext_capacity, second_digest_feed, stages, threads.helpers,
                                       threads.buffers);
      !chunks) {
    return std::unexpected(chunks.error());
  }

  // 7. The container read the second time is the one that was signed.
  if (same_bytes_check) {
    // Stands in for the digest comparison below: it ties the bytes just decrypted to those behind
    // the stored digest, whose signature was verified above.
    if (!same_bytes(same_bytes_check->finish(), stored->digests.check)) return std::unexpected(ObjectError::Crypto);
    return signer_index;
  }
  const Digest32 second_digest = digest.finish();
  // Equal digests show that the input did not change between the pass that was verified and the
  // pass that was decrypted.
  if (sodium_memcmp(first_digest.data(), second_digest.data(), first_digest.size()) != 0) {
    return std::unexpected(ObjectError::Crypto);
  }
  return signer_index;
}

}  // namespace

// On success returns the position in `accepted_signers` of the key that matched.
ObjectResult<std::size_t> open_object(ObjectInput& input, const ObjectKeyContext& expected,
                                      const SecretKey32& account_key, std::uint64_t max_plaintext,
                                      std::span<const PublicKey32> accepted_signers, ObjectOutput& output,
                                      ObjectThreads threads) {
  return open_verified(input, expected, account_key, max_plaintext, accepted_signers, output, threads, nullptr);
}

// For a caller that hashes a container while storing it: start here, then feed the stored bytes in
// order up to, but not including, the signature.
void start_object_digest(Sha256& digest) { digest.update(object_signature_label()); }

// Reads the chunks once instead of twice. The signature is still verified, but against
// stored.sha256, and the check taken with `check_key` has to match what is read now.
ObjectStatus open_object_with_stored_digest(ObjectInput& input, const ObjectKeyContext& expected,
                                            const SecretKey32& account_key, std::uint64_t max_plaintext,
                                            const PublicKey32& signer, const StoredDigests& stored,
                                            const SameBytesKey& check_key, ObjectOutput& output,
                                            ObjectThreads threads) {
  const StoredPass pass{stored, check_key};
  // Views the single signer as a list of one; the only index that can come back is 0, so it is
  // dropped.
  auto opened = open_verified(input, expected, account_key, max_plaintext, std::span<const PublicKey32>(&signer, 1),
                              output, threads, &pass);
  if (!opened) return std::unexpected(opened.error());
  return {};
}

// The form for one accepted signer; it runs both passes like the list form.
ObjectStatus open_object(ObjectInput& input, const ObjectKeyContext& expected, const SecretKey32& account_key,
                         std::uint64_t max_plaintext, const PublicKey32& signer, ObjectOutput& output,
                         ObjectThreads threads) {
  auto opened = open_object(input, expected, account_key, max_plaintext, std::span<const PublicKey32>(&signer, 1),
                            output, threads);
  if (!opened) return std::unexpected(opened.error());
  return {};
}

ObjectResult<Bytes> seal_object_to_memory(const ObjectKeyContext& context, const SecretKey32& account_key,
                                          const SecretKey32& signing_seed, ByteView plaintext, RandomSource& random,
                                          ObjectThreads threads) {
  Bytes stored;
  // An oversized plaintext skips the reservation and is then refused by seal_object with Limit, so
  // no huge allocation is tried first.
  if (plaintext.size() <= kObjectMaxPlaintextBytes) {
    // A header made only to compute the stored size, with just the chunk size and plaintext size
    // set; it is never written.
    ObjectHeader sizes;
    sizes.chunk_size = kObjectChunkBytes;
    sizes.plaintext_size = plaintext.size();
    stored.reserve(object_stored_size(sizes));
  }
  MemoryObjectSource source(plaintext);
  BytesObjectOutput output(stored);
  // A failed seal returns only the error, so the partly filled `stored` never reaches the caller.
  if (auto sealed = seal_object(output, context, account_key, signing_seed, source, plaintext.size(), random,
                                threads);
      !sealed) {
    return std::unexpected(sealed.error());
  }
  return stored;
}

ObjectResult<SecretBytes> open_object_in_memory(ByteView stored, const ObjectKeyContext& expected,
                                                const SecretKey32& account_key, std::uint64_t max_plaintext,
                                                std::span<const PublicKey32> accepted_signers,
                                                ObjectThreads threads) {
  SecretBytes plaintext;
  // The stored size is a little more than the plaintext needs, and the caller's limit caps it.
  // Input no longer than the fixed parts holds no plaintext, so nothing is reserved for it.
  if (stored.size() > kObjectFixedBytes) plaintext.reserve(std::min<std::uint64_t>(stored.size(), max_plaintext));
  MemoryObjectInput input(stored);
  SecretObjectOutput output(plaintext);
  auto opened = open_object(input, expected, account_key, max_plaintext, accepted_signers, output, threads);
  if (!opened) return std::unexpected(opened.error());  // `plaintext` is wiped as it goes
  return plaintext;
}

}  // namespace sc
