#pragma once
// Tells whether the sync folder may have changed since a walk began, so that
// a cycle need not walk a folder that nobody touched.
//
// A walk arms the watch folder by folder: it asks for each folder to be
// watched after opening it and before reading its entries, so a change made
// to a folder after the walk read it is always seen, and a change made
// before is in what the walk read. Every change counts, also one the walk
// itself saw (a change during the walk makes the next walk full), and one
// the pass made (its downloads and deletions): after them one more walk
// reads the folder as it is, and the watch vouches for that.
//
// The watch vouches only for what the system reports: writes through a
// memory mapping, for one, report nothing, so the caller still walks the
// folder now and then (see quiet_cycles in the shell).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace sc {

class FolderWatch {
 public:
  virtual ~FolderWatch() = default;

  // A walk of the folder begins: what happened before is forgotten (the walk
  // reads its result) and every change from now on counts.
  virtual void begin_walk() = 0;
  // The walk is about to read the entries of the folder open as `dir`. The
  // walk's helper threads call this too, so it may be called from several
  // threads at once. A folder that cannot be watched (a file system not
  // known to report every change, no watch left) leaves the walk without a
  // vouch.
  virtual void watch(int dir) = 0;
  // The walk has ended; `complete` when it read the whole folder. Folders it
  // did not meet this time (gone, moved out) are no longer watched.
  virtual void end_walk(bool complete) = 0;
  // True only when the last walk was complete, every folder it met was
  // watched, and nothing changed in any of them since that walk began.
  [[nodiscard]] virtual bool unchanged() = 0;
};

// The file systems known to report every change made through the system to
// their folders (local disks and memory): the system watch is trusted only on
// these. Network and user-space file systems may change behind its back.
[[nodiscard]] std::span<const std::int64_t> local_file_system_types();

// The system's watch (inotify on Linux). `trusted_types` are the statfs types
// of the file systems it vouches for. Nothing when the system gives no watch
// (no inotify instance left).
[[nodiscard]] std::unique_ptr<FolderWatch> make_system_folder_watch(
    std::span<const std::int64_t> trusted_types = local_file_system_types());

}  // namespace sc
