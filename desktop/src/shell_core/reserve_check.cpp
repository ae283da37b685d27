#include "desktop/src/shell_core/reserve_check.h"

#include <fcntl.h>

#include <algorithm>

#include "desktop-core/catalog/reserve.h"
#include "desktop-core/paths/checked_paths.h"
#include "desktop-core/session/account_session.h"
#include "desktop/src/shell_core/io_error.h"
#include "desktop/src/shell_core/settings_files.h"

namespace sc::shell {

Result<std::filesystem::path> reserve_dir(const AccountSession* session, const std::filesystem::path& disk) {
  if (session == nullptr) return std::unexpected(ErrorCode::Authentication);
  auto folder = canonical_dir(disk);
  if (!folder) return std::unexpected(folder.error());
  const std::filesystem::path reserve = *folder / (std::string(kReserveFolderPrefix) + account_id_text(*session));
  std::error_code ec;
  std::filesystem::create_directories(reserve, ec);
  if (ec) return std::unexpected(drop_io_error(ec));
  auto canonical = canonical_dir(reserve);
  if (!canonical) return std::unexpected(canonical.error());
  return *canonical / kReservePlaceholder;
}

Result<std::uint64_t> check_reserve(AccountSession* session, std::uint64_t used_bytes,
                                    const std::filesystem::path& disk, FileSystem& fs) {
  if (session == nullptr) return std::unexpected(ErrorCode::Trust);
  auto rules = session_rules(*session);
  if (!rules) return std::unexpected(ErrorCode::Trust);
  auto size = reserve_bytes_needed(rules->rules, used_bytes);
  if (!size) return std::unexpected(size.error());
  auto placeholder = reserve_dir(session, disk);
  if (!placeholder) return std::unexpected(placeholder.error());
  // The reserve grows with the account's use but is never given back: a
  // placeholder already longer than the size the rules ask for now (after a
  // sign-out, say, when the use counts as 0) keeps its length.
  std::uint64_t target = *size;
  if (auto existing = fs.stat_at(AT_FDCWD, placeholder->string()); existing && existing->kind == FileKind::Regular)
    target = std::max(target, existing->size);
  if (auto made = reserve_disk_space(*placeholder, target, fs); !made) return std::unexpected(made.error());
  return target;
}

}  // namespace sc::shell
