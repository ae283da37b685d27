#pragma once
// The progress events of a sync pass: what happens to each file, reported to
// the shell through one callback on the thread that runs the pass. The
// engine does not continue until the callback has returned, and the callback
// cannot fail from the engine's point of view.
#include <cstdint>
#include <functional>
#include <optional>

#include "core/error_code.h"
#include "desktop-core/catalog/catalog_records.h"

namespace sc {

enum class FileStateKind : std::uint8_t {
  Protected = 0,  // stored in the cloud as the catalogue says
  Uploading = 1,  // the upload started or advanced; percent 0 to 99, never 100
  Sent = 2,       // one more part is stored; part_bytes of plaintext
  Held = 3,       // applying stopped at this file for `reason`; a later pass retries
};

// A tagged value: only the payload of `kind` is meaningful.
struct FileState {
  FileStateKind kind = FileStateKind::Protected;
  std::uint8_t percent = 0;
  std::uint64_t part_bytes = 0;
  ErrorCode reason = ErrorCode::Io;

  [[nodiscard]] static FileState protected_file() { return {}; }
  // Percents above 99 are reported as 99: a file is complete only once its
  // catalogue is published.
  [[nodiscard]] static FileState uploading(std::uint8_t percent) {
    return {.kind = FileStateKind::Uploading, .percent = percent > 99 ? std::uint8_t{99} : percent};
  }
  [[nodiscard]] static FileState sent(std::uint64_t part_bytes) {
    return {.kind = FileStateKind::Sent, .part_bytes = part_bytes};
  }
  [[nodiscard]] static FileState held(ErrorCode reason) { return {.kind = FileStateKind::Held, .reason = reason}; }

  bool operator==(const FileState&) const = default;
};

// One event. The entry is lent for the length of the call: the consumer
// identifies the file by its path, shows its size and modification time,
// and must not keep it.
struct SyncProgress {
  const Entry& entry;
  FileState state;
  // For a file the comparison found unchanged: its modification time on
  // this computer (whole UNIX seconds). The content is the entry's; the time
  // need not be, as a file touched or saved unchanged keeps its entry, and
  // the entry's time, in the catalogue.
  std::optional<std::uint64_t> local_modified;
};

using ProgressCallback = std::function<void(const SyncProgress&)>;

// The percent after `stored` of `parts` parts: min(99, stored × 100 / parts).
[[nodiscard]] constexpr std::uint8_t upload_percent(std::uint64_t stored, std::uint64_t parts) {
  if (parts == 0) return 0;
  const std::uint64_t percent = stored >= parts ? 100 : stored * 100 / parts;
  return static_cast<std::uint8_t>(percent > 99 ? 99 : percent);
}

}  // namespace sc
