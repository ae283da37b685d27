#include "desktop-core/sync/folder_walker.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "desktop-core/paths/checked_paths.h"
#include "desktop-core/paths/path_rules.h"
#include "desktop-core/paths/unicode_text.h"
#include "desktop-core/sync/sync_root.h"

namespace sc {
namespace {

// Helper threads that list folders ahead of the walk, and how many folders
// may be listed (each holding its open handle) before the walk takes them.
constexpr unsigned kListingThreads = 3;
constexpr std::size_t kMaxListedAhead = 32;

struct Candidate {
  std::string name;
  std::string key;  // upper-cased name
  FileStat stat;
};

// A folder the walk will take: opened from its parent's handle and listed,
// by a helper thread or by the walk itself.
struct FolderVisit {
  enum class State : std::uint8_t { Waiting, Queued, Running, Done };

  std::shared_ptr<UniqueFd> parent;
  std::string name;
  std::string prefix;      // relative path with a trailing '/'
  std::string key_prefix;  // its key with a trailing '/'
  std::uint64_t inode = 0;

  State state = State::Waiting;  // guarded by the prefetch's mutex
  Status status;
  std::shared_ptr<UniqueFd> dir;
  FileStat stat;
  std::vector<Candidate> candidates;  // sorted by key, then name
  std::vector<SkippedEntry> skipped;  // in the order met
};

// Whether `name` is exactly a download file's name: the prefix followed by
// 32 lower-case hex characters.
bool is_download_file_name(std::string_view name) {
  if (!name.starts_with(kDownloadPrefix) || name.size() != kDownloadPrefix.size() + kDownloadSuffixChars) return false;
  for (const char c : name.substr(kDownloadPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A download file left by a pass that was killed is never used again:
// removed when it is a regular file (a link or anything else of that name
// is left alone, and nothing is followed). A failure leaves it for the next
// walk.
void remove_download_leftover(FileSystem& fs, int dir, const std::string& name) {
  if (!is_download_file_name(name)) return;
  auto stat = fs.stat_at(dir, name);
  if (!stat || stat->kind != FileKind::Regular) return;
  (void)fs.unlink_at(dir, name, false);
}

// Sorts by key, then name. The entries come in the file system's order, so
// nearly every one moves: their positions are sorted and each entry is then
// moved once, rather than shifted along by every exchange of the sort.
void sort_candidates(std::vector<Candidate>& candidates) {
  const auto before = [](const Candidate& a, const Candidate& b) {
    const int keys = a.key.compare(b.key);
    return keys != 0 ? keys < 0 : a.name < b.name;
  };
  if (std::is_sorted(candidates.begin(), candidates.end(), before)) return;
  std::vector<std::size_t> order(candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return before(candidates[a], candidates[b]); });
  std::vector<Candidate> sorted;
  sorted.reserve(candidates.size());
  for (const std::size_t i : order) sorted.push_back(std::move(candidates[i]));
  candidates = std::move(sorted);
}

// Reads a folder's entries and looks at each: what is a file or a folder of
// the walk becomes a candidate, the rest is skipped or ignored.
Status list_entries(FileSystem& fs, std::uint64_t device, int dir, const std::string& prefix,
                    std::vector<Candidate>& candidates, std::vector<SkippedEntry>& skipped, bool remove_leftovers) {
  auto names = fs.list_dir(dir);
  if (!names) return std::unexpected(ErrorCode::Io);
  candidates.reserve(names->size());
  for (auto& name : *names) {
    if (name.starts_with(kDownloadPrefix)) {
      if (remove_leftovers) remove_download_leftover(fs, dir, name);
      continue;
    }
    // The relative path is only needed to report a skipped entry.
    const auto skip = [&](SkipReason reason) { skipped.push_back({prefix + name, reason}); };
    if (!is_valid_utf8(name)) {
      skipped.push_back({printable_utf8(prefix + name), SkipReason::NotUnicode});
      continue;
    }
    if (check_name(name) != NameFault::None) {
      skip(SkipReason::BreaksPathRules);
      continue;
    }
    auto key = unicode_upper(name);
    if (!key) {
      skip(SkipReason::BreaksPathRules);
      continue;
    }
    auto stat = fs.stat_at(dir, name);
    if (!stat && stat.error() == ENOENT) continue;  // removed since the listing: absent
    if (!stat) return std::unexpected(ErrorCode::Io);
    switch (stat->kind) {
      case FileKind::Link:
        skip(SkipReason::Link);
        continue;
      case FileKind::Directory:
        if (stat->mount_root || stat->device != device) {
          skip(SkipReason::MountPoint);
          continue;
        }
        break;
      case FileKind::Regular:
        if (is_ignored_name(name)) continue;
        break;
      default:
        skip(SkipReason::NotRegularFile);
        continue;
    }
    candidates.push_back({std::move(name), std::move(*key), *stat});
  }
  sort_candidates(candidates);
  return {};
}

// Opens a folder from its parent's handle, checks it is still the folder the
// parent listed, and lists it.
Status open_and_list(FileSystem& fs, std::uint64_t device, FolderVisit& visit, bool remove_leftovers,
                     FolderWatch* watch) {
  auto dir = open_dir_at(fs, visit.parent->get(), visit.name);
  if (!dir) return std::unexpected(ErrorCode::Io);
  auto stat = fs.stat_fd(dir->get());
  if (!stat || stat->inode != visit.inode || stat->device != device) return std::unexpected(ErrorCode::Io);
  if (watch != nullptr) watch->watch(dir->get());
  visit.dir = std::make_shared<UniqueFd>(std::move(*dir));
  visit.stat = *stat;
  return list_entries(fs, device, visit.dir->get(), visit.prefix, visit.candidates, visit.skipped, remove_leftovers);
}

// The helper threads and the queue of folders they list. The walk offers the
// folders it will take next and, when it takes one, either finds it listed,
// waits for the helper listing it, or lists it itself when no helper has
// started on it.
class FolderPrefetch {
 public:
  FolderPrefetch(FileSystem& fs, std::uint64_t device, bool remove_leftovers, FolderWatch* watch)
      : fs_(fs), device_(device), remove_leftovers_(remove_leftovers), watch_(watch) {
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned threads = cores > 1 ? std::min(kListingThreads, cores - 1) : 0;
    for (unsigned i = 0; i < threads; ++i) {
      try {
        helpers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer helpers, or none: the walk lists everything itself
      }
    }
  }

  ~FolderPrefetch() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    helpers_.clear();  // joins; a helper finishes the folder it is listing
  }

  FolderPrefetch(const FolderPrefetch&) = delete;
  FolderPrefetch& operator=(const FolderPrefetch&) = delete;

  // Queues the folders at the top of the walk's stack (the next it takes)
  // that are not queued yet, as long as few enough are listed ahead.
  void offer(const std::vector<std::shared_ptr<FolderVisit>>& stack) {
    if (helpers_.empty()) return;
    std::vector<std::shared_ptr<FolderVisit>> fresh;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = stack.size(); i > 0 && ahead_ < kMaxListedAhead; --i) {
        const auto& visit = stack[i - 1];
        if (stack.size() - i >= kMaxListedAhead) break;
        if (visit->state != FolderVisit::State::Waiting) continue;
        visit->state = FolderVisit::State::Queued;
        ++ahead_;
        fresh.push_back(visit);
      }
      // Helpers take from the back: the top of the stack goes last.
      queue_.insert(queue_.end(), fresh.rbegin(), fresh.rend());
    }
    if (!fresh.empty()) work_ready_.notify_all();
  }

