#pragma once
// The receipts file "sync.receipts": the catalogue id of the operation being
// applied (16 raw bytes), then one record for every part the service already
// holds, appended and flushed one by one: the part's raw 16-byte id and the
// SHA-256 (32 bytes) of the plaintext that was sealed into it. It survives
// restarts, so a resumed operation does not send a stored part again, and
// it tells which bytes a stored part holds, so a part is reused only while
// the file still has those bytes at that place.
#include <filesystem>
#include <map>
#include <string_view>

#include "core/bytes.h"
#include "core/error_code.h"
#include "desktop-core/paths/file_system.h"

namespace sc {

inline constexpr std::size_t kReceiptHeaderBytes = 16;
inline constexpr std::size_t kReceiptBytes = 16 + 32;

class Receipts;

// Opens (creating when missing) the receipts of the operation `catalog_id`
// (canonical hex, else Trust). Receipts of this operation are read back and a
// partial record at the end is cut off; receipts of another operation are
// dropped and the file restarted with this id. Io on any file failure.
[[nodiscard]] Result<Receipts> open_receipts(const std::filesystem::path& path, std::string_view catalog_id,
                                             FileSystem& fs = system_file_system());

// Appends and flushes one part id (canonical hex, else Trust) with the
// SHA-256 of the plaintext sealed into it, unless the id is already
// recorded. Io on any file failure; a failed append is cut off again so that
// later records stay aligned.
[[nodiscard]] Status record_receipt(Receipts& receipts, std::string_view part_id, const Digest32& plaintext_sha256);

// The open receipts file, positioned at its end, and the records it holds.
class Receipts {
 public:
  Receipts(UniqueFd fd, FileSystem& fs) : fd_(std::move(fd)), fs_(&fs) {}
  [[nodiscard]] const std::map<Id16, Digest32>& parts() const { return parts_; }
  [[nodiscard]] bool holds(const Id16& id) const { return parts_.contains(id); }
  // The SHA-256 of the plaintext sealed into a recorded part, or null.
  [[nodiscard]] const Digest32* sealed_digest(const Id16& id) const {
    auto found = parts_.find(id);
    return found == parts_.end() ? nullptr : &found->second;
  }

 private:
  friend Result<Receipts> open_receipts(const std::filesystem::path&, std::string_view, FileSystem&);
  friend Status record_receipt(Receipts&, std::string_view, const Digest32&);
  UniqueFd fd_;
  FileSystem* fs_;
  std::uint64_t end_ = 0;
  std::map<Id16, Digest32> parts_;
};

}  // namespace sc
