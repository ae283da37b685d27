#pragma once
// The opened sync folder, its fixed layout «Всегда доступно» with three
// subfolders, and the small predicates on relative paths that the engine
// shares: ignored names, layout folders, and paths stored as "always".
#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/clock.h"
#include "core/error_code.h"
#include "desktop-core/paths/file_system.h"

namespace sc {

inline constexpr std::string_view kAlwaysAvailableFolder = "Всегда доступно";
inline constexpr std::array<std::string_view, 3> kLayoutSubfolders = {"Документы", "Изображения", "Загрузки"};
inline constexpr std::string_view kJournalFileName = "sync.e1";
// Downloads in progress; never scanned (compared exactly, case-sensitively).
inline constexpr std::string_view kDownloadPrefix = ".sorelind-download-";
// The random part of a download file's name: 32 lower-case hex characters.
inline constexpr std::size_t kDownloadSuffixChars = 32;

// An opened sync folder. Made only by open_sync_root; immutable.
struct SyncRoot {
  std::filesystem::path root;     // canonical sync folder
  std::filesystem::path journal;  // canonical state folder joined with "sync.e1"
};

// The canonical path of an existing sync folder that is a directory and not a
// link, or MissingFolder.
[[nodiscard]] Result<std::filesystem::path> require_sync_dir(const std::filesystem::path& folder,
                                                             FileSystem& fs = system_file_system());

// Checks both folders (neither inside the other, not the same), creates the
// layout and gives the root. The state folder must exist.
[[nodiscard]] Result<SyncRoot> open_sync_root(const std::filesystem::path& sync_folder,
                                              const std::filesystem::path& state_folder,
                                              FileSystem& fs = system_file_system());

// Creates the sync folder with its missing parents (Io on failure), then
// open_sync_root.
[[nodiscard]] Result<SyncRoot> create_sync_root(const std::filesystem::path& sync_folder,
                                                const std::filesystem::path& state_folder,
                                                FileSystem& fs = system_file_system());

// Creates «Всегда доступно» and its three subfolders where missing. A link or
// mount point on the way is Invalid; a failure to create is Io.
[[nodiscard]] Status create_folder_layout(const std::filesystem::path& sync_folder,
                                          FileSystem& fs = system_file_system());

// Files never synchronised, judged by the last component with only ASCII
// letters folded: "~$…", ".~lock.…#", "thumbs.db", "desktop.ini", "….tmp",
// "….crdownload", "….part", "….partial".
[[nodiscard]] bool is_ignored_name(std::string_view relative_path);
// «Всегда доступно» itself or one of its three subfolders (any letter case).
[[nodiscard]] bool is_layout_folder(std::string_view relative_path);
// At least three components, inside one of the three subfolders.
[[nodiscard]] bool in_layout_subfolder(std::string_view relative_path);
// Below «Всегда доступно» (not the folder itself): stored with the class
// "always".
[[nodiscard]] bool is_always_available(std::string_view relative_path);

// The clock's UNIX seconds (0 before 1970).
[[nodiscard]] std::uint64_t now_unix_seconds(const Clock& clock);

}  // namespace sc
