#pragma once
// The small records that travel from the service or the computer into the
// view and on to the page: storage figures, devices, invitations (read by the
// wire layer) and the disks offered for the reserve, with their page forms.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "desktop-core/wire/device_row.h"
#include "desktop-core/wire/invite.h"
#include "desktop-core/wire/storage.h"

namespace sc::shell {

// One disk offered for the reserve: the folder on it where the reserve goes
// and the disk's free bytes.
struct DiskChoice {
  std::string path;
  std::uint64_t free = 0;
  bool operator==(const DiskChoice&) const = default;
};

// One volume as the disk listing reports it: the folder on it where this
// user's reserve goes (its bytes as the system gives them, not necessarily
// UTF-8), its size and free bytes (a total of 0 when the size cannot be
// read), and whether it is the disk that holds the user's home.
struct Volume {
  std::string path;
  std::uint64_t total = 0;
  std::uint64_t free = 0;
  bool holds_home = false;
};

// The seam to the platform's disk listing (mount table and file-system
// figures on Linux); tests pass their own.
using DiskListing = std::function<std::vector<Volume>()>;

// The disks to offer: volumes with a UTF-8 path and a non-zero total, the
// home's disk first (the page picks the first disk it can use), then the
// others sorted by path (byte order, stable), a path repeated right after
// itself dropped. Cannot fail; an empty list is a valid result.
[[nodiscard]] std::vector<DiskChoice> list_disks(const DiskListing& listing);

// Page forms inside the model reply: every member written (absent values as
// null), members in byte order of their names like the reply itself.
void write_storage(json::Writer& out, const Storage& storage);
void write_device(json::Writer& out, const DeviceRow& device);
void write_disk(json::Writer& out, const DiskChoice& disk);
void write_invite(json::Writer& out, const Invite& invite);

}  // namespace sc::shell
