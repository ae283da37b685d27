#pragma once
// Putting a catalogue entry's content into the sync folder: the content is
// rebuilt into a download file beside the target, ".sorelind-download-"
// followed by 32 random hex characters (names the scan never reports), and
// moved over the target only once complete and verified, and only when the
// target is still what the scan saw. A file in the sync folder is therefore
// either its old version or the complete new one, and a local change made
// since the scan is never overwritten. The file arrives with the entry's
// modification time, so every computer lists it under the catalogue's date.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "core/bytes.h"
#include "core/error_code.h"
#include "desktop-core/catalog/catalog_records.h"
#include "desktop-core/catalog/transfer_context.h"
#include "desktop-core/transfer/folder_flushes.h"

namespace sc {

inline constexpr std::string_view kDownloadFilePrefix = ".sorelind-download-";

// The target file as the scan saw it.
struct ScannedTarget {
  std::uint64_t size = 0;
  std::uint64_t stamp_seconds = 0;
  std::uint32_t stamp_nanoseconds = 0;
  std::uint64_t inode = 0;
};

// Downloads `entry` to its path under `sync_folder` (canonical).
//
// The path must pass the checked join (its error); missing parent folders
// are created without following links (Io). The content comes from
// download_object_parts (its error; the download file is gone again).
// Then, with `scanned` (the target existed at the scan), the target must
// still be a regular file of that size, stamp and inode, and is replaced;
// without it, the download file takes the target's name only if nothing has
// taken it meanwhile. A target that changed or appeared since the scan is
// left alone and the result is Busy: the file waits for the next pass. A
// target that is a folder, and any failed move, is Io. The folder is
// flushed after the move, or, with `flushes`, kept there for the caller to
// flush before it records the download.
[[nodiscard]] Status download_entry(const std::filesystem::path& sync_folder, TransferContext& context,
                                    std::span<const PublicKey32> accepted_signers, const Entry& entry,
                                    const std::optional<ScannedTarget>& scanned,
                                    FolderFlushes* flushes = nullptr);

}  // namespace sc
