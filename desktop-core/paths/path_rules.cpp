#include "desktop-core/paths/path_rules.h"

#include <array>
#include <optional>

#include "desktop-core/paths/unicode_text.h"

namespace sc {
namespace {

constexpr std::string_view kForbiddenCharacters = "\"*:<>?\\|";

bool is_device_digit(std::u32string_view rest) {
  if (rest.size() != 1) return false;
  const char32_t c = rest[0];
  return (c >= U'1' && c <= U'9') || c == U'\u00B9' || c == U'\u00B2' || c == U'\u00B3';
}

bool is_device_name(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const auto upper = unicode_upper(stem);
  if (!upper) return false;
  for (std::string_view reserved : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (*upper == reserved) return true;
  const auto points = decode_utf8(*upper);
  if (!points || points->size() < 4) return false;
  const std::u32string_view text(points->data(), points->size());
  if (text.substr(0, 3) != U"COM" && text.substr(0, 3) != U"LPT") return false;
  return is_device_digit(text.substr(3));
}

}  // namespace

NameFault check_name(std::string_view name) {
  if (name.empty()) return NameFault::Empty;
  const auto points = decode_utf8(name);
  if (!points) return NameFault::NotUnicode;
  if (name.back() == ' ' || name.back() == '.') return NameFault::TrailingDotOrSpace;
  const auto units = utf16_length(name);
  if (!units || *units > kMaxNameUtf16Units) return NameFault::TooLong;
  for (char32_t c : *points) {
    if (c < 0x20) return NameFault::ControlCharacter;
    if (c < 0x80 && kForbiddenCharacters.find(static_cast<char>(c)) != std::string_view::npos)
      return NameFault::ForbiddenCharacter;
  }
  if (is_device_name(name)) return NameFault::DeviceName;
  return NameFault::None;
}

Result<std::string> sanitize_path_component(std::string_view relative_path) {
  std::string key;
  key.reserve(relative_path.size());
  std::size_t begin = 0;
  while (true) {
    const std::size_t slash = relative_path.find('/', begin);
    const std::string_view name = relative_path.substr(begin, slash == std::string_view::npos ? slash : slash - begin);
    if (check_name(name) != NameFault::None) return std::unexpected(ErrorCode::Invalid);
    const auto upper = unicode_upper(name);
    if (!upper) return std::unexpected(ErrorCode::Invalid);
    key += *upper;
    if (slash == std::string_view::npos) return key;
    key.push_back('/');
    begin = slash + 1;
  }
}

std::string truncate_utf16(std::string_view text) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Find the next character's length by decoding the shortest valid prefix.
    std::size_t length = 0;
    for (std::size_t n = 1; n <= 4 && i + n <= text.size(); ++n) {
      if (is_valid_utf8(text.substr(i, n))) {
        length = n;
        break;
      }
    }
    if (length == 0) break;
    const std::size_t weight = length == 4 ? 2 : 1;
    if (units + weight > kMaxGeneratedNameUtf16Units) break;
    units += weight;
    i += length;
  }
  return std::string(text.substr(0, i));
}

}  // namespace sc
