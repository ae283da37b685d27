#include "desktop-core/transfer/object_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/hex.h"
#include "core/object_container.h"
#include "core/object_fd_stream.h"
#include "core/sha256.h"
#include "desktop-core/paths/temp_file.h"
#include "desktop-core/transfer/hand_over_queue.h"
#include "desktop-core/transfer/part_plan.h"
#include "desktop-core/wire/object_data.h"

namespace sc {
namespace {

constexpr std::size_t kHashReadBytes = 1 << 20;
constexpr mode_t kNewFileMode = 0666;

// One downloaded part: the temporary file with its container and its length.
struct DownloadedPart {
  TempFile file;
  std::uint64_t length = 0;
};

// Writes a download into its temporary file unless the download is being
// abandoned, which ends the transfer at its next block.
class CancellableWriter final : public ObjectWriter {
 public:
  CancellableWriter(int fd, const std::atomic<bool>& cancel) : inner_(fd), cancel_(cancel) {}
  bool write(ByteView bytes) override { return !cancel_.load(std::memory_order_relaxed) && inner_.write(bytes); }

 private:
  FileDescriptorWriter inner_;
  const std::atomic<bool>& cancel_;
};

// Downloads every part in order, one ahead of the opening.
void run_part_downloader(TransferContext& context, const Entry& entry, const std::atomic<bool>& cancel,
                         HandOverQueue<DownloadedPart>& queue) {
  for (const Part& part : entry.parts) {
    if (cancel.load(std::memory_order_relaxed)) return;
    auto fetched = [&]() -> Result<DownloadedPart> {
      auto temp = create_temp_file(context.state_dir, context.random, context.fs);
      if (!temp) return std::unexpected(ErrorCode::Io);
      CancellableWriter writer(temp->fd(), cancel);
      if (auto got = get_object_data(context.client, context.token, part.id, writer, part_download_limit(part.size));
          !got) {
        return std::unexpected(got.error());
      }
      auto stat = context.fs.stat_fd(temp->fd());
      if (!stat) return std::unexpected(ErrorCode::Io);
      return DownloadedPart{std::move(*temp), stat->size};
    }();
    const bool failed = !fetched.has_value();
    if (!queue.push(std::move(fetched)) || failed) return;
  }
}

// Hashes the new file as its content arrives, reading behind the writer,
// so the whole-file check costs no time after the last part. It also starts
// the write-back of what it hashed, so the final flush has little left.
class TrailingFileHash {
 public:
  explicit TrailingFileHash(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~TrailingFileHash() {
    finish();
    if (thread_.joinable()) thread_.join();
  }
  TrailingFileHash(const TrailingFileHash&) = delete;
  TrailingFileHash& operator=(const TrailingFileHash&) = delete;

  // The file holds valid content up to `length`.
  void advance(std::uint64_t length) {
    std::lock_guard lock(mutex_);
    available_ = length;
    changed_.notify_all();
  }
  // The digest of the first `length` bytes, once the file has them; nullopt
  // when a read failed.
  std::optional<Digest32> digest_of(std::uint64_t length) {
    advance(length);
    finish();
    thread_.join();
    if (failed_ || hashed_ != length) return std::nullopt;
    return digest_.finish();
  }

 private:
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  void run() {
    Bytes buffer(kHashReadBytes);
    for (;;) {
      std::uint64_t target = 0;
      bool finished = false;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return finished_ || available_ > hashed_; });
        target = available_;
        finished = finished_;
      }
      const std::uint64_t from = hashed_;
      while (hashed_ < target) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), target - hashed_));
        const ssize_t got = ::pread(fd_, buffer.data(), want, static_cast<off_t>(hashed_));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          failed_ = true;
          return;
        }
        digest_.update(ByteView(buffer.data(), static_cast<std::size_t>(got)));
        hashed_ += static_cast<std::uint64_t>(got);
      }
      // Only a hint: the flush after the last part is what makes it durable.
      (void)::sync_file_range(fd_, static_cast<off_t>(from), static_cast<off_t>(hashed_ - from),
                              SYNC_FILE_RANGE_WRITE);
      if (finished) {
        std::lock_guard lock(mutex_);
        if (available_ == hashed_) return;
      }
    }
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t available_ = 0;
  bool finished_ = false;
  // Owned by the hashing thread until it is joined.
  std::uint64_t hashed_ = 0;
  bool failed_ = false;
  Sha256 digest_;
  std::thread thread_;
};

