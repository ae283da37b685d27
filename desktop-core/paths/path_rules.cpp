/*
 * Decides whether a relative path is acceptable and turns an accepted one into its comparison key.
 * sanitize_path_component splits the path at '/', passes each piece to check_name and appends the
 * upper-cased piece to the key, so one bad component refuses the whole path. ASCII names and other
 * names take separate branches, which must agree on what passes. The remaining functions measure
 * or shorten names by UTF-16 units or by bytes and apply no name rules.
 */
#include "desktop-core/paths/path_rules.h"

#include <array>
#include <optional>

#include "desktop-core/paths/unicode_text.h"

namespace sc {
namespace {

// check_name searches this string for names outside ASCII, while ASCII names use the switch below.
// The static_assert compares the two for codes 0 to 127, so a character added to only one of them
// stops the build. '/' is not listed because sanitize_path_component splits at it first.
constexpr std::string_view kForbiddenCharacters = "\"*:<>?\\|";

// One of kForbiddenCharacters, without a search through them for every
// character of every name a walk meets.
constexpr bool is_forbidden_character(char c) {
  switch (c) {
    case '"':
    case '*':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return false;
  }
}
static_assert([] {
  for (int code = 0; code < 128; ++code) {
    const char c = static_cast<char>(code);
    if (is_forbidden_character(c) != (kForbiddenCharacters.find(c) != std::string_view::npos)) return false;
  }
  return true;
}());

// Exactly one character may follow COM or LPT, and superscript one, two and three count as digits:
// COM1 and COM² are devices, COM0 and COM10 are not.
bool is_device_digit(std::u32string_view rest) {
  if (rest.size() != 1) return false;
  const char32_t c = rest[0];
  return (c >= U'1' && c <= U'9') || c == U'\u00B9' || c == U'\u00B2' || c == U'\u00B3';
}

bool is_device_name(std::string_view name) {
  // Only the part before the first dot counts, without its trailing spaces: "CON  .log" is reduced
  // to "CON" and "aux.tar.gz" to "aux".
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  // Full case mapping also finds a device name spelled with a dotless i, whose upper case is a
  // plain I.
  const auto upper = unicode_upper(stem);
  if (!upper) return false;
  for (std::string_view reserved : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (*upper == reserved) return true;
  // Compared as code points, because a superscript digit is one character but two bytes in UTF-8.
  const auto points = decode_utf8(*upper);
  if (!points || points->size() < 4) return false;
  const std::u32string_view text(points->data(), points->size());
  if (text.substr(0, 3) != U"COM" && text.substr(0, 3) != U"LPT") return false;
  return is_device_digit(text.substr(3));
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_ascii_device_name(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  // The reserved names run from 3 characters (CON) to 7 (CONOUT$). The upper bound also keeps the
  // loop below inside the seven-byte array.
  if (stem.size() < 3 || stem.size() > 7) return false;
  std::array<char, 7> upper{};
  for (std::size_t i = 0; i < stem.size(); ++i) upper[i] = ascii_upper(stem[i]);
  const std::string_view text(upper.data(), stem.size());
  for (std::string_view reserved : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (text == reserved) return true;
  return text.size() == 4 && (text.starts_with("COM") || text.starts_with("LPT")) && text[3] >= '1' &&
         text[3] <= '9';
}

// The rules for a name of ASCII characters only (most names), in the same
// order as the general form below, without decoding or allocating.
NameFault check_ascii_name(std::string_view name) {
  // Reading the last character needs a non-empty name, which check_name ensures. This rule also
  // refuses "." and "..", so no component can climb out of its folder.
  if (name.back() == ' ' || name.back() == '.') return NameFault::TrailingDotOrSpace;
  // In ASCII one byte is one UTF-16 unit, so the byte count can be compared directly.
  if (name.size() > kMaxNameUtf16Units) return NameFault::TooLong;
  for (char c : name) {
    if (c < 0x20) return NameFault::ControlCharacter;
    if (is_forbidden_character(c)) return NameFault::ForbiddenCharacter;
  }
  if (is_ascii_device_name(name)) return NameFault::DeviceName;
  return NameFault::None;
}

}  // namespace

NameFault check_name(std::string_view name) {
  // Must come before the calls to back() below. It is also what refuses "/a", "a/" and "a//b",
  // each of which has an empty component.
  if (name.empty()) return NameFault::Empty;
  if (is_ascii(name)) return check_ascii_name(name);
  const auto points = decode_utf8(name);
  if (!points) return NameFault::NotUnicode;
  if (name.back() == ' ' || name.back() == '.') return NameFault::TrailingDotOrSpace;
  const auto units = utf16_length(name);
  if (!units || *units > kMaxNameUtf16Units) return NameFault::TooLong;
  for (char32_t c : *points) {
    if (c < 0x20) return NameFault::ControlCharacter;
    // Without the range test the cast would drop the high bits, and U+013A would be taken for ':'
    // (0x3A).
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
    // For "a/b.txt" the first round takes "a" and the second, finding no further slash, takes the
    // rest, "b.txt". After a final slash the rest is empty and is refused.
    const std::string_view name = relative_path.substr(begin, slash == std::string_view::npos ? slash : slash - begin);
    if (check_name(name) != NameFault::None) return std::unexpected(ErrorCode::Invalid);
    // Both branches map a to z alike, so one path may mix them: "a/ß" becomes "A/SS".
    if (is_ascii(name)) {
      for (char c : name) key.push_back(ascii_upper(c));
    } else {
      const auto upper = unicode_upper(name);
      if (!upper) return std::unexpected(ErrorCode::Invalid);
      key += *upper;
    }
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
    // No prefix of up to four bytes is well-formed here, so the text ends before this byte.
    if (length == 0) break;
    // Four-byte characters are those above U+FFFF and take two units. After 199 letters such a
    // character would make 201, so the cut stays at 199.
    const std::size_t weight = length == 4 ? 2 : 1;
    if (units + weight > kMaxGeneratedNameUtf16Units) break;
    units += weight;
    i += length;
  }
  return std::string(text.substr(0, i));
}

bool fits_local_names(std::string_view relative_path) {
  std::size_t begin = 0;
  while (true) {
    const std::size_t slash = relative_path.find('/', begin);
    const std::size_t end = slash == std::string_view::npos ? relative_path.size() : slash;
    // Counts bytes, not characters: 128 two-byte letters are 256 bytes and do not fit. An empty
    // component passes, since names are not checked here.
    if (end - begin > kMaxLocalNameBytes) return false;
    if (slash == std::string_view::npos) return true;
    begin = slash + 1;
  }
}

std::string cut_generated_name(std::string_view name, std::size_t longest_suffix_bytes) {
  std::string cut = truncate_utf16(name);
  // The test keeps the unsigned subtraction from wrapping. A suffix of 35 bytes leaves room for
  // 220, which is 110 two-byte letters.
  const std::size_t room = longest_suffix_bytes >= kMaxLocalNameBytes ? 0 : kMaxLocalNameBytes - longest_suffix_bytes;
  if (cut.size() <= room) return cut;
  // Back to the first byte of the character that crosses the limit.
  std::size_t end = room;
  while (end > 0 && (static_cast<unsigned char>(cut[end]) & 0xC0) == 0x80) --end;
  // With "a" and 120 two-byte letters and room for 220, byte 220 is the second half of a letter,
  // so the cut moves back to 219 and keeps "a" and 109 letters.
  cut.resize(end);
  return cut;
}

}  // namespace sc
