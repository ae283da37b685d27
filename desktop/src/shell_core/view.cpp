/*
 * Turns the shared view into the JSON text the page reads and groups the small updates that must
 * change several view members together. For a reply, view_to_json lists a name and a writer
 * function per sent member, reply_room sizes the buffer, and write_sorted orders the names and
 * runs the writers. Nothing here takes the lock: callers such as apply_catalog hold it around the
 * call. The error functions share error_from_cycle, which decides whether a later cycle may
 * replace or clear the message.
 */
#include "desktop/src/shell_core/view.h"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

#include "core/base64.h"
#include "core/secret.h"

namespace sc::shell {
namespace {

constexpr std::string_view kQrPrefix = "data:image/png;base64,";

// Room for one text in the reply: every byte escaped to six at most, quotes
// and a member name around it.
std::size_t text_room(std::string_view text) { return text.size() * 6 + 64; }

// An upper bound of the reply's length. The writer's buffer is reserved this
// large up front, so it never reallocates and leaves no copy of the secrets
// behind in freed memory.
std::size_t reply_room(const View& v) {
  // The fixed part stands for what is not added below: the numbers, the flags and the storage
  // record.
  std::size_t room = 4096;
  // A text member added to the view must be added here too, or the bound no longer holds and the
  // buffer may grow, leaving secrets in freed memory. The explicit conversions give the braced
  // list the single element type it needs.
  for (std::string_view text :
       {std::string_view(v.version), std::string_view(v.log_path), std::string_view(v.update_notice),
        std::string_view(v.update_ready), std::string_view(v.default_folder), std::string_view(v.status),
        std::string_view(v.error), std::string_view(v.folder), std::string_view(v.disk),
        std::string_view(v.pair_text), std::string_view(v.pair_code), v.sheet.view(), v.qr.view(),
        v.invite_link.view(), std::string_view(v.status_text)}) {
    // A 10-byte text counts as 10 * 6 + 64 = 124 bytes.
    room += text_room(text);
  }
  for (const auto& d : v.disks) room += text_room(d.path) + 64;
  for (const auto& i : v.invites) room += text_room(i.id) + text_room(i.used_by.value_or("")) + 64;
  for (const auto& d : v.devices) {
    room += text_room(d.id) + text_room(d.name.value_or("")) + text_room(d.kind) + text_room(d.status) + 256;
  }
  return room;
}

void optional_u64(json::Writer& out, const std::optional<std::uint64_t>& value) {
  if (value) {
    out.u64(*value);
  } else {
    out.null();
  }
}

using Member = std::pair<std::string_view, std::function<void(json::Writer&)>>;

// Sorting here lets callers list members in any order. A name that begins another comes first, so
// "pending" precedes "pending_bytes". Equal names would both be written, so each must be unique.
void write_sorted(json::Writer& out, std::vector<Member> members) {
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.first < b.first; });
  out.begin_object();
  for (const auto& [name, write] : members) {
    out.key(name);
    write(out);
  }
  out.end_object();
}

// The writer keeps a reference to the vector, not a copy, so the vector must outlive it; a
// temporary would dangle.
template <typename T, typename WriteOne>
std::function<void(json::Writer&)> list_of(const std::vector<T>& items, WriteOne write_one) {
  return [&items, write_one](json::Writer& out) {
    out.begin_array();
    for (const auto& item : items) write_one(out, item);
    out.end_array();
  };
}

// Captures only the view of the characters, so no further copy of a secret such as the sheet is
// made; the text must stay alive and unchanged until the writer has run.
std::function<void(json::Writer&)> text(std::string_view value) {
  return [value](json::Writer& out) { out.string(value); };
}
std::function<void(json::Writer&)> number(std::uint64_t value) {
  return [value](json::Writer& out) { out.u64(value); };
}
std::function<void(json::Writer&)> flag(bool value) {
  return [value](json::Writer& out) { out.boolean(value); };
}

}  // namespace

