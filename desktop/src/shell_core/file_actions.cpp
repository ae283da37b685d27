// File actions: copying files in, deleting, opening and revealing, the
// trash, and opening the sync folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <system_error>

#include "core/utf8.h"
#include "desktop-core/paths/checked_paths.h"
#include "desktop-core/paths/unique_fd.h"
#include "desktop-core/session/account_devices.h"
#include "desktop-core/sync/local_operations.h"
#include "desktop-core/sync/sync_root.h"
#include "desktop/src/shell_core/action_handler.h"

namespace sc::shell {
namespace {

// Wraps a code of the program's own as a failed result.
ActionResult fail(ErrorCode code) { return std::unexpected(ActionError::of_code(code)); }

// For failures whose text comes ready-made from the opener; the text is kept as it is.
ActionResult platform_failure(std::string text) {
  ActionError error{.kind = ActionErrorKind::Platform};
  error.platform_text = std::move(text);
  return std::unexpected(std::move(error));
}

// Takes errno's value as an argument, so callers must read errno before another call can change
// it.
ActionResult system_failure(int error_number) {
  return std::unexpected(ActionError::of_platform(std::error_code(error_number, std::generic_category())));
}

// Writes all `size` bytes or gives false. Short writes advance the pointer and an interrupted
// write is retried; a write that returns 0 counts as failure, which keeps the loop from spinning.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Copies everything from `source` into `target` and flushes it to disk.
bool copy_and_flush(int source, int target) {
  // One buffer of 1 MiB serves the whole copy, so memory use does not grow with the file.
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(source, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    if (!write_all(target, buffer.data(), static_cast<std::size_t>(got))) return false;
  }
  // Without the flush, a write error that the system meets later could go unnoticed after success
  // was reported.
  return ::fsync(target) == 0;
}

// Copies one file into the sync folder under its own name. The name is checked and the source
// opened before the target is created, so a bad name or an unreadable source leaves nothing
// behind. A failure after that point removes the partial copy.
ActionResult add_one_file(const std::filesystem::path& folder, const std::filesystem::path& source_path) {
  const std::string name = source_path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return fail(ErrorCode::Invalid);
  auto target = join_checked(folder, name);
  if (!target) return fail(target.error());
  auto source = open_regular_file(source_path);
  if (!source) return fail(source.error());
  // O_EXCL makes an existing name an error (EEXIST, given to the user as the system's text), so
  // adding never overwrites a file already in the folder. It also means that the unlinks below
  // concern a file this call created.
  UniqueFd created(::open(target->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!created) return system_failure(errno);
  if (!copy_and_flush(source->get(), created.get())) {
    // Closes the partial copy before its name is removed.
    created.reset();
    (void)::unlink(target->c_str());
    return fail(ErrorCode::Io);
  }
  // Some file systems report a write error only at close, so the result counts. release() gives
  // the descriptor up first; otherwise the destructor would close the same number again.
  if (::close(created.release()) != 0) {
    (void)::unlink(target->c_str());
    return fail(ErrorCode::Io);
  }
  return {};
}

}  // namespace

// Stops at the first file that fails. With three files and a failure on the second, the first
// stays copied and the third is not tried.
ActionResult run_add_files(WorkerContext& context, const actions::AddFiles& action) {
  if (!context.settings) return fail(ErrorCode::Invalid);
  for (const std::filesystem::path& file : action.files) {
    auto added = add_one_file(context.settings->folder, file);
    if (!added) return added;
  }
  return {};
}

ActionResult run_delete_files(WorkerContext& context, const actions::DeleteFiles& action) {
  if (!context.settings) return fail(ErrorCode::Invalid);
  auto deleted = delete_local_items(context.settings->folder, action.names);
  if (!deleted) return fail(deleted.error());
  return {};
}

// Opens or reveals one item named by the page. The name goes through join_checked and must exist
// before the opener sees the path.
ActionResult run_open_item(WorkerContext& context, const actions::OpenItem& action) {
  if (!context.settings) return fail(ErrorCode::Invalid);
  auto folder = require_sync_dir(context.settings->folder);
  if (!folder) return fail(folder.error());
  auto target = join_checked(*folder, action.name);
  if (!target) return fail(target.error());
  struct stat info {};
  // lstat looks at the name itself, so a link whose target is gone still counts as present.
  if (::lstat(target->c_str(), &info) != 0) return system_failure(errno);
  if (!context.services.opener) return fail(ErrorCode::Io);
  auto done = action.reveal ? context.services.opener->reveal(*target) : context.services.opener->open(*target);
  if (!done) return platform_failure(std::move(done.error()));
  return {};
}

ActionResult run_open_folder(WorkerContext& context) {
  if (!context.settings) return fail(ErrorCode::Invalid);
  if (!context.services.opener) return fail(ErrorCode::Io);
  auto done = context.services.opener->open(context.settings->folder);
  if (!done) return platform_failure(std::move(done.error()));
  return {};
}

// Restores or removes trash items on the service. Settings, session, account folder, members and
// sync root are obtained in turn, and the first one that fails decides the error.
ActionResult run_trash_change(WorkerContext& context, const actions::TrashChange& action) {
  if (!context.settings) return fail(ErrorCode::Invalid);
  if (!context.session) return fail(ErrorCode::Authentication);
  auto state = account_dir(context.data_dir, context.session.get());
  if (!state) return fail(state.error());
  AccountSession& session = *context.session;
  auto members = account_members(session, context.client);
  if (!members) return fail(members.error());
  auto root = open_sync_root(context.settings->folder, *state);
  if (!root) return fail(root.error());
  TransferContext transfer{.client = context.client,
                           .token = session.login.token,
                           .master_key = session.local.master,
                           .context_id = session.account_id,
                           .signing_key = session.device_keys.sign_seed(),
                           .state_dir = *state,
                           .random = context.random()};
  const std::span<const std::string> ids(action.ids);
  // Sends the ids in slices: were the limit 100, 250 ids would go as 100, 100 and 50. A failed
  // slice ends the action, while slices already done stay changed. An empty list makes no call at
  // all.
  for (std::size_t first = 0; first < ids.size(); first += kTrashIdsPerCall) {
    const std::size_t count = std::min(kTrashIdsPerCall, ids.size() - first);
    auto changed = change_trash(*root, transfer, *members, ids.subspan(first, count), action.restore, context.clock());
    if (!changed) return fail(changed.error());
  }
  // Reached only when every slice succeeded, or when there were no ids; an error above leaves the
  // count as it was.
  context.view->lock()->mass_count = 0;
  return {};
}

}  // namespace sc::shell
