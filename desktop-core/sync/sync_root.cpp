/*
 * Opens a sync folder and answers questions about relative paths inside it. create_sync_root makes
 * the missing directories and hands over to open_sync_root, which checks both folders, refuses
 * nesting, has create_folder_layout build the fixed subfolders and only then returns a SyncRoot.
 * Creation goes component by component through directory descriptors and accepts directories that
 * already exist, so opening can be repeated. The path predicates read no disk and keep no state;
 * they fold ASCII letters for ignored names and Unicode case for layout names.
 */
#include "desktop-core/sync/sync_root.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <vector>

#include "desktop-core/paths/checked_paths.h"
#include "desktop-core/paths/unicode_text.h"

namespace sc {
namespace {

namespace stdfs = std::filesystem;

constexpr mode_t kFolderMode = 0755;

// Gives views into the caller's text, which must outlive them. Empty components are kept: "a//b"
// yields three parts and an empty path yields one empty part, so the component counts used below
// are exact.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  while (true) {
    const std::size_t slash = path.find('/', begin);
    parts.push_back(path.substr(begin, slash == std::string_view::npos ? slash : slash - begin));
    if (slash == std::string_view::npos) return parts;
    begin = slash + 1;
  }
}

// Text that cannot be converted matches nothing, not even an identical string.
bool same_upper(std::string_view a, std::string_view b) {
  const auto left = unicode_upper(a);
  const auto right = unicode_upper(b);
  return left && right && *left == *right;
}

bool same_lower(std::string_view a, std::string_view b) {
  const auto left = unicode_lower(a);
  const auto right = unicode_lower(b);
  return left && right && *left == *right;
}

bool is_subfolder_name(std::string_view name) {
  for (std::string_view sub : kLayoutSubfolders)
    if (same_upper(name, sub)) return true;
  return false;
}

// True when `inner` is `outer` or lies below it, whole components compared.
bool starts_with_components(const stdfs::path& inner, const stdfs::path& outer) {
  auto a = inner.begin();
  for (auto b = outer.begin(); b != outer.end(); ++b, ++a) {
    if (b->empty()) continue;  // a trailing separator
    // If inner runs out first, it lies above outer. Comparing components rather than characters
    // keeps "/a/bc" from counting as below "/a/b".
    if (a == inner.end() || *a != *b) return false;
  }
  return true;
}

// Creates every missing directory of an absolute path, one component at a
// time from the system's root. Links above the sync folder are the user's
// own and are followed; the folder itself is checked by open_sync_root.
Status create_missing_directories(const stdfs::path& path, FileSystem& fs) {
  // O_PATH gives a handle that serves only as a starting point for the next step, so the
  // directories on the way need not be readable.
  auto current = fs.open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY, 0);
  if (!current) return std::unexpected(ErrorCode::Io);
  UniqueFd dir = std::move(*current);
  for (const auto& component : path.relative_path()) {
    const std::string name = component.string();
    if (name.empty() || name == ".") continue;
    auto made = fs.make_dir_at(dir.get(), name, kFolderMode);
    // An existing name is accepted here whatever it is; if it is not a directory, the open that
    // follows fails and gives Io.
    if (!made && made.error() != EEXIST) return std::unexpected(ErrorCode::Io);
    auto next = fs.open_at(dir.get(), name, O_PATH | O_DIRECTORY, 0);
    if (!next) return std::unexpected(ErrorCode::Io);
    dir = std::move(*next);
  }
  return {};
}

}  // namespace

Result<stdfs::path> require_sync_dir(const stdfs::path& folder, FileSystem& fs) {
  // A trailing '/' would make the system follow a link in the last place.
  std::string text = folder.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // This check has to come before canonical_dir, which works with the resolved path and could no
  // longer tell that the last component was a link.
  auto stat = fs.stat_at(AT_FDCWD, text);
  if (!stat || stat->kind != FileKind::Directory) return std::unexpected(ErrorCode::MissingFolder);
  auto canonical = canonical_dir(folder);
  if (!canonical) return std::unexpected(ErrorCode::MissingFolder);
  return canonical;
}

Status create_folder_layout(const stdfs::path& sync_folder, FileSystem& fs) {
  auto root = require_sync_dir(sync_folder, fs);
  if (!root) return std::unexpected(root.error());
  // The parent comes first, followed by its three subfolders, and each of the four paths is then
  // walked again from the root.
  std::vector<std::string> relative{std::string(kAlwaysAvailableFolder)};
  for (std::string_view sub : kLayoutSubfolders)
    relative.push_back(std::string(kAlwaysAvailableFolder) + "/" + std::string(sub));
  for (const auto& path : relative) {
    // Only the verdict of the check is used. The folders are made through descriptors below, not
    // through the joined path.
    if (auto joined = join_checked(*root, path, fs); !joined) return std::unexpected(joined.error());
    // Create below the opened root without following links.
    auto dir = open_directory(*root, fs);
    if (!dir) return std::unexpected(ErrorCode::Io);
    UniqueFd current = std::move(*dir);
    for (std::string_view name : split(path)) {
      const std::string component(name);
      auto made = fs.make_dir_at(current.get(), component, kFolderMode);
      if (!made && made.error() != EEXIST) return std::unexpected(ErrorCode::Io);
      auto next = open_dir_at(fs, current.get(), component);
      // ELOOP is the error for a link where none may be followed, so it is reported as Invalid,
      // apart from ordinary failures. This also catches a link that make_dir_at reported as
      // already existing.
      if (!next) return std::unexpected(next.error() == ELOOP ? ErrorCode::Invalid : ErrorCode::Io);
      current = std::move(*next);
    }
  }
  return {};
}

