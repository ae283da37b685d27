#include "desktop-core/transfer/part_downloader.h"

#include "core/object_container.h"
#include "core/sha256.h"
#include "desktop-core/transfer/object_download.h"
#include "desktop-core/transfer/trailing_file_hash.h"
#include "desktop-core/wire/object_data.h"

namespace sc {
namespace {

// Writes a download into its temporary file (through the file-system layer)
// unless the download is being abandoned, which ends the transfer at its
// next block. What it wrote is hashed behind it, all but the last 64 bytes
// (the signature, once the download is complete). A full disk ends the
// download with LocalSpace, not as a fault of the connection.
class PartFileWriter final : public ObjectWriter {
 public:
  PartFileWriter(FileSystem& fs, int fd, const std::atomic<bool>& cancel, TrailingFileHash& hash)
      : fs_(fs), fd_(fd), cancel_(cancel), hash_(hash) {}
  bool write(ByteView bytes) override {
    if (cancel_.load(std::memory_order_relaxed)) return false;
    if (auto written = write_all(fs_, fd_, bytes); !written) {
      failure_ = local_write_error(written.error());
      return false;
    }
    written_ += bytes.size();
    // The hash is woken for whole blocks only; the rest waits for the end.
    if (written_ >= announced_ + kObjectSignatureBytes + kHashStepBytes) {
      announced_ = written_ - kObjectSignatureBytes;
      hash_.advance(announced_);
    }
    return true;
  }
  [[nodiscard]] ErrorCode failure() const override { return failure_; }

 private:
  static constexpr std::uint64_t kHashStepBytes = 1 << 20;
  FileSystem& fs_;
  int fd_;
  ErrorCode failure_ = ErrorCode::Unavailable;
  const std::atomic<bool>& cancel_;
  TrailingFileHash& hash_;
  std::uint64_t written_ = 0;
  std::uint64_t announced_ = 0;
};

}  // namespace

Result<DownloadedPart> download_part(TransferContext& context, const Part& part, const std::atomic<bool>& cancel,
                                     TrailingFileHash::Follow follow) {
  auto temp = create_temp_file(context.state_dir, context.random, context.fs);
  if (!temp) return std::unexpected(temp.error());
  Sha256 started;
  start_object_digest(started);
  TrailingFileHash hash(temp->fd(), std::move(started), follow);
  PartFileWriter writer(context.fs, temp->fd(), cancel, hash);
  if (auto got = get_object_data(context.client, context.token, part.id, writer, part_download_limit(part.size));
      !got) {
    return std::unexpected(got.error());
  }
  auto stat = context.fs.stat_fd(temp->fd());
  if (!stat) return std::unexpected(ErrorCode::Io);
  std::optional<Digest32> digest;
  if (stat->size >= kObjectSignatureBytes) {
    digest = hash.digest_of(stat->size - kObjectSignatureBytes);
    if (!digest) return std::unexpected(ErrorCode::Io);
  }
  return DownloadedPart{std::move(*temp), stat->size, digest};
}

}  // namespace sc
