#include "desktop-core/sync/conflict_copy.h"

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "desktop-core/paths/path_rules.h"

namespace sc {
namespace {

// 9999-12-31T23:59:59Z: the last moment with a four-digit year.
constexpr std::uint64_t kLastFourDigitSecond = 253'402'300'799;

std::string suffix(const std::string& date, unsigned n) {
  return " (конфликт " + date + " " + std::to_string(n) + ")";
}

}  // namespace

std::string conflict_date(std::uint64_t unix_seconds) {
  const std::uint64_t seconds = unix_seconds > kLastFourDigitSecond ? kLastFourDigitSecond : unix_seconds;
  const std::chrono::sys_days day{std::chrono::days{static_cast<int>(seconds / 86'400)}};
  const std::chrono::year_month_day date{day};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

Result<ConflictName> conflict_copy_name(FileSystem& fs, int parent_dir, std::string_view path,
                                        const KeyTaken& key_taken, const Clock& clock) {
  const std::string date = conflict_date(clock.unix_seconds());
  const std::size_t slash = path.rfind('/');
  const std::string_view prefix = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
  // The folder stores at most 255 bytes per name: a copy that cannot be
  // created would stop every later pass, so the name is cut further, at a
  // whole character, until the longest suffix fits.
  const std::string name = cut_generated_name(slash == std::string_view::npos ? path : path.substr(slash + 1),
                                              suffix(date, kMaxConflictCounter).size());

  for (unsigned n = 1; n <= kMaxConflictCounter; ++n) {
    const std::string leaf = name + suffix(date, n);
    std::string candidate = std::string(prefix) + leaf;
    auto key = sanitize_path_component(candidate);
    if (!key) return std::unexpected(key.error());
    if (key_taken && key_taken(*key)) continue;
    auto existing = fs.stat_at(parent_dir, leaf);
    if (existing) continue;
    if (existing.error() != ENOENT) return std::unexpected(ErrorCode::Io);
    return ConflictName{std::move(candidate), std::move(*key), leaf};
  }
  return std::unexpected(ErrorCode::Conflict);
}

}  // namespace sc