  // Makes sure the folder is listed, listing it here if no helper started.
  void finish(FolderVisit& visit) {
    std::unique_lock lock(mutex_);
    switch (visit.state) {
      case FolderVisit::State::Waiting:
      case FolderVisit::State::Queued: {
        if (visit.state == FolderVisit::State::Queued) --ahead_;
        visit.state = FolderVisit::State::Running;  // a helper meeting it in the queue passes it by
        lock.unlock();
        visit.status = open_and_list(fs_, device_, visit, remove_leftovers_, watch_);
        lock.lock();
        visit.state = FolderVisit::State::Done;
        return;
      }
      case FolderVisit::State::Running:
        listed_.wait(lock, [&] { return visit.state == FolderVisit::State::Done; });
        --ahead_;
        return;
      case FolderVisit::State::Done:
        --ahead_;
        return;
    }
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      std::shared_ptr<FolderVisit> visit = std::move(queue_.back());
      queue_.pop_back();
      if (visit->state != FolderVisit::State::Queued) continue;  // the walk took it itself
      visit->state = FolderVisit::State::Running;
      lock.unlock();
      Status status = open_and_list(fs_, device_, *visit, remove_leftovers_, watch_);
      lock.lock();
      visit->status = std::move(status);
      visit->state = FolderVisit::State::Done;
      listed_.notify_all();
    }
  }

  FileSystem& fs_;
  const std::uint64_t device_;
  const bool remove_leftovers_;
  FolderWatch* const watch_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable listed_;
  std::vector<std::shared_ptr<FolderVisit>> queue_;
  std::size_t ahead_ = 0;  // queued or listed by a helper, not yet taken by the walk
  bool stopping_ = false;
  std::vector<std::jthread> helpers_;  // last: joined before the rest goes
};

