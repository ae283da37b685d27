#include "desktop-core/transfer/object_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/hex.h"
#include "core/object_container.h"
#include "core/object_fd_stream.h"
#include "core/sha256.h"
#include "desktop-core/transfer/early_flush.h"
#include "desktop-core/transfer/part_downloader.h"
#include "desktop-core/transfer/part_plan.h"
#include "desktop-core/transfer/trailing_file_hash.h"

namespace sc {
namespace {

constexpr mode_t kNewFileMode = 0666;

// Two parts are opened at once: an open is bound by the hashing of its
// container, one chunk after another, so a second one in parallel uses
// cores the first leaves idle.
constexpr unsigned kOpeners = 2;

// The new file while the parts are opened into it, possibly out of order:
// the content is final up to the end of the first part not yet opened (plus
// what that part wrote so far), which is how far the file hash may read.
// The early flushes follow every byte written. A part that is refused later
// fails the whole download, so nothing the hash or the flushes saw is used.
class NewFileContent {
 public:
  NewFileContent(const Entry& entry, TrailingFileHash& hash, EarlyFlush& flush)
      : hash_(hash), flush_(flush), part_written_(entry.parts.size(), 0), opened_(entry.parts.size(), false) {
    offsets_.reserve(entry.parts.size());
    std::uint64_t offset = 0;
    for (const Part& part : entry.parts) {
      offsets_.push_back(offset);
      offset += part.size;
    }
  }

  [[nodiscard]] std::uint64_t offset_of(std::size_t index) const { return offsets_[index]; }

  // Part `index` has written `part_bytes` in all, `added` of them just now.
  void wrote(std::size_t index, std::uint64_t part_bytes, std::uint64_t added) {
    std::lock_guard lock(mutex_);
    part_written_[index] = part_bytes;
    total_ += added;
    flush_.advance(total_);
    if (index == first_pending_) hash_.advance(offsets_[index] + part_bytes);
  }

  // Part `index` was opened successfully.
  void opened(std::size_t index) {
    std::lock_guard lock(mutex_);
    opened_[index] = true;
    while (first_pending_ < opened_.size() && opened_[first_pending_]) ++first_pending_;
    const std::uint64_t final_end = first_pending_ < opened_.size()
                                        ? offsets_[first_pending_] + part_written_[first_pending_]
                                        : (offsets_.empty() ? 0 : offsets_.back() + part_written_.back());
    hash_.advance(final_end);
  }

  [[nodiscard]] std::uint64_t total_written() {
    std::lock_guard lock(mutex_);
    return total_;
  }

 private:
  TrailingFileHash& hash_;
  EarlyFlush& flush_;
  std::vector<std::uint64_t> offsets_;
  std::mutex mutex_;
  std::vector<std::uint64_t> part_written_;
  std::vector<bool> opened_;
  std::size_t first_pending_ = 0;
  std::uint64_t total_ = 0;
};

// Where one part's plaintext goes: its own place in the new file.
class PartOutput final : public ObjectOutput {
 public:
  PartOutput(int fd, std::size_t index, NewFileContent& content)
      : fd_(fd), index_(index), offset_(content.offset_of(index)), content_(content) {}
  bool write(ByteView bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t put = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset_ + written_ + done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        failed_errno_ = put < 0 ? errno : ENOSPC;
        return false;
      }
      done += static_cast<std::size_t>(put);
    }
    written_ += bytes.size();
    content_.wrote(index_, written_, bytes.size());
    return true;
  }
  [[nodiscard]] int failed_errno() const { return failed_errno_; }

 private:
  int fd_;
  std::size_t index_;
  std::uint64_t offset_;
  NewFileContent& content_;
  std::uint64_t written_ = 0;
  int failed_errno_ = 0;
};

ErrorCode open_error(ObjectError error) {
  // A local read of the temporary file or a write of the new file failed;
  // everything else is a container that must not be used.
  if (error == ObjectError::Read || error == ObjectError::Write) return ErrorCode::Io;
  return ErrorCode::Trust;
}

Status open_part(TransferContext& context, const Part& part, const PublicKey32& signer, DownloadedPart& downloaded,
                 ObjectOutput& output, bool small) {
  auto key = part_key_context(part.id, context);
  if (!key) return std::unexpected(key.error());
  // The part's temporary file is read chunk by chunk with positioned reads:
  // mapping it instead saves that copy but costs more in page-table work
  // and in unmapping across the open's threads than the copy does.
  FdObjectInput input(downloaded.file.fd(), 0, downloaded.length);
  const ObjectThreads threads = small ? ObjectThreads{0} : ObjectThreads{};
  // The part file is private to this download, so the digest taken while
  // it was written is that of what the open reads (and the open's second
  // pass checks it again).
  auto opened = downloaded.stored_digest
                    ? open_object_with_stored_digest(input, *key, context.master_key, part.size, signer,
                                                     *downloaded.stored_digest, output, threads)
                    : open_object(input, *key, context.master_key, part.size, signer, output, threads);
  if (!opened) return std::unexpected(open_error(opened.error()));
  return {};
}

// The parts handed out to the openers in order, and what became of each.
struct OpeningJob {
  TransferContext& context;
  const Entry& entry;
  const PublicKey32& signer;
  int fd;
  DownloadedPartQueue& queue;
  NewFileContent& content;
  std::atomic<bool>& cancel;
  std::mutex take_mutex;
  std::size_t next = 0;  // under take_mutex
  // One per part, each written by the opener that took the part.
  std::vector<std::optional<Status>> results;
};

