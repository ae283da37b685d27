#pragma once
// Whether a sync cycle may leave the sync folder unwalked.
//
// A cycle at rest still asks the service everything it asks every 3 s, but
// walking and statting every file of a large folder was nearly all of its
// cost. A cycle therefore skips the walk (the rows stay as they are and the
// pass is told the folder is as its last walk saw it) only while all of this
// holds:
//  - the last good cycle's pass found nothing to do, and that cycle changed
//    no row: its listing matched the rows, no progress event changed one,
//    and its catalogue left them as they were. The rows are then what any
//    number of such cycles would leave, so a cycle that repeats them without
//    reporting anything shows the same. Failed cycles since (no connection,
//    say) count only when they changed a row: a failure changes no row's
//    name, size or date, so the folder at rest stays unwalked while the
//    computer is offline too;
//  - no action ran since (an action may change the folder, the rows or the
//    session);
//  - the sync folder's path still leads to the directory last walked;
//  - the folder watch armed by the last full walk vouches that nothing in
//    the folder changed since that walk began (a change made by the pass
//    itself counts too, so after its own downloads one more full cycle
//    reads the folder, and then cycles are quiet again);
//  - the last full walk whose cycle went on to a good pass began less than
//    five minutes ago by the worker's clock, for the changes no watch
//    reports (writes through a memory mapping or through a hard link outside
//    the folder, say). A walk whose cycle failed, before its pass or in it,
//    compared nothing: the walk stays due until a cycle that walks ends
//    well, however many cycles fail meanwhile.
//
// A cycle that walks does so before its first request only after a change
// the watch reports (the rows show it at once, offline too) or when no walk
// began in the last five minutes (the rows stay within five minutes of the
// folder while cycles fail, as at rest). Any other walk waits until the
// service has answered the requests before the pass. So while cycles fail
// before their pass (offline, say) the folder is walked no more often than
// at rest, and the first cycle that ends well after them is either quiet on
// the terms above or has compared the folder as a walk of its own saw it:
// an edit no watch reports is published by the first good cycle at least
// five minutes after it, whatever failed between. (A pass that finishes a
// change an earlier pass left pending does only that; the good cycle after
// it publishes the rest.)
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/clock.h"
#include "desktop-core/sync/folder_watch.h"
#include "desktop-core/sync/local_scan.h"

namespace sc::shell {

// The longest time between two full walks of the sync folder.
inline constexpr std::chrono::minutes kLongestWithoutWalk{5};

// Makes the watch of the sync folder; nothing when none can be had, and then
// every cycle walks.
using MakeFolderWatch = std::function<std::unique_ptr<FolderWatch>()>;

class QuietCycles {
 public:
  explicit QuietCycles(MakeFolderWatch make_watch = {}) : make_watch_(std::move(make_watch)) {}

  enum class Walk : std::uint8_t {
    // The folder may have changed since the last walk (or the watch cannot
    // tell): the cycle walks, and the last pass's word that it found nothing
    // to do is about a folder that may no longer be there.
    Changed,
    // Nothing changed, but the cycle walks: five minutes have passed, or the
    // last cycles did not settle.
    Due,
    // The cycle may leave the folder unwalked, if the last pass found nothing
    // to do (the caller's part).
    Skip,
  };
  // What this cycle must do with `folder` at `now` (see above).
  [[nodiscard]] Walk walk_needed(const std::filesystem::path& folder, MonoTime now, FileSystem& fs);
  // Whether a cycle at `now` that walks (`walk` as walk_needed gave it)
  // walks before its first request rather than just before its pass (see
  // above).
  [[nodiscard]] bool walk_first(Walk walk, MonoTime now) const;

  // A full walk of `folder` begins at `now`: gives the watch for the walk to
  // arm, or null when there is none (every cycle then walks).
  [[nodiscard]] FolderWatch* begin_walk(const std::filesystem::path& folder, MonoTime now);
  // The walk has ended with this result; `fs` reads the walked folder's
  // identity.
  void end_walk(const Result<ListedWalk>& walked, FileSystem& fs);

  // This cycle changed a row (its listing, or a progress event).
  void rows_changed() { rows_changed_ = true; }
  // The cycle is over. A good one (`good`) is `settled` when its pass found
  // nothing to do and its catalogue left the rows as they were; a failed
  // one keeps what the last good one left unless it changed a row. A good
  // cycle that walked starts the five minutes again from its walk's
  // beginning; after a failed one that walked, the walk stays due (see
  // walk_first for where in the next cycle it comes).
  void cycle_ended(bool good, bool settled);
  // An action ran, or the cycle could not run: the next cycle walks.
  void forget() { settled_ = false; }

 private:
  struct Walked {
    std::filesystem::path folder;     // as the settings give it
    std::filesystem::path canonical;  // where it led
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
  };

  MakeFolderWatch make_watch_;
  std::unique_ptr<FolderWatch> watch_;
  std::filesystem::path watched_folder_;  // the folder `watch_` was made for
  std::optional<Walked> walked_;          // the last complete walk
  MonoTime walk_began_{};  // the last walk whose cycle ended well
  std::optional<MonoTime> last_walk_;  // the last walk begun, whatever its cycle did
  // The walk of a cycle that has not ended well yet: the walk stays due.
  std::optional<MonoTime> unfinished_walk_;
  bool rows_changed_ = false;
  bool settled_ = false;
};

}  // namespace sc::shell