class Walker {
 public:
  Walker(FileSystem& fs, const SpellingLookup& spellings, std::vector<SkippedEntry>& skipped,
         const FileVisitor& visit, bool remove_leftovers, FolderWatch* watch)
      : fs_(fs),
        spellings_(spellings),
        skipped_(skipped),
        visit_(visit),
        remove_leftovers_(remove_leftovers),
        watch_(watch) {}

  Status walk(const std::filesystem::path& root) {
    auto opened = open_directory(root, fs_);
    if (!opened) return std::unexpected(ErrorCode::Io);
    root_ = std::make_shared<UniqueFd>(std::move(*opened));
    auto root_stat = fs_.stat_fd(root_->get());
    if (!root_stat) return std::unexpected(ErrorCode::Io);
    const std::uint64_t device = root_stat->device;
    if (watch_ != nullptr) watch_->watch(root_->get());
    std::vector<Candidate> candidates;
    std::vector<SkippedEntry> skipped;
    if (auto listed = list_entries(fs_, device, root_->get(), "", candidates, skipped, remove_leftovers_); !listed)
      return listed;
    if (auto done = take(root_, *root_stat, "", "", candidates, skipped); !done) return done;
    if (stack_.empty()) return {};

    FolderPrefetch prefetch(fs_, device, remove_leftovers_, watch_);
    prefetch.offer(stack_);
    while (!stack_.empty()) {
      std::shared_ptr<FolderVisit> next = std::move(stack_.back());
      stack_.pop_back();
      prefetch.finish(*next);
      if (!next->status) return next->status;
      if (auto done = take(next->dir, next->stat, next->prefix, next->key_prefix, next->candidates, next->skipped);
          !done)
        return done;
      prefetch.offer(stack_);
    }
    return {};
  }

  [[nodiscard]] std::shared_ptr<UniqueFd> root() const { return root_; }

 private:
  // Hands out one listed folder: its skipped entries, the spelling kept of
  // each key, its files to the visitor and its folders to the stack.
  Status take(const std::shared_ptr<UniqueFd>& dir, const FileStat& dir_stat, const std::string& prefix,
              const std::string& key_prefix, std::vector<Candidate>& candidates,
              std::vector<SkippedEntry>& skipped) {
    ++folder_serial_;
    skipped_.insert(skipped_.end(), std::make_move_iterator(skipped.begin()),
                    std::make_move_iterator(skipped.end()));
    for (std::size_t first = 0; first < candidates.size();) {
      std::size_t end = first + 1;
      while (end < candidates.size() && candidates[end].key == candidates[first].key) ++end;
      std::size_t kept = first;
      if (end - first > 1) {
        if (const std::string* spelling = spellings_ ? spellings_(key_prefix + candidates[first].key) : nullptr) {
          for (std::size_t i = first; i < end; ++i)
            if (prefix + candidates[i].name == *spelling) kept = i;
        }
        for (std::size_t i = first; i < end; ++i)
          if (i != kept) skipped_.push_back({prefix + candidates[i].name, SkipReason::SameKey});
      }
      Candidate& c = candidates[kept];
      std::string path = prefix + c.name;
      std::string key = key_prefix + c.key;
      if (c.stat.kind == FileKind::Directory) {
        auto visit = std::make_shared<FolderVisit>();
        visit->parent = dir;
        visit->name = std::move(c.name);
        visit->prefix = std::move(path) + "/";
        visit->key_prefix = std::move(key) + "/";
        visit->inode = c.stat.inode;
        stack_.push_back(std::move(visit));
      } else if (auto done = visit_(FoundFile{folder_serial_, prefix, dir_stat, path, key, c.stat}); !done) {
        return done;
      }
      first = end;
    }
    return {};
  }

  FileSystem& fs_;
  const SpellingLookup& spellings_;
  std::vector<SkippedEntry>& skipped_;
  const FileVisitor& visit_;
  const bool remove_leftovers_;
  FolderWatch* const watch_;
  std::vector<std::shared_ptr<FolderVisit>> stack_;
  std::shared_ptr<UniqueFd> root_;
  std::size_t folder_serial_ = 0;
};

}  // namespace

Status walk_folder_tree(const std::filesystem::path& root, FileSystem& fs, const SpellingLookup& spellings,
                        std::vector<SkippedEntry>& skipped, const FileVisitor& visit,
                        std::shared_ptr<UniqueFd>* root_handle, bool remove_download_leftovers,
                        FolderWatch* watch) {
  Walker walker(fs, spellings, skipped, visit, remove_download_leftovers, watch);
  auto walked = walker.walk(root);
  if (walked && root_handle != nullptr) *root_handle = walker.root();
  return walked;
}

}  // namespace sc
