/*
 * Decides whether a cycle must walk the sync folder and keeps the evidence for that decision. In a
 * cycle that walks, begin_walk drops the last walk's record, end_walk stores the identity of the
 * directory read, and cycle_ended settles whether the walk counts. A walk that breaks off leaves
 * no record, so the next walk_needed answers Changed.
 */
#include "desktop/src/shell_core/quiet_cycles.h"

#include <fcntl.h>

#include "desktop-core/paths/checked_paths.h"

namespace sc::shell {

QuietCycles::Walk QuietCycles::walk_needed(const std::filesystem::path& folder, MonoTime now, FileSystem& fs) {
  if (!walked_ || watch_ == nullptr || walked_->folder != folder) return Walk::Changed;
  // The path may lead elsewhere now (a folder on its way renamed or
  // replaced), which no watch inside the folder reports.
  auto canonical = canonical_dir(folder);
  if (!canonical || *canonical != walked_->canonical) return Walk::Changed;
  auto stat = fs.stat_at(AT_FDCWD, canonical->string());
  if (!stat || stat->device != walked_->device || stat->inode != walked_->inode) return Walk::Changed;
  if (!watch_->unchanged()) return Walk::Changed;
  // A walk begun at minute 10 may be skipped at minute 14 and is due at 15; a clock that reads
  // earlier than 10 makes it due too.
  if (!settled_ || unfinished_walk_ || now - walk_began_ >= kLongestWithoutWalk || now < walk_began_) {
    return Walk::Due;
  }
  return Walk::Skip;
}

bool QuietCycles::walk_first(Walk walk, MonoTime now) const {
  return walk == Walk::Changed || !last_walk_ || now - *last_walk_ >= kLongestWithoutWalk || now < *last_walk_;
}

FolderWatch* QuietCycles::begin_walk(const std::filesystem::path& folder, MonoTime now) {
  walked_.reset();
  unfinished_walk_ = now;
  last_walk_ = now;
  if (watch_ == nullptr || watched_folder_ != folder) {
    watch_.reset();  // its watches end with it
    watch_ = make_watch_ ? make_watch_() : nullptr;
    watched_folder_ = folder;
  }
  if (watch_ != nullptr) watch_->begin_walk();
  return watch_.get();
}

void QuietCycles::end_walk(const Result<ListedWalk>& walked, FileSystem& fs) {
  if (watch_ != nullptr) watch_->end_walk(walked.has_value());
  if (!walked || walked->walk.root == nullptr) return;
  auto canonical = canonical_dir(watched_folder_);
  // The identity comes from the descriptor the walk held, not from the path, so a folder swapped
  // in during the walk fails the inode comparison in walk_needed.
  auto stat = fs.stat_fd(walked->walk.root->get());
  if (!canonical || !stat) return;
  walked_ = Walked{.folder = watched_folder_, .canonical = *canonical, .device = stat->device, .inode = stat->inode};
}

void QuietCycles::cycle_ended(bool good, bool settled) {
  settled_ = (good ? settled : settled_) && !rows_changed_;
  rows_changed_ = false;
  // A good cycle that skipped its walk has no unfinished walk, so it does not extend the five
  // minutes.
  if (good && unfinished_walk_) {
    walk_began_ = *unfinished_walk_;
    unfinished_walk_.reset();
  }
}

}  // namespace sc::shell
