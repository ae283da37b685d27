#include "desktop/src/platform/disks.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace sc::platform {

namespace {

// Mount tables write a blank, tab, line feed and backslash in a path as a
// backslash and three octal digits.
std::string unescape_octal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const char a = text[i + 1], b = text[i + 2], c = text[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    if (at >= line.size()) break;
    std::size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

bool has_option(std::string_view options, std::string_view wanted) {
  std::size_t at = 0;
  while (at <= options.size()) {
    std::size_t end = options.find(',', at);
    if (end == std::string_view::npos) end = options.size();
    if (options.substr(at, end - at) == wanted) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  // id parent major:minor root mount-point mount-options [optional...] - type source super-options
  std::vector<MountEntry> entries;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const auto fields = split_blanks(text.substr(at, end - at));
    at = end + 1;
    if (fields.size() < 10) continue;
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (separator + 2 >= fields.size()) continue;
    MountEntry entry;
    entry.mount_path = unescape_octal(fields[4]);
    entry.fs_type = std::string(fields[separator + 1]);
    entry.read_only = has_option(fields[5], "ro");
    if (separator + 3 < fields.size() && has_option(fields[separator + 3], "ro")) entry.read_only = true;
    if (entry.mount_path.empty() || entry.mount_path.front() != '/') continue;
    entries.push_back(std::move(entry));
  }
  return entries;
}

namespace {

// File systems through which the kernel shows its own state: they hold no
// user data, so no reserve can be set aside on them.
bool is_kernel_interface(std::string_view type) {
  constexpr std::string_view kTypes[] = {
      "proc",    "sysfs",   "cgroup",   "cgroup2",    "devtmpfs",  "devpts",      "mqueue",
      "debugfs", "tracefs", "securityfs", "pstore",   "bpf",       "configfs",    "fusectl",
      "hugetlbfs", "autofs", "binfmt_misc", "efivarfs", "selinuxfs", "rpc_pipefs", "nsfs"};
  for (std::string_view known : kTypes)
    if (type == known) return true;
  return false;
}

}  // namespace

bool mount_may_be_offered(const MountEntry& entry) {
  if (entry.read_only) return false;
  if (is_kernel_interface(entry.fs_type)) return false;
  if (entry.fs_type == "overlay" && entry.mount_path == "/") return false;
  return true;
}

std::vector<shell::Volume> list_volumes() {
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  std::vector<shell::Volume> volumes;
  for (const auto& entry : parse_mountinfo(text.str())) {
    if (!mount_may_be_offered(entry)) continue;
    if (::access(entry.mount_path.c_str(), W_OK) != 0) continue;
    shell::Volume volume{.mount_path = entry.mount_path};
    struct statvfs figures {};
    if (::statvfs(entry.mount_path.c_str(), &figures) == 0) {
      if ((figures.f_flag & ST_RDONLY) != 0) continue;
      const std::uint64_t unit = figures.f_frsize != 0 ? figures.f_frsize : figures.f_bsize;
      volume.total = static_cast<std::uint64_t>(figures.f_blocks) * unit;
      volume.free = static_cast<std::uint64_t>(figures.f_bavail) * unit;
    }
    volumes.push_back(std::move(volume));
  }
  return volumes;
}

}  // namespace sc::platform