// The members are read in two stages: numbers and flags are copied while the list is built, texts
// and lists only when write_sorted runs. The view must therefore not change during the call.
SecretText view_to_json(const View& v) {
  std::vector<Member> members;
  members.reserve(kViewMemberCount);
  members.emplace_back("version", text(v.version));
  members.emplace_back("log_path", text(v.log_path));
  members.emplace_back("update_notice", text(v.update_notice));
  members.emplace_back("update_ready", text(v.update_ready));
  members.emplace_back("update_important", flag(v.update_important));
  members.emplace_back("night_updates", flag(v.night_updates));
  members.emplace_back("close_to_tray", flag(v.close_to_tray));
  members.emplace_back("quota", number(v.quota));
  members.emplace_back("disks", list_of(v.disks, write_disk));
  members.emplace_back("default_folder", text(v.default_folder));
  members.emplace_back("step", number(v.step));
  members.emplace_back("status", text(v.status));
  members.emplace_back("error", text(v.error));
  members.emplace_back("busy", flag(v.busy));
  members.emplace_back("folder", text(v.folder));
  members.emplace_back("disk", text(v.disk));
  members.emplace_back("bytes", number(v.bytes));
  members.emplace_back("pair_text", text(v.pair_text));
  members.emplace_back("pair_code", text(v.pair_code));
  members.emplace_back("pair_side", number(v.pair_side));
  members.emplace_back("sheet", text(v.sheet.view()));
  members.emplace_back("qr", text(v.qr.view()));
  members.emplace_back("recovery_required", flag(v.recovery_required));
  members.emplace_back("confirm_again", flag(v.confirm_again));
  members.emplace_back("invites", list_of(v.invites, write_invite));
  members.emplace_back("invite_link", text(v.invite_link.view()));
  members.emplace_back("invite_site_missing", flag(v.invite_site_missing));
  members.emplace_back("storage", [&v](json::Writer& out) {
    if (v.storage) {
      write_storage(out, *v.storage);
    } else {
      out.null();
    }
  });
  members.emplace_back("file_count", number(v.file_count));
  members.emplace_back("file_revision", number(v.file_revision));
  members.emplace_back("devices", list_of(v.devices, write_device));
  members.emplace_back("checked", [&v](json::Writer& out) { optional_u64(out, v.checked); });
  members.emplace_back("pending", number(v.pending));
  members.emplace_back("pending_bytes", number(v.pending_bytes));
  members.emplace_back("status_text", text(v.status_text));
  members.emplace_back("trash_count", number(v.trash_count));
  members.emplace_back("trash_revision", number(v.trash_revision));
  members.emplace_back("mass_count", number(v.mass_count));
  members.emplace_back("update_requested", flag(v.update_requested));

  json::Writer out(reply_room(v));
  write_sorted(out, std::move(members));
  return SecretText(out.take());
}

// Emptying last_catalog_version as well makes apply_catalog treat the next catalogue as new,
// whatever its version.
void reset_view_after_sign_out(View& view) {
  const bool night_updates = view.night_updates;
  const bool close_to_tray = view.close_to_tray;
  view = View{};  // the SecretText members wipe what they held
  view.night_updates = night_updates;
  view.close_to_tray = close_to_tray;
}

void set_status(View& view, std::string_view status, std::string_view text) {
  view.status.assign(status);
  view.status_text.assign(text);
}

// Replaces a cycle's message too, and clearing the flag keeps the next good cycle from removing
// this one.
void show_error(View& view, std::string_view message) {
  view.error.assign(message);
  view.error_from_cycle = false;
}

void show_cycle_error(View& view, std::string_view message) {
  // An action's message wins over a cycle's; an empty line or an earlier cycle's message is
  // overwritten.
  if (!view.error.empty() && !view.error_from_cycle) return;
  view.error.assign(message);
  view.error_from_cycle = true;
}

void clear_error(View& view) {
  view.error.clear();
  view.error_from_cycle = false;
}

void clear_cycle_error(View& view) {
  if (view.error_from_cycle) clear_error(view);
}

void set_pair_status(View& view, std::uint8_t side, std::string_view text, std::string_view code) {
  view.pair_side = side;
  view.pair_text.assign(text);
  view.pair_code.assign(code);
}

// Passing kStepWorking is what makes Worker::at_working_step true. The bytes given here last until
// run_sync_cycle stores the result of check_reserve.
void set_folders(View& view, std::uint8_t step, std::string_view folder, std::string_view disk,
                 std::uint64_t bytes) {
  view.step = step;
  view.folder.assign(folder);
  view.disk.assign(disk);
  view.bytes = bytes;
}

void set_sheet(View& view, std::string_view code_text, ByteView png) {
  std::string encoded = base64_encode(png);
  std::string url;
  // Reserving the full length keeps the appends from reallocating and leaving part of the QR text
  // unwiped. A 3000-byte PNG gives 4000 base64 characters, 4022 with the prefix.
  url.reserve(kQrPrefix.size() + encoded.size());
  url.append(kQrPrefix).append(encoded);
  // A std::string does not clear its memory when destroyed, so the intermediate copy is wiped by
  // hand.
  wipe_string(encoded);
  view.sheet = SecretText::copy_of(code_text);
  view.qr = SecretText(std::move(url));
}

void clear_sheet(View& view) {
  view.sheet.wipe();
  view.qr.wipe();
}

}  // namespace sc::shell
