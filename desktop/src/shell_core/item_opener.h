#pragma once
// The seam to the desktop's file handling: opening a file with the program
// the desktop associates with it (a folder in the file manager), and showing
// an item selected in its folder. The shell passes only paths that passed
// the sync folder's path rules; an implementation never runs the item
// itself and never goes through a shell.
#include <expected>
#include <filesystem>
#include <string>

namespace sc::shell {

class ItemOpener {
 public:
  virtual ~ItemOpener() = default;
  // The error is the platform's own message, shown to the user as it stands.
  [[nodiscard]] virtual std::expected<void, std::string> open(const std::filesystem::path& item) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> reveal(const std::filesystem::path& item) = 0;
};

}  // namespace sc::shell
