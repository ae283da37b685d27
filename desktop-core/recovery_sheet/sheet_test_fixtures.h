#pragma once
// Shared helpers of the recovery sheet tests: a known secret and its code,
// scratch folders and the external image tools some tests drive.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/secret.h"

namespace sc::sheet_test {

// Secret 00 01 02 … 1f and its sheet code.
inline constexpr std::string_view kCountingCode =
    "SC2S-00010203dc-040506073f-08090a0b0d-0c0d0e0f66-101112132c-14151617e4-18191a1b23-1c1d1e1fb0-630dcd2923";

inline SecretKey32 counting_secret() {
  SecretKey32 secret;
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
  return secret;
}

inline bool same_secret(const SecretKey32& a, const SecretKey32& b) {
  return std::equal(a.view().begin(), a.view().end(), b.view().begin());
}

// A folder of its own under the system's temporary folder, removed with its contents.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sc-sheet-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  [[nodiscard]] bool ok() const { return !path_.empty(); }
  [[nodiscard]] std::filesystem::path file(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline bool write_file(const std::filesystem::path& path, ByteView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

inline Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool tool_available(std::string_view tool) {
  const std::string command = "command -v " + std::string(tool) + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// ImageMagick proper, not a stand-in that only converts for display.
inline bool imagemagick_available() {
  return tool_available("convert") && std::system("convert -version 2>/dev/null | grep -q ImageMagick") == 0;
}

// Runs a shell command made only of this test's own paths and fixed options.
// Its own redirections win over the silencing around it.
inline bool run_tool(const std::string& command) {
  return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

}  // namespace sc::sheet_test