// Appends opened plaintext to the new file, counting it.
class CountingFileOutput final : public ObjectOutput {
 public:
  explicit CountingFileOutput(int fd) : inner_(fd) {}
  bool write(ByteView bytes) override {
    if (!inner_.write(bytes)) return false;
    written_ += bytes.size();
    return true;
  }
  [[nodiscard]] std::uint64_t written() const { return written_; }

 private:
  FdObjectOutput inner_;
  std::uint64_t written_ = 0;
};

ErrorCode open_error(ObjectError error) {
  // A local read of the temporary file or a write of the new file failed;
  // everything else is a container that must not be used.
  if (error == ObjectError::Read || error == ObjectError::Write) return ErrorCode::Io;
  return ErrorCode::Trust;
}

Status write_content(TransferContext& context, const Entry& entry, const PublicKey32& signer, int fd) {
  std::atomic<bool> cancel{false};
  HandOverQueue<DownloadedPart> queue;
  CountingFileOutput output(fd);
  TrailingFileHash file_hash(fd);
  std::thread downloader([&] { run_part_downloader(context, entry, cancel, queue); });
  struct StopDownloader {
    std::atomic<bool>& cancel;
    HandOverQueue<DownloadedPart>& queue;
    std::thread& thread;
    ~StopDownloader() {
      cancel.store(true);
      queue.cancel();
      thread.join();
    }
  } stop_downloader{cancel, queue, downloader};

  for (const Part& part : entry.parts) {
    auto downloaded = queue.pop();
    if (!downloaded) return std::unexpected(downloaded.error());
    auto key = part_key_context(part.id, context);
    if (!key) return std::unexpected(key.error());
    FdObjectInput input(downloaded->file.fd(), 0, downloaded->length);
    auto opened = open_object(input, *key, context.master_key, part.size, signer, output);
    if (!opened) return std::unexpected(open_error(opened.error()));
    file_hash.advance(output.written());
  }
  auto stat = context.fs.stat_fd(fd);
  if (!stat) return std::unexpected(ErrorCode::Io);
  if (stat->size != entry.size || output.written() != entry.size) return std::unexpected(ErrorCode::Trust);
  auto digest = file_hash.digest_of(entry.size);
  if (!digest) return std::unexpected(ErrorCode::Io);
  if (hex_string(*digest) != entry.sha256) return std::unexpected(ErrorCode::Trust);
  if (!context.fs.sync(fd)) return std::unexpected(ErrorCode::Io);
  return {};
}

}  // namespace

std::uint64_t part_download_limit(std::uint64_t size) {
  const std::uint64_t chunks = size / kObjectChunkBytes + (size % kObjectChunkBytes != 0 ? 1 : 0);
  return size + kObjectChunkTagBytes * chunks + kObjectFixedBytes;
}

Status download_object_parts_at(TransferContext& context, const Entry& entry,
                                std::span<const PublicKey32> accepted_signers, int dir,
                                const std::string& new_name) {
  auto signer_key = parse_hex_digest(entry.signer);
  if (!signer_key) return std::unexpected(ErrorCode::Trust);
  const auto signer = std::ranges::find_if(accepted_signers, [&](const PublicKey32& key) {
    return std::ranges::equal(key, *signer_key);
  });
  if (signer == accepted_signers.end()) return std::unexpected(ErrorCode::Trust);

  auto file = context.fs.open_at(dir, new_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, kNewFileMode);
  if (!file) return std::unexpected(ErrorCode::Io);
  Status written = write_content(context, entry, *signer, file->get());
  if (written) return written;
  file->reset();
  if (!context.fs.unlink_at(dir, new_name, false)) return std::unexpected(ErrorCode::Io);
  return written;
}

Status download_object_parts(TransferContext& context, const Entry& entry,
                             std::span<const PublicKey32> accepted_signers, const std::filesystem::path& new_file) {
  if (!new_file.has_parent_path() || !new_file.has_filename()) return std::unexpected(ErrorCode::Invalid);
  auto dir = context.fs.open_at(AT_FDCWD, new_file.parent_path().string(), O_RDONLY | O_DIRECTORY, 0);
  if (!dir) return std::unexpected(ErrorCode::Io);
  return download_object_parts_at(context, entry, accepted_signers, dir->get(), new_file.filename().string());
}

}  // namespace sc
