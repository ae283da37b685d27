#include "desktop-core/transfer/part_sealer.h"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <optional>

#include "core/object_container.h"
#include "core/object_fd_stream.h"
#include "core/object_header.h"
#include "desktop-core/transfer/plaintext_blocks.h"
#include "desktop-core/transfer/part_plan.h"

namespace sc {
namespace {

constexpr std::size_t kReadBytes = kObjectChunkBytes;
// Blocks of plaintext in the ring shared by the container and the digest:
// more than the container keeps in flight (one per sealing helper and four
// spare), so that it never waits for a block it still holds itself, and two
// more so a digest running behind does not stop the reading at once.
constexpr std::size_t kPlaintextBlocks = kSealHelpers + 5;

// The plaintext of one part, read from the source at its offset into the
// upload's ring of blocks and lent from there to the container, while the
// same blocks are handed to the part's own digest.
// The container is done with a lent chunk once it wrote that chunk's sealed
// bytes (it writes each chunk once, in order, after reading it), so every
// write to the part's output gives back the oldest block it holds. A read
// that fails or is cancelled is remembered and shows as a short source.
class PartPlaintext final : public ObjectSource {
 public:
  PartPlaintext(const UploadSource& source, std::uint64_t offset, std::uint64_t length, PlaintextBlocks& blocks,
                BlockDigest* part_digest, const std::atomic<bool>& cancel)
      : source_(source),
        offset_(offset),
        remaining_(length),
        blocks_(blocks),
        part_digest_(part_digest),
        cancel_(cancel) {}
  ~PartPlaintext() override {
    for (std::size_t index : held_) blocks_.give_back(index);
  }
  PartPlaintext(const PartPlaintext&) = delete;
  PartPlaintext& operator=(const PartPlaintext&) = delete;

  // Only the probe at the end is read; every byte goes through lend().
  std::optional<std::size_t> read(std::span<std::uint8_t>) override {
    if (remaining_ == 0) return 0;
    failed_ = true;
    return std::nullopt;
  }

  std::optional<ByteView> lend(std::size_t size) override {
    if (size == 0 || remaining_ == 0) return ByteView{};
    if (cancel_.load(std::memory_order_relaxed)) return fail();
    // The next block may still be one the container holds: only its own
    // writes give it back, so waiting for it would never end.
    if (std::find(held_.begin(), held_.end(), blocks_.next_index()) != held_.end()) return fail();
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>({size, remaining_, static_cast<std::uint64_t>(blocks_.block_bytes())}));
    const std::size_t index = blocks_.take();
    std::span<std::uint8_t> block = blocks_.bytes(index).first(want);
    std::size_t got = 0;
    while (got < want) {
      auto read = source_.read_at(offset_ + got, block.subspan(got));
      if (!read) {
        blocks_.hold(index, 0);
        return fail();
      }
      if (*read == 0) break;  // the file ended early: a short chunk
      got += *read;
    }
    blocks_.hold(index, 1 + (part_digest_ != nullptr ? 1 : 0));
    held_.push_back(index);
    if (part_digest_ != nullptr) part_digest_->add(index, got);
    offset_ += got;
    remaining_ -= got;
    return ByteView(block.data(), got);
  }

  // The container wrote something: past the header, a sealed chunk.
  void written() {
    if (held_.empty()) return;
    blocks_.give_back(held_.front());
    held_.pop_front();
  }

  [[nodiscard]] bool failed() const { return failed_; }

 private:
  std::optional<ByteView> fail() {
    failed_ = true;
    return ByteView{};
  }

  const UploadSource& source_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
  PlaintextBlocks& blocks_;
  BlockDigest* part_digest_;
  const std::atomic<bool>& cancel_;
  std::deque<std::size_t> held_;
  bool failed_ = false;
};

// The sealed container's way into its part's temporary file, through the
// file-system layer; every byte written is released to the sending side.
// It remembers the errno of the first failed write.
class TempFileOutput final : public ObjectOutput {
 public:
  TempFileOutput(FileSystem& fs, GrowingPartFile& part, PartPlaintext& plaintext)
      : fs_(fs), part_(part), plaintext_(plaintext) {}
  bool write(ByteView bytes) override {
    auto written = write_all(fs_, part_.fd(), bytes);
    plaintext_.written();
    if (!written) {
      failed_errno_ = written.error();
      return false;
    }
    part_.wrote(bytes.size());
    return true;
  }
  [[nodiscard]] int failed_errno() const { return failed_errno_; }

