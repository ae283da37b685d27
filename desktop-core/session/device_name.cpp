/*
 * Picks the name this computer reports: COMPUTERNAME first, then the host name, then a fixed
 * fallback. Both sources go through the same cleaning, which works on decoded characters, so the
 * length limit cannot split a UTF-8 sequence.
 */
#include "desktop-core/session/device_name.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "core/utf8.h"

namespace sc {
namespace {

// The characters with the Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::optional<std::string> device_name_from_text(std::string_view text) {
  auto chars = decode_utf8(text);
  if (!chars) return std::nullopt;
  std::size_t begin = 0, end = chars->size();
  while (begin < end && is_unicode_space((*chars)[begin])) ++begin;
  while (end > begin && is_unicode_space((*chars)[end - 1])) --end;
  std::string name;
  std::size_t kept = 0;
  for (std::size_t i = begin; i < end && kept < kDeviceNameMaxChars; ++i) {
    // Skipped characters do not count towards the 64. A newline between words is dropped, not
    // turned into a space.
    if (is_control((*chars)[i])) continue;
    append_utf8(name, (*chars)[i]);
    ++kept;
  }
  if (name.empty()) return std::string(kFallbackDeviceName);
  return name;
}

std::string device_name() {
  if (const char* variable = std::getenv("COMPUTERNAME")) {
    // None means invalid UTF-8 only, so a blank variable gives the fallback name here and the host
    // name is not tried.
    if (auto name = device_name_from_text(variable)) return *name;
  }
  char host[HOST_NAME_MAX + 1] = {};
  // The last byte is held back so that a truncated name still ends in zero.
  if (gethostname(host, sizeof host - 1) == 0) {
    if (auto name = device_name_from_text(host)) return *name;
  }
  return std::string(kFallbackDeviceName);
}

}  // namespace sc
