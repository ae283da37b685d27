#include "desktop-core/transfer/object_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>

#include "core/hex.h"
#include "core/object_container.h"
#include "core/object_fd_stream.h"
#include "core/sha256.h"
#include "desktop-core/transfer/early_flush.h"
#include "desktop-core/transfer/new_file_writer.h"
#include "desktop-core/transfer/part_downloader.h"
#include "desktop-core/transfer/part_plan.h"
#include "desktop-core/transfer/trailing_file_hash.h"

namespace sc {
namespace {

constexpr mode_t kNewFileMode = 0666;

// The new file while the parts are opened into it, one after another and in
// order: what was written so far is final, so the file hash may read up to
// it and the early flushes follow it. A part that is refused later fails the
// whole download, so nothing the hash or the flushes saw is used.
class NewFileContent {
 public:
  NewFileContent(TrailingFileHash& hash, EarlyFlush& flush) : hash_(hash), flush_(flush) {}

  // The file now holds `length` bytes (called by the writing thread).
  void wrote(std::uint64_t length) {
    flush_.advance(length);
    hash_.advance(length);
  }

 private:
  TrailingFileHash& hash_;
  EarlyFlush& flush_;
};

// A failed write of the new file: a full disk is told apart.
Status write_failure(int failed_errno) {
  return std::unexpected(failed_errno != 0 ? local_write_error(failed_errno) : ErrorCode::Io);
}

ErrorCode open_error(ObjectError error) {
  // A local read of the temporary file or a write of the new file failed;
  // everything else is a container that must not be used.
  if (error == ObjectError::Read || error == ObjectError::Write) return ErrorCode::Io;
  return ErrorCode::Trust;
}

Status open_part(TransferContext& context, const Part& part, const PublicKey32& signer,
                 const SameBytesKey& check_key, DownloadedPart& downloaded, ObjectOutput& output,
                 ObjectThreads threads) {
  auto key = part_key_context(part.id, context);
  if (!key) return std::unexpected(key.error());
  // The part's temporary file is read chunk by chunk with positioned reads:
  // mapping it instead saves that copy but costs more in page-table work
  // and in unmapping across the open's threads than the copy does.
  FdObjectInput input(downloaded.file.fd(), 0, downloaded.length);
  // The part file is private to this download, so the digest taken while
  // it was written is that of what the open reads (and the open's second
  // pass shows it, by the same-bytes check taken as the bytes arrived).
  auto opened = downloaded.stored_digests
                    ? open_object_with_stored_digest(input, *key, context.master_key, part.size, signer,
                                                     *downloaded.stored_digests, check_key, output, threads)
                    : open_object(input, *key, context.master_key, part.size, signer, output, threads);
  if (!opened) return std::unexpected(open_error(opened.error()));
  return {};
}

// Whether the parts' sizes add up to the entry's size: a list that does not
// describe the content could never give a file of the right size, so
// nothing is fetched for it.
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
// Blocks of a part's arriving bytes that the receiving thread may be ahead
// of the part's file and its digest.
constexpr std::size_t kArrivalBlocks = 8;

// Fetches the entry's parts and opens them into the new file, one part
// after the other: a part's container is removed from the disk before the
// next one is fetched, so one part's sealed bytes at most are on disk. Each
// part's digest is taken from the bytes as they arrive, and its open
// (second hash and decryption) runs on helper threads that reuse one set of
// chunk buffers across the parts; the plaintext goes to `output`, which
// writes it on a thread of its own and may still be writing while the next
// part is fetched.
Status fetch_and_open_parts(TransferContext& context, const Entry& entry, const PublicKey32& signer,
                            const SameBytesKey& check_key, NewFileWriter& output) {
  const std::atomic<bool> cancel{false};
  ChunkBuffers buffers;
  // No more blocks than the largest part has chunks.
  std::uint64_t largest = 0;
  for (const Part& part : entry.parts) largest = std::max(largest, part_download_limit(part.size));
  PlaintextBlocks arrival(kObjectChunkBytes,
                          static_cast<std::size_t>(std::min<std::uint64_t>(
                              kArrivalBlocks, (largest + kObjectChunkBytes - 1) / kObjectChunkBytes)));
  for (const Part& part : entry.parts) {
    auto downloaded = download_part(context, part, check_key, cancel, &arrival);
    if (!downloaded) return std::unexpected(downloaded.error());
    // The downloaded part (its temporary file) goes at the end of this turn.
    Status status =
        open_part(context, part, signer, check_key, *downloaded, output, ObjectThreads{.buffers = &buffers});
    // A full disk is told apart from other failed writes of the new file.
    if (!status && status.error() == ErrorCode::Io && output.failed_errno() != 0) {
      return write_failure(output.failed_errno());
    }
    if (!status) return status;
  }
  return {};
}

// The same for a small entry's one part, on the calling thread.
Status fetch_and_open_small_part(TransferContext& context, const Entry& entry, const PublicKey32& signer,
                                 const SameBytesKey& check_key, NewFileWriter& output) {
  const std::atomic<bool> cancel{false};
  auto downloaded = download_part(context, entry.parts[0], check_key, cancel, nullptr);
  if (!downloaded) return std::unexpected(downloaded.error());
  Status status =
      open_part(context, entry.parts[0], signer, check_key, *downloaded, output, ObjectThreads{.helpers = 0});
  if (!status && status.error() == ErrorCode::Io && output.failed_errno() != 0) {
    return write_failure(output.failed_errno());
  }
  return status;
}

// The new file takes the entry's modification time (whole seconds, as the
// catalogue holds it) before it is flushed and moved into place, so the
// folder lists it under the date the catalogue shows, the same on every
// computer, and no scan ever sees it with another time. The content is what
// counts: a file system that refuses the time keeps the download's own.
void keep_entry_time(FileSystem& fs, int fd, const Entry& entry) {
  if (entry.modified > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return;
  (void)fs.set_modified(fd, static_cast<std::int64_t>(entry.modified), 0);
}

Status write_content(TransferContext& context, const Entry& entry, const PublicKey32& signer, int fd) {
  if (!parts_describe_entry(entry)) return std::unexpected(ErrorCode::Trust);
  const bool small = entry.parts.size() == 1 && entry.size <= kSmallEntryBytes;
  // The new file is hashed and flushed as its content is written, so the
  // whole-file check and the final flush cost little after the last part;
  // a small file is hashed in one read at the end.
  TrailingFileHash file_hash(fd, Sha256(),
                             small ? TrailingFileHash::Follow::AtEnd : TrailingFileHash::Follow::OnThread);
  EarlyFlush early_flush(fd);
  NewFileContent content(file_hash, early_flush);
  NewFileWriter output(fd, [&content](std::uint64_t length) { content.wrote(length); }, !small, entry.size);
  // One key for the download's same-bytes checks, known only to this call.
  const auto check_key = SameBytesKey::generate(context.random);
  if (!check_key) return std::unexpected(ErrorCode::Io);
  if (auto opened = small ? fetch_and_open_small_part(context, entry, signer, *check_key, output)
                          : fetch_and_open_parts(context, entry, signer, *check_key, output);
      !opened) {
    return opened;
  }
  // Everything the parts gave is in the file before it is looked at.
  if (const int failed = output.finish(); failed != 0) return write_failure(failed);

  auto stat = context.fs.stat_fd(fd);
  if (!stat) return std::unexpected(ErrorCode::Io);
  if (stat->size != entry.size || output.length() != entry.size) return std::unexpected(ErrorCode::Trust);
  auto digest = file_hash.digest_of(entry.size);
  if (!digest) return std::unexpected(ErrorCode::Io);
  if (hex_string(*digest) != entry.sha256) return std::unexpected(ErrorCode::Trust);
  keep_entry_time(context.fs, fd, entry);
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
