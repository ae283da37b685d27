#pragma once
// Folders whose new names still have to reach the disk. Many downloads in one
// pass flush each folder once, when the pass is about to record them, instead
// of once per file: the file's own content is flushed before its move either
// way, so what waits is only the folder's entry for it. One thread at a time.
#include <cstdint>
#include <utility>
#include <vector>

#include "core/error_code.h"
#include "desktop-core/paths/file_system.h"
#include "desktop-core/paths/unique_fd.h"

namespace sc {

class FolderFlushes {
 public:
  explicit FolderFlushes(FileSystem& fs) : fs_(fs) {}
  FolderFlushes(const FolderFlushes&) = delete;
  FolderFlushes& operator=(const FolderFlushes&) = delete;

  // Keeps the open folder to be flushed later (one folder once, whatever
  // handle it comes by). With many kept already, all are flushed first, so
  // the handles held stay few. Io when that flush or reading the folder's
  // identity fails.
  [[nodiscard]] Status keep(UniqueFd folder);
  // Flushes every kept folder and lets them go; Io when one fails (each is
  // still tried).
  [[nodiscard]] Status flush();
  [[nodiscard]] bool empty() const { return folders_.empty(); }

 private:
  struct Kept {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    UniqueFd fd;
  };
  FileSystem& fs_;
  std::vector<Kept> folders_;
};

}  // namespace sc