Result<SyncRoot> open_sync_root(const stdfs::path& sync_folder, const stdfs::path& state_folder, FileSystem& fs) {
  auto root = require_sync_dir(sync_folder, fs);
  if (!root) return std::unexpected(root.error());
  auto state = canonical_dir(state_folder);
  if (!state) return std::unexpected(state.error());
  // Both directions are needed: state may lie in the sync folder or the sync folder in state, and
  // equal paths match either way. With "/u/cloud" as the sync folder, "/u/cloud/state" is refused
  // and "/u/cloud2" passes. Canonical paths keep a link from hiding the nesting.
  if (starts_with_components(*state, *root) || starts_with_components(*root, *state))
    return std::unexpected(ErrorCode::Invalid);
  // Runs after every check on the two folders, so a refused pair leaves no new folders behind.
  if (auto layout = create_folder_layout(*root, fs); !layout) return std::unexpected(layout.error());
  return SyncRoot{*root, *state / std::string(kJournalFileName)};
}

Result<SyncRoot> create_sync_root(const stdfs::path& sync_folder, const stdfs::path& state_folder, FileSystem& fs) {
  std::error_code ec;
  // create_missing_directories starts at "/", so a relative path passed as it is would be created
  // below the system's root instead of the current directory.
  const stdfs::path absolute = stdfs::absolute(sync_folder, ec);
  if (ec) return std::unexpected(ErrorCode::Io);
  if (auto made = create_missing_directories(absolute, fs); !made) return std::unexpected(made.error());
  return open_sync_root(sync_folder, state_folder, fs);
}

namespace {

// ASCII letters folded, every other byte compared as it is.
char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The second argument must already be lower case, because only the first is folded; an upper-case
// ASCII letter in it would never match.
bool same_folded(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (fold_ascii(text[i]) != lower[i]) return false;
  return true;
}

bool starts_folded(std::string_view text, std::string_view lower) {
  return text.size() >= lower.size() && same_folded(text.substr(0, lower.size()), lower);
}

bool ends_folded(std::string_view text, std::string_view lower) {
  return text.size() >= lower.size() && same_folded(text.substr(text.size() - lower.size()), lower);
}

}  // namespace

// Called for every entry of every walk: it compares in place, without a
// folded copy of the name.
bool is_ignored_name(std::string_view relative_path) {
  const std::size_t slash = relative_path.rfind('/');
  // Only the last component decides: "x.tmp/a.txt" is kept, while "x/a.TMP" is ignored.
  const std::string_view n = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
  if (starts_folded(n, "~$")) return true;
  // Both ends must match, so ".~lock.a.odt#" is ignored and ".~lock.a.odt" is not.
  if (starts_folded(n, ".~lock.") && n.ends_with("#")) return true;
  if (same_folded(n, "thumbs.db") || same_folded(n, "desktop.ini")) return true;
  // The suffix must end the name: "a.part" is ignored, "a.part1" is not, and a file named just
  // ".tmp" is.
  for (std::string_view suffix : {".tmp", ".crdownload", ".part", ".partial"})
    if (ends_folded(n, suffix)) return true;
  return false;
}

bool is_layout_folder(std::string_view relative_path) {
  const auto parts = split(relative_path);
  if (parts.empty() || !same_upper(parts[0], kAlwaysAvailableFolder)) return false;
  if (parts.size() == 1) return true;
  // A second component with any other name is an ordinary user folder, as is everything deeper.
  return parts.size() == 2 && is_subfolder_name(parts[1]);
}

bool in_layout_subfolder(std::string_view relative_path) {
  const auto parts = split(relative_path);
  // Three parts mean there is something inside the subfolder: "Всегда доступно/Документы/a.txt"
  // qualifies, while "Всегда доступно/Документы" does not.
  return parts.size() >= 3 && same_upper(parts[0], kAlwaysAvailableFolder) && is_subfolder_name(parts[1]);
}

bool is_always_available(std::string_view relative_path) {
  const std::size_t slash = relative_path.find('/');
  // Without a slash the path is a single top-level name, which covers the folder itself.
  if (slash == std::string_view::npos) return false;
  return same_lower(relative_path.substr(0, slash), kAlwaysAvailableFolder);
}

std::uint64_t now_unix_seconds(const Clock& clock) { return clock.unix_seconds(); }

}  // namespace sc
