#pragma once
// Temporary files of the engine (every sealed object passes through one) and
// fresh object ids.
#include <filesystem>
#include <string>

#include "core/error_code.h"
#include "core/random_source.h"
#include "desktop-core/paths/file_system.h"

namespace sc {

// 16 fresh random bytes as 32 lower-case hex characters; Io when the random
// source fails.
[[nodiscard]] Result<std::string> new_object_id(RandomSource& random);

// A temporary file in the state folder, open for reading and writing, mode
// 0600, that the system removes when its last descriptor closes, also after a
// crash: an unnamed O_TMPFILE file where the file system allows it, otherwise
// a file named with 32 random hex characters that is unlinked as soon as it
// is open.
class TempFile {
 public:
  TempFile(UniqueFd fd, FileSystem& fs) : fd_(std::move(fd)), fs_(&fs) {}
  TempFile(TempFile&&) noexcept = default;
  TempFile& operator=(TempFile&&) noexcept = default;
  ~TempFile() = default;

  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] FileSystem& file_system() const { return *fs_; }

 private:
  UniqueFd fd_;
  FileSystem* fs_;
};

// LocalSpace when the disk is full, Io on any other failure.
[[nodiscard]] Result<TempFile> create_temp_file(const std::filesystem::path& folder, RandomSource& random,
                                                FileSystem& fs = system_file_system());

}  // namespace sc