// Takes the next downloaded part and opens it, until every part is taken
// or one failed. A part already being opened is finished even then, so
// that the first failure in part order is the one reported.
void run_opener(OpeningJob& job) {
  for (;;) {
    std::size_t index = 0;
    Result<DownloadedPart> downloaded = std::unexpected(ErrorCode::Io);
    {
      std::lock_guard lock(job.take_mutex);
      if (job.next >= job.entry.parts.size() || job.cancel.load()) return;
      index = job.next++;
      downloaded = job.queue.pop();
    }
    Status status = downloaded ? Status{} : Status(std::unexpected(downloaded.error()));
    if (downloaded) {
      PartOutput output(job.fd, index, job.content);
      status = open_part(job.context, job.entry.parts[index], job.signer, *downloaded, output, false);
      // A full disk is told apart from other failed writes of the new file.
      if (!status && status.error() == ErrorCode::Io && output.failed_errno() != 0) {
        status = std::unexpected(local_write_error(output.failed_errno()));
      }
    }
    job.results[index] = status;
    if (!status) {
      job.cancel.store(true);
      job.queue.cancel();
      return;
    }
    job.content.opened(index);
  }
}

// Whether the parts' sizes add up to the entry's size: each part's plaintext
// has its place in the new file from these sizes, and a list that does not
// describe the content could never give a file of the right size.
bool parts_describe_entry(const Entry& entry) {
  std::uint64_t total = 0;
  for (const Part& part : entry.parts) {
    if (part.size > entry.size - total) return false;
    total += part.size;
  }
  return total == entry.size;
}

// A file of at most this size (one part of one chunk) is fetched, opened,
// hashed and flushed on the calling thread: threads of its own would cost
// more than the little work they could overlap.
constexpr std::uint64_t kSmallEntryBytes = kObjectChunkBytes;

// Fetches the entry's parts and opens them into the new file, one ahead and
// two at a time on threads of their own; the first failure in part order.
Status fetch_and_open_parts(TransferContext& context, const Entry& entry, const PublicKey32& signer, int fd,
                            NewFileContent& content) {
  std::atomic<bool> cancel{false};
  DownloadedPartQueue queue;
  OpeningJob job{.context = context,
                 .entry = entry,
                 .signer = signer,
                 .fd = fd,
                 .queue = queue,
                 .content = content,
                 .cancel = cancel,
                 .results = std::vector<std::optional<Status>>(entry.parts.size())};
  {
    std::thread downloader;
    try {
      downloader = std::thread([&] { run_part_downloader(context, entry, cancel, queue); });
    } catch (const std::system_error&) {
      return std::unexpected(ErrorCode::Io);  // fetching and opening need a thread each
    }
    std::vector<std::thread> openers;
    try {
      for (unsigned i = 1; i < kOpeners && i < entry.parts.size(); ++i) {
        openers.emplace_back([&job] { run_opener(job); });
      }
    } catch (const std::system_error&) {
      // No thread to be had: the parts are opened one at a time here.
    }
    run_opener(job);
    for (std::thread& opener : openers) opener.join();
    cancel.store(true);
    queue.cancel();
    downloader.join();
  }
  // The first part in order that failed; every part before it was opened.
  for (const std::optional<Status>& result : job.results) {
    if (!result) return std::unexpected(ErrorCode::Io);
    if (!*result) return *result;
  }
  return {};
}

// The same for a small entry's one part, on the calling thread.
Status fetch_and_open_small_part(TransferContext& context, const Entry& entry, const PublicKey32& signer, int fd,
                                 NewFileContent& content) {
  const std::atomic<bool> cancel{false};
  auto downloaded = download_part(context, entry.parts[0], cancel, TrailingFileHash::Follow::AtEnd);
  if (!downloaded) return std::unexpected(downloaded.error());
  PartOutput output(fd, 0, content);
  Status status = open_part(context, entry.parts[0], signer, *downloaded, output, true);
  if (!status && status.error() == ErrorCode::Io && output.failed_errno() != 0) {
    return std::unexpected(local_write_error(output.failed_errno()));
  }
  if (status) content.opened(0);
  return status;
}

Status write_content(TransferContext& context, const Entry& entry, const PublicKey32& signer, int fd) {
  if (!parts_describe_entry(entry)) return std::unexpected(ErrorCode::Trust);
  const bool small = entry.parts.size() == 1 && entry.size <= kSmallEntryBytes;
  // The new file is hashed and flushed as its content arrives, so the
  // whole-file check and the final flush cost little after the last part;
  // a small file is hashed in one read at the end.
  TrailingFileHash file_hash(fd, Sha256(),
                             small ? TrailingFileHash::Follow::AtEnd : TrailingFileHash::Follow::OnThread);
  EarlyFlush early_flush(fd);
  NewFileContent content(entry, file_hash, early_flush);
  if (auto opened = small ? fetch_and_open_small_part(context, entry, signer, fd, content)
                          : fetch_and_open_parts(context, entry, signer, fd, content);
      !opened) {
    return opened;
  }

  auto stat = context.fs.stat_fd(fd);
  if (!stat) return std::unexpected(ErrorCode::Io);
  if (stat->size != entry.size || content.total_written() != entry.size) return std::unexpected(ErrorCode::Trust);
  auto digest = file_hash.digest_of(entry.size);
  if (!digest) return std::unexpected(ErrorCode::Io);
  if (hex_string(*digest) != entry.sha256) return std::unexpected(ErrorCode::Trust);
  if (!early_flush.finish() || !context.fs.sync(fd)) return std::unexpected(ErrorCode::Io);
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
  if (!file) return std::unexpected(local_write_error(file.error()));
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