 private:
  FileSystem& fs_;
  GrowingPartFile& part_;
  PartPlaintext& plaintext_;
  int failed_errno_ = 0;
};

// The stored size of a part's container.
std::uint64_t sealed_size(std::uint64_t plaintext_size) {
  ObjectHeader sizes;
  sizes.chunk_size = kObjectChunkBytes;
  sizes.plaintext_size = plaintext_size;
  return object_stored_size(sizes);
}

// What a failed seal of a part means for the upload.
ErrorCode seal_failure(const SealingJob& job, ObjectError error, const PartPlaintext& plaintext,
                       const TempFileOutput& output) {
  if (plaintext.failed()) return ErrorCode::Io;
  // A user's file that ends early, or whose part is not what was presealed
  // from the checked bytes, has changed since it was hashed.
  if ((error == ObjectError::ShortInput && job.source.is_file()) || error == ObjectError::Changed) {
    return ErrorCode::Busy;
  }
  // A full disk is no fault of the connection or of the file.
  if (error == ObjectError::Write && output.failed_errno() != 0) {
    return local_write_error(output.failed_errno());
  }
  return ErrorCode::Io;
}

// Seals a presealed part of a checked file into its file again: the very
// container presealed from the checked bytes, or a failure before its
// signature. The part's digest is the one the check took of it, given once
// the check is over.
Result<Digest32> reseal_into(SealingJob& job, GrowingPartFile& file, std::uint64_t offset, PlaintextBlocks& blocks) {
  const Part& part = job.parts[file.index()];
  auto key = part_key_context(part.id, job.context);
  if (!key) return std::unexpected(key.error());
  auto presealed = job.checked->presealed(file.index());
  if (!presealed) return std::unexpected(presealed.error());
  PartPlaintext plaintext(job.source, offset, part.size, blocks, nullptr, job.cancel);
  TempFileOutput output(job.context.fs, file, plaintext);
  auto sealed = reseal_object(output, *key, job.context.master_key, plaintext, part.size, **presealed,
                              job.checked->preseal_key(), ObjectThreads{.helpers = kSealHelpers});
  if (!sealed) return std::unexpected(seal_failure(job, sealed.error(), plaintext, output));
  return job.checked->part_digest(file.index());
}

// Seals the part into its file; the SHA-256 of the plaintext sealed into it
// (of nothing when the job takes no part digests), or the failure.
Result<Digest32> seal_into(SealingJob& job, GrowingPartFile& file, std::uint64_t offset, PlaintextBlocks& blocks) {
  if (job.checked != nullptr && job.checked->presealing()) return reseal_into(job, file, offset, blocks);
  const Part& part = job.parts[file.index()];
  auto key = part_key_context(part.id, job.context);
  if (!key) return std::unexpected(key.error());
  // The part's own digest, for its receipt and the comparison with the
  // check, is taken on a thread of its own.
  const bool sealing_checked_bytes = job.source_is_checked && job.checked != nullptr;
  Sha256 part_sha256;
  std::optional<BlockDigest> part_digest;
  if (job.digest_parts && !sealing_checked_bytes) part_digest.emplace(blocks, part_sha256, part.size > blocks.block_bytes());
  PartPlaintext plaintext(job.source, offset, part.size, blocks, part_digest ? &*part_digest : nullptr, job.cancel);
  TempFileOutput output(job.context.fs, file, plaintext);
  auto sealed = seal_object(output, *key, job.context.master_key, job.context.signing_key, plaintext, part.size,
                            job.context.random, ObjectThreads{.helpers = kSealHelpers});
  if (!sealed) return std::unexpected(seal_failure(job, sealed.error(), plaintext, output));
  Digest32 result{};
  if (part_digest) {
    part_digest->finish();
    result = part_sha256.finish();
  }
  // Sealed from the checked bytes themselves: the check's digest is theirs.
  if (sealing_checked_bytes) return job.checked->part_digest(file.index());
  // A checked file's part holds what the check read there, or it is never
  // let go whole: the file changed after it was checked.
  if (job.checked != nullptr) {
    auto checked = job.checked->part_digest(file.index());
    if (!checked) return std::unexpected(checked.error());
    if (!part_digest || *checked != result) return std::unexpected(ErrorCode::Busy);
  }
  return result;
}

// Makes the part's temporary file, hands it to the sending side and seals
// into it. False when the upload stops here (the part failed, or nobody
// takes it any more).
bool seal_part(SealingJob& job, std::size_t index, std::uint64_t offset, PlaintextBlocks& blocks) {
  auto temp = take_temp_file(job.context);
  if (!temp) {
    (void)job.queue.push(std::unexpected(temp.error()));
    return false;
  }
  auto file = std::make_shared<GrowingPartFile>(index, std::move(*temp), sealed_size(job.parts[index].size));
  if (!job.queue.push(file)) return false;
  Result<Digest32> sealed = seal_into(job, *file, offset, blocks);
  const bool ok = sealed.has_value();
  file->finish(std::move(sealed));
  return ok;
}

}  // namespace

void run_part_sealer(SealingJob& job) {
  // The plaintext is read once into a ring of blocks; the container seals
  // from them while the part's digest hashes them on a thread of its own.
  // Blocks are no larger than the largest part sent and no more than it
  // takes to hold every chunk sent, so a small file gets one block of its
  // own size and no hashing thread.
  std::uint64_t chunks = 0;
  std::uint64_t largest = 0;
  for (std::size_t i = 0; i < job.actions.size(); ++i) {
    if (job.actions[i] != PartAction::Send) continue;
    chunks += std::max<std::uint64_t>(1, (job.parts[i].size + kReadBytes - 1) / kReadBytes);
    largest = std::max(largest, job.parts[i].size);
  }
  if (chunks == 0) return;
  PlaintextBlocks blocks(static_cast<std::size_t>(std::clamp<std::uint64_t>(largest, 1, kReadBytes)),
                         static_cast<std::size_t>(std::min<std::uint64_t>(chunks, kPlaintextBlocks)));
  for (std::size_t i = 0; i < job.actions.size(); ++i) {
    if (job.cancel.load(std::memory_order_relaxed)) return;
    if (job.actions[i] != PartAction::Send) continue;
    // Only one sealed part's temporary file exists at a time: the next one
    // is made once the sending side is done with the last.
    if (!job.queue.wait_for_room()) return;
    if (!seal_part(job, i, static_cast<std::uint64_t>(i) * kPartBytes, blocks)) return;
  }
}

}  // namespace sc
