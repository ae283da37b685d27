#include "desktop-core/transfer/part_sealer.h"

#include <unistd.h>

#include <optional>

#include "core/object_container.h"
#include "core/object_fd_stream.h"
#include "desktop-core/transfer/background_hash.h"
#include "desktop-core/transfer/part_plan.h"

namespace sc {
namespace {

constexpr std::size_t kReadBytes = kObjectChunkBytes;
// Blocks of plaintext that may wait for the content digest.
constexpr std::size_t kHashBlocks = 4;

// The plaintext of one part read from the source at its offset, fed into
// the content digest as the container takes it, and cut short when the
// upload is cancelled.
class PartPlaintext final : public ObjectSource {
 public:
  PartPlaintext(const UploadSource& source, std::uint64_t offset, std::uint64_t length, BackgroundHash* digest,
                BackgroundHash* part_digest, const std::atomic<bool>& cancel)
      : source_(source),
        offset_(offset),
        remaining_(length),
        digest_(digest),
        part_digest_(part_digest),
        cancel_(cancel) {}

  std::optional<std::size_t> read(std::span<std::uint8_t> out) override {
    if (cancel_.load(std::memory_order_relaxed)) return std::nullopt;
    if (remaining_ == 0) return 0;
    if (out.size() > remaining_) out = out.first(static_cast<std::size_t>(remaining_));
    auto got = source_.read_at(offset_, out);
    if (!got) return std::nullopt;
    if (digest_ != nullptr) digest_->add(ByteView(out.data(), *got));
    if (part_digest_ != nullptr) part_digest_->add(ByteView(out.data(), *got));
    offset_ += *got;
    remaining_ -= *got;
    read_bytes_ += *got;
    return got;
  }

  [[nodiscard]] std::uint64_t read_bytes() const { return read_bytes_; }

 private:
  const UploadSource& source_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
  BackgroundHash* digest_;
  BackgroundHash* part_digest_;
  const std::atomic<bool>& cancel_;
  std::uint64_t read_bytes_ = 0;
};

// The sealed container's way into its temporary file, through the
// file-system layer; it remembers the errno of the first failed write.
class TempFileOutput final : public ObjectOutput {
 public:
  TempFileOutput(FileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
  bool write(ByteView bytes) override {
    auto written = write_all(fs_, fd_, bytes);
    if (!written) failed_errno_ = written.error();
    return written.has_value();
  }
  [[nodiscard]] int failed_errno() const { return failed_errno_; }

 private:
  FileSystem& fs_;
  int fd_;
  int failed_errno_ = 0;
};

Result<SealedPart> seal_part(SealingJob& job, std::size_t index, std::uint64_t offset, BackgroundHash* digest) {
  const Part& part = job.parts[index];
  auto key = part_key_context(part.id, job.context);
  if (!key) return std::unexpected(key.error());
  auto temp = create_temp_file(job.context.state_dir, job.context.random, job.context.fs);
  if (!temp) return std::unexpected(temp.error());
  // The part's own digest, for its receipt, is taken on a thread of its own
  // like the content digest.
  Sha256 part_sha256;
  std::optional<BackgroundHash> part_digest;
  if (job.digest_parts) part_digest.emplace(part_sha256, kReadBytes, kHashBlocks, part.size);
  PartPlaintext plaintext(job.source, offset, part.size, digest, part_digest ? &*part_digest : nullptr, job.cancel);
  TempFileOutput output(job.context.fs, temp->fd());
  auto sealed = seal_object(output, *key, job.context.master_key, job.context.signing_key, plaintext, part.size,
                            job.context.random);
  job.content_bytes += plaintext.read_bytes();
  if (!sealed) {
    // A user's file that ends early has changed since it was hashed.
    if (sealed.error() == ObjectError::ShortInput && job.source.is_file()) return std::unexpected(ErrorCode::Busy);
    // A full disk is no fault of the connection or of the file.
    if (sealed.error() == ObjectError::Write && output.failed_errno() != 0) {
      return std::unexpected(local_write_error(output.failed_errno()));
    }
    return std::unexpected(ErrorCode::Io);
  }
  if (!job.context.fs.seek(temp->fd(), 0, SEEK_SET)) return std::unexpected(ErrorCode::Io);
  SealedPart result{index, std::move(*temp), {}};
  if (part_digest) {
    part_digest->finish();
    result.plaintext_sha256 = part_sha256.finish();
  }
  return result;
}

// Feeds a part the service already holds into the content digest and, when
// its stored digest is known, checks that the source still holds the bytes
// that were sealed into it (Busy, with `stale_part` set, when not).
Status hash_skipped_part(SealingJob& job, std::size_t index, std::uint64_t offset, std::uint64_t length,
                         Bytes& buffer, BackgroundHash& digest) {
  const std::optional<Digest32>* stored =
      index < job.stored_digests.size() && job.stored_digests[index] ? &job.stored_digests[index] : nullptr;
  Sha256 part_sha256;
  while (length > 0) {
    if (job.cancel.load(std::memory_order_relaxed)) return std::unexpected(ErrorCode::Io);
    std::span<std::uint8_t> out(buffer.data(), std::min<std::uint64_t>(buffer.size(), length));
    auto got = job.source.read_at(offset, out);
    if (!got) return std::unexpected(ErrorCode::Io);
    if (*got == 0) return std::unexpected(ErrorCode::Busy);
    digest.add(ByteView(out.data(), *got));
    if (stored != nullptr) part_sha256.update(ByteView(out.data(), *got));
    job.content_bytes += *got;
    offset += *got;
    length -= *got;
  }
  if (stored != nullptr && part_sha256.finish() != **stored) {
    job.stale_part = true;
    return std::unexpected(ErrorCode::Busy);
  }
  return {};
}

}  // namespace

void run_part_sealer(SealingJob& job) {
  Bytes buffer;
  // The plaintext is hashed on a thread of its own, so reading and sealing
  // do not wait for it; the digest is complete once this returns.
  std::optional<BackgroundHash> digest;
  if (job.hash_content) {
    std::uint64_t total = 0;
    for (const Part& part : job.parts.first(job.actions.size())) total += part.size;
    digest.emplace(job.content_digest, kReadBytes, kHashBlocks, total);
  }
  BackgroundHash* const content = digest ? &*digest : nullptr;
  for (std::size_t i = 0; i < job.actions.size(); ++i) {
    if (job.cancel.load(std::memory_order_relaxed)) return;
    const std::uint64_t offset = static_cast<std::uint64_t>(i) * kPartBytes;
    if (job.actions[i] == PartAction::Count) {
      if (content == nullptr || !job.content_status) continue;
      if (buffer.empty()) buffer.resize(kReadBytes);
      job.content_status = hash_skipped_part(job, i, offset, job.parts[i].size, buffer, *content);
      if (job.stale_part) {
        // Nothing more of this upload can be published: the sending side
        // stops at its next part.
        (void)job.queue.push(std::unexpected(ErrorCode::Busy));
        return;
      }
      continue;
    }
    auto sealed = seal_part(job, i, offset, content);
    const bool failed = !sealed.has_value();
    if (!job.queue.push(std::move(sealed)) || failed) return;
  }
  if (content != nullptr) content->finish();
}

}  // namespace sc
