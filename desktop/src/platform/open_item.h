#pragma once
// Opening and revealing items on a Linux desktop through GIO: a file or
// folder opens with the default handler of its file:// URI; revealing asks
// the file manager over D-Bus (org.freedesktop.FileManager1 ShowItems) and,
// when no file manager answers, opens the item's parent folder instead.
#include <filesystem>
#include <string>

#include "desktop/src/shell_core/item_opener.h"

namespace sc::platform {

// The file:// URI of an absolute path, every byte outside the unreserved
// set percent-encoded (GIO's own encoding).
[[nodiscard]] std::string file_uri(const std::filesystem::path& path);

class GioItemOpener final : public shell::ItemOpener {
 public:
  std::expected<void, std::string> open(const std::filesystem::path& item) override;
  std::expected<void, std::string> reveal(const std::filesystem::path& item) override;
};

}  // namespace sc::platform
