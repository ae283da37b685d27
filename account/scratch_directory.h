#pragma once
// For tests: a fresh directory under the system's temporary folder, removed
// with everything in it when the object goes out of scope.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace sc::testing {

class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::error_code error;
    // The canonical form, so that no component of the path is a link.
    const auto base = std::filesystem::canonical(std::filesystem::temp_directory_path(), error);
    std::string pattern = (error ? std::filesystem::path("/tmp") : base) / "sc-store-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace sc::testing
