/*
 * Turns the platform's volumes into the disks offered to the user, and writes the records as JSON
 * objects for the page. The writers are plain sequences of key and value calls already in sorted
 * order, so a new member belongs at its sorted place.
 */
#include "desktop/src/shell_core/records.h"

#include <algorithm>
#include <string>

#include "core/utf8.h"

namespace sc::shell {
namespace {

template <typename T>
void optional_number(json::Writer& out, const std::optional<T>& value) {
  // Presence decides, not the value: a stored 0 is written as 0 and only an absent value as null.
  if (value) {
    out.u64(static_cast<std::uint64_t>(*value));
  } else {
    out.null();
  }
}

void optional_text(json::Writer& out, const std::optional<std::string>& value) {
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

}  // namespace

std::vector<DiskChoice> list_disks(const DiskListing& listing) {
  std::vector<DiskChoice> disks;
  // Calling an empty std::function would throw, so a missing listing gives an empty list.
  if (!listing) return disks;
  std::vector<Volume> volumes = listing();
  // Equal entries keep the order of the listing, which decides which of two repeated paths
  // survives below.
  std::stable_sort(volumes.begin(), volumes.end(), [](const Volume& a, const Volume& b) {
    if (a.holds_home != b.holds_home) return a.holds_home;
    return a.path < b.path;
  });
  for (auto& volume : volumes) {
    // Filtering comes before the repeats are dropped: of two volumes at one path, the first with
    // total 0 and the second with 100, the second is still offered.
    if (volume.total == 0 || !is_valid_utf8(volume.path)) continue;
    disks.push_back(DiskChoice{.path = std::move(volume.path), .free = volume.free});
  }
  // std::unique compares neighbours only and keeps the first, so it depends on the sort having put
  // equal paths side by side.
  disks.erase(std::unique(disks.begin(), disks.end(),
                          [](const DiskChoice& a, const DiskChoice& b) { return a.path == b.path; }),
              disks.end());
  return disks;
}

// Members in byte order of their names.
void write_storage(json::Writer& out, const Storage& s) {
  out.begin_object();
  out.key("always_limit_bytes").u64(s.always_limit_bytes);
  out.key("always_used_bytes").u64(s.always_used_bytes);
  out.key("grace_until");
  if (s.grace_until) {
    // std::to_string keeps the sign of a signed value, while the unsigned cast in optional_number
    // would turn -1 into 18446744073709551615.
    out.raw(std::to_string(*s.grace_until));
  } else {
    out.null();
  }
  out.key("mass_delete_count");
  optional_number(out, s.mass_delete_count);
  out.key("mass_delete_seconds");
  optional_number(out, s.mass_delete_seconds);
  out.key("quota_bytes").u64(s.quota_bytes);
  out.key("stop_percent");
  optional_number(out, s.stop_percent);
  out.key("trash_bytes");
  optional_number(out, s.trash_bytes);
  out.key("trash_days");
  optional_number(out, s.trash_days);
  out.key("used_bytes").u64(s.used_bytes);
  out.key("warn_percent");
  optional_number(out, s.warn_percent);
  out.end_object();
}

// Only last_seen_minutes and name can come out as null.
void write_device(json::Writer& out, const DeviceRow& d) {
  out.begin_object();
  out.key("id").string(d.id);
  out.key("kind").string(d.kind);
  out.key("last_seen_minutes");
  optional_number(out, d.last_seen_minutes);
  out.key("name");
  optional_text(out, d.name);
  out.key("online").boolean(d.online);
  out.key("status").string(d.status);
  out.key("this_device").boolean(d.this_device);
  out.end_object();
}

void write_disk(json::Writer& out, const DiskChoice& disk) {
  out.begin_object();
  out.key("free").u64(disk.free);
  out.key("path").string(disk.path);
  out.end_object();
}

void write_invite(json::Writer& out, const Invite& invite) {
  out.begin_object();
  out.key("id").string(invite.id);
  out.key("revoked").boolean(invite.revoked);
  out.key("used_by");
  optional_text(out, invite.used_by);
  out.end_object();
}

}  // namespace sc::shell
