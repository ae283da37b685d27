#include "desktop-core/transfer/part_downloader.h"

#include <algorithm>
#include <cstring>

#include "core/object_container.h"
#include "core/sha256.h"
#include "desktop-core/transfer/object_download.h"
#include "desktop-core/wire/object_data.h"

namespace sc {
namespace {

// Writes a download into its temporary file (through the file-system layer)
// and feeds every byte before the signature (the last 64 of the announced
// length) to the digest and the same-bytes check, unless the download is being abandoned, which
// ends the transfer at its next block. A full disk ends the download with
// LocalSpace, not as a fault of the connection.
class PartFileWriter final : public ObjectWriter {
 public:
  PartFileWriter(FileSystem& fs, int fd, const std::atomic<bool>& cancel, Sha256& digest, SameBytesCheck& check,
                 PlaintextBlocks* ring)
      : fs_(fs), fd_(fd), cancel_(cancel), digest_(digest), check_(check), ring_(ring) {
    if (ring_ == nullptr) return;
    to_file_.emplace(*ring_, [this](ByteView bytes) {
      if (failed_errno_.load(std::memory_order_relaxed) != 0) return;
      if (auto written = write_all(fs_, fd_, bytes); !written) failed_errno_.store(written.error());
    });
    to_digest_.emplace(*ring_, digest_);
    to_check_.emplace(*ring_, [this](ByteView bytes) { check_.update(bytes); });
  }
  ~PartFileWriter() override {
    // A block still being filled goes back unused.
    if (current_) ring_->hold(*current_, 0);
  }
  PartFileWriter(const PartFileWriter&) = delete;
  PartFileWriter& operator=(const PartFileWriter&) = delete;

  bool begin(std::uint64_t length) override {
    length_ = length;
    signed_end_ = length > kObjectSignatureBytes ? length - kObjectSignatureBytes : 0;
    return true;
  }

  bool write(ByteView bytes) override {
    if (cancel_.load(std::memory_order_relaxed)) return false;
    if (const int error = failed_errno_.load(std::memory_order_relaxed); error != 0) {
      failure_ = local_write_error(error);
      return false;
    }
    if (ring_ == nullptr) {
      if (auto written = write_all(fs_, fd_, bytes); !written) {
        failure_ = local_write_error(written.error());
        return false;
      }
      const ByteView signed_bytes = bytes.first(static_cast<std::size_t>(signed_part(received_, bytes.size())));
      digest_.update(signed_bytes);
      check_.update(signed_bytes);
      received_ += bytes.size();
      return true;
    }
    while (!bytes.empty()) {
      if (!current_) {
        current_ = ring_->take();
        filled_ = 0;
      }
      const std::span<std::uint8_t> block = ring_->bytes(*current_);
      const std::size_t count = std::min(bytes.size(), block.size() - filled_);
      std::memcpy(block.data() + filled_, bytes.data(), count);
      filled_ += count;
      received_ += count;
      bytes = bytes.subspan(count);
      if (filled_ == block.size() || received_ >= length_) hand_on();
    }
    return true;
  }

  // Waits until every block is in the file, the digest and the check; the
  // errno of a failed write, or 0.
  int finish() {
    if (ring_ == nullptr) return 0;
    if (current_) hand_on();
    to_digest_->finish();
    to_check_->finish();
    to_file_->finish();
    return failed_errno_.load();
  }

  [[nodiscard]] ErrorCode failure() const override { return failure_; }

 private:
  // Of `size` bytes received from `at` on, how many lie before the signature.
  [[nodiscard]] std::uint64_t signed_part(std::uint64_t at, std::uint64_t size) const {
    return at >= signed_end_ ? 0 : std::min(size, signed_end_ - at);
  }

  // The current block goes to the file and, up to the signature, the digest
  // and the check.
  void hand_on() {
    const std::size_t index = *current_;
    current_.reset();
    const std::uint64_t start = received_ - filled_;
    const auto signed_bytes = static_cast<std::size_t>(signed_part(start, filled_));
    ring_->hold(index, signed_bytes > 0 ? 3 : 1);
    to_file_->add(index, filled_);
    if (signed_bytes > 0) {
      to_digest_->add(index, signed_bytes);
      to_check_->add(index, signed_bytes);
    }
  }

  FileSystem& fs_;
  int fd_;
  const std::atomic<bool>& cancel_;
  Sha256& digest_;
  SameBytesCheck& check_;
  PlaintextBlocks* ring_;
  ErrorCode failure_ = ErrorCode::Unavailable;
  std::uint64_t length_ = 0;
  std::uint64_t signed_end_ = 0;
  std::uint64_t received_ = 0;
  std::optional<std::size_t> current_;
  std::size_t filled_ = 0;
  // Set by the file's thread, read by the receiving thread.
  std::atomic<int> failed_errno_{0};
  // Declared last: their threads stop before anything they use goes.
  std::optional<BlockWorker> to_file_;
  std::optional<BlockDigest> to_digest_;
  std::optional<BlockWorker> to_check_;
};

}  // namespace

Result<DownloadedPart> download_part(TransferContext& context, const Part& part, const SameBytesKey& check_key,
                                     const std::atomic<bool>& cancel, PlaintextBlocks* arrival) {
  auto temp = take_temp_file(context);
  if (!temp) return std::unexpected(temp.error());
  Sha256 digest;
  start_object_digest(digest);
  SameBytesCheck check(check_key);
  std::uint64_t length = 0;
  {
    PartFileWriter writer(context.fs, temp->fd(), cancel, digest, check, arrival);
    const Status got =
        get_object_data(context.client, context.token, part.id, writer, part_download_limit(part.size));
    // Every block handed on is written before the file is looked at.
    const int failed = writer.finish();
    if (!got) return std::unexpected(got.error());
    if (failed != 0) return std::unexpected(local_write_error(failed));
  }
  auto stat = context.fs.stat_fd(temp->fd());
  if (!stat) return std::unexpected(ErrorCode::Io);
  length = stat->size;
  std::optional<StoredDigests> stored_digests;
  if (length >= kObjectSignatureBytes) stored_digests = StoredDigests{digest.finish(), check.finish()};
  return DownloadedPart{std::move(*temp), length, stored_digests};
}

}  // namespace sc
