/*
 * Keeps the records of stored parts both on file and in a map. Opening either rebuilds the map
 * from a file that starts with the operation's id or starts the file anew; recording then appends
 * at the file offset that opening left. `end_` is the length of the whole records and the point to
 * which a failed append is cut back.
 */
#include "desktop-core/catalog/receipts.h"

#include <fcntl.h>

#include <algorithm>
#include <array>

#include "core/hex.h"

namespace sc {
namespace {

constexpr mode_t kReceiptsMode = 0600;

}  // namespace

Result<Receipts> open_receipts(const std::filesystem::path& path, std::string_view catalog_id, FileSystem& fs) {
  auto id = parse_hex_id(catalog_id);
  if (!id) return std::unexpected(ErrorCode::Trust);
  // O_NOFOLLOW makes the open fail, and so give Io, when the path's last component is a symbolic
  // link.
  auto file = fs.open_at(AT_FDCWD, path.string(), O_RDWR | O_CREAT | O_NOFOLLOW, kReceiptsMode);
  if (!file) return std::unexpected(ErrorCode::Io);
  Receipts receipts(std::move(*file), fs);
  const int fd = receipts.fd_.get();

  Id16 head{};
  auto got = read_full(fs, fd, head);
  if (got && *got == head.size() && head == *id) {
    std::uint64_t whole = kReceiptHeaderBytes;
    while (true) {
      std::array<std::uint8_t, kReceiptBytes> record{};
      auto read = read_full(fs, fd, record);
      // A failed read ends the records like the end of the file; a partial
      // record is cut off below.
      if (!read || *read < record.size()) break;
      Id16 part{};
      Digest32 digest{};
      std::copy_n(record.begin(), part.size(), part.begin());
      std::copy_n(record.begin() + part.size(), digest.size(), digest.begin());
      receipts.parts_.insert_or_assign(part, digest);
      whole += kReceiptBytes;
    }
    // With two whole records in a file of 130 bytes, `whole` is 16 + 2 * 48 = 112 and the last 18
    // bytes go.
    if (!fs.truncate(fd, whole)) return std::unexpected(ErrorCode::Io);
    // Truncating does not move the offset, which reading may have left past the new end; an append
    // there would leave a gap.
    if (!fs.seek(fd, static_cast<std::int64_t>(whole), SEEK_SET)) return std::unexpected(ErrorCode::Io);
    receipts.end_ = whole;
    return receipts;
  }
  // Also reached for a new file or one shorter than the id. The old records go before the new id
  // is written, so they can never stand under it.
  if (!fs.truncate(fd, 0)) return std::unexpected(ErrorCode::Io);
  if (!fs.seek(fd, 0, SEEK_SET)) return std::unexpected(ErrorCode::Io);
  if (!write_all(fs, fd, *id)) return std::unexpected(ErrorCode::Io);
  if (!fs.sync(fd)) return std::unexpected(ErrorCode::Io);
  receipts.end_ = kReceiptHeaderBytes;
  return receipts;
}

Status record_receipt(Receipts& receipts, std::string_view part_id, const Digest32& plaintext_sha256) {
  auto id = parse_hex_id(part_id);
  if (!id) return std::unexpected(ErrorCode::Trust);
  // A known id succeeds without a write, and its first digest stays even if another is given.
  if (receipts.parts_.contains(*id)) return {};
  FileSystem& fs = *receipts.fs_;
  const int fd = receipts.fd_.get();
  std::array<std::uint8_t, kReceiptBytes> record{};
  std::copy(id->begin(), id->end(), record.begin());
  std::copy(plaintext_sha256.begin(), plaintext_sha256.end(), record.begin() + id->size());
  if (!write_all(fs, fd, record) || !fs.sync(fd)) {
    // Best effort: drop a partial record so later ones stay aligned; the
    // next open cuts it off in any case.
    (void)fs.truncate(fd, receipts.end_);
    (void)fs.seek(fd, static_cast<std::int64_t>(receipts.end_), SEEK_SET);
    return std::unexpected(ErrorCode::Io);
  }
  // Moves on only after the flush, so a record that failed is neither counted nor held.
  receipts.end_ += kReceiptBytes;
  receipts.parts_.insert_or_assign(*id, plaintext_sha256);
  return {};
}

}  // namespace sc
