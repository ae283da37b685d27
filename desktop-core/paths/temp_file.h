#pragma once
// Temporary files of the engine (every sealed object passes through one) and
// fresh object ids.
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "core/error_code.h"
#include "core/random_source.h"
#include "desktop-core/paths/file_system.h"

namespace sc {

// 16 fresh random bytes as 32 lower-case hex characters; Io when the random
// source fails.
[[nodiscard]] Result<std::string> new_object_id(RandomSource& random);

class TempFileShelf;

// A temporary file in the state folder, open for reading and writing, mode
// 0600, that the system removes when its last descriptor closes, also after a
// crash: an unnamed O_TMPFILE file where the file system allows it, otherwise
// a file named with 32 random hex characters that is unlinked as soon as it
// is open. One taken from a TempFileShelf goes back to it, emptied, instead
// of being closed.
class TempFile {
 public:
  TempFile(UniqueFd fd, FileSystem& fs, TempFileShelf* shelf = nullptr) : fd_(std::move(fd)), fs_(&fs), shelf_(shelf) {}
  TempFile(TempFile&& other) noexcept
      : fd_(std::move(other.fd_)), fs_(other.fs_), shelf_(std::exchange(other.shelf_, nullptr)) {}
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { let_go(); }

  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] FileSystem& file_system() const { return *fs_; }

 private:
  friend class TempFileShelf;
  // Closes the file, or gives it back to its shelf.
  void let_go();

  UniqueFd fd_;
  FileSystem* fs_;
  TempFileShelf* shelf_;
};

// Keeps one emptied temporary file between the transfers of a sync pass, so
// that a pass of many small files makes and frees one file rather than one
// for every part: each new inode costs more than the file's few kilobytes on
// a file system that skips recently freed inodes when it allocates one.
// The spare holds nothing (it is truncated to nothing before it is kept),
// and like every temporary file it goes when its descriptor closes. Files
// may be taken and given back from any thread. It must outlive every file
// taken from it.
class TempFileShelf {
 public:
  TempFileShelf(std::filesystem::path folder, RandomSource& random, FileSystem& fs)
      : folder_(std::move(folder)), random_(random), fs_(fs) {}
  TempFileShelf(const TempFileShelf&) = delete;
  TempFileShelf& operator=(const TempFileShelf&) = delete;

  // The spare, empty and at its start, or a new temporary file; the errors
  // of create_temp_file.
  [[nodiscard]] Result<TempFile> take();
  // Keeps `fd` as the spare once it is emptied, unless there is one
  // already or emptying it fails: then it is closed.
  void give_back(UniqueFd fd);

 private:
  const std::filesystem::path folder_;
  RandomSource& random_;
  FileSystem& fs_;
  std::mutex mutex_;
  UniqueFd spare_;
};

// LocalSpace when the disk is full, Io on any other failure.
[[nodiscard]] Result<TempFile> create_temp_file(const std::filesystem::path& folder, RandomSource& random,
                                                FileSystem& fs = system_file_system());

}  // namespace sc
