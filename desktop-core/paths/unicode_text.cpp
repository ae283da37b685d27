/*
 * Measures, case-maps and displays UTF-8 text. Lengths and case mapping take a short way for ASCII
 * and otherwise convert to UTF-16 through ICU, and map_case converts its result back. Those
 * functions return nothing on ill-formed input or an ICU failure, while printable_utf8 accepts any
 * bytes and marks the bad ones.
 */
#include "desktop-core/paths/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstdint>

namespace sc {
namespace {

// Conversions go through ICU after the strict check above, which also
// refuses what ICU would let through with a substitution.
std::optional<std::u16string> to_utf16(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  if (text.empty()) return std::u16string();
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  // The first call has no buffer and only asks for the length. ICU then reports a buffer overflow,
  // which is the expected answer here and not a failure.
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  // ICU functions do nothing when the status they receive already holds an error, so the overflow
  // must be cleared before the second call.
  status = U_ZERO_ERROR;
  // The buffer has no room for ICU's terminating zero. That gives only a warning, which U_FAILURE
  // does not count.
  u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), length, &length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

// The same two passes as to_utf16, in the other direction. An unpaired surrogate is an error to
// ICU and gives nothing.
std::optional<std::string> from_utf16(const std::u16string& text) {
  if (text.empty()) return std::string();
  const auto* src = reinterpret_cast<const UChar*>(text.data());
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &length, src, static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::string out(static_cast<std::size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), length, &length, src, static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

using CaseMap = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::optional<std::string> map_case(std::string_view text, CaseMap map) {
  auto source = to_utf16(text);
  if (!source) return std::nullopt;
  if (source->empty()) return std::string();
  static_assert(sizeof(UChar) == sizeof(char16_t));
  const auto* src = reinterpret_cast<const UChar*>(source->data());
  const auto length = static_cast<int32_t>(source->size());
  // Full case mapping grows a text by at most three times.
  std::u16string result(source->size() * 3 + 8, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  // "" is the root locale: no Turkish or Lithuanian special cases.
  const int32_t written = map(reinterpret_cast<UChar*>(result.data()), static_cast<int32_t>(result.size()), src,
                              length, "", &status);
  // A result too long for the buffer is a failure too, so a shortened text is never returned.
  if (U_FAILURE(status) || written < 0 || static_cast<std::size_t>(written) > result.size()) return std::nullopt;
  // "straße" has 6 units, gets a buffer of 26 and comes back as the 7 units of "STRASSE"; the
  // unused rest is dropped here.
  result.resize(static_cast<std::size_t>(written));
  return from_utf16(result);
}

}  // namespace

std::optional<std::size_t> utf16_length(std::string_view text) {
  // ASCII: one unit per byte.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return text.size();
  auto units = to_utf16(text);
  if (!units) return std::nullopt;
  return units->size();
}

namespace {

// ASCII text maps letter by letter (a-z and A-Z only, as in the full
// mapping of the root locale); everything else goes through ICU.
std::optional<std::string> map_ascii(std::string_view text, char from, char to) {
  std::string out(text);
  for (char& c : out) {
    // One byte outside ASCII discards the letters mapped so far, and the caller starts again from
    // the original text with ICU.
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (c >= from && c <= static_cast<char>(from + 25)) c = static_cast<char>(c - from + to);
  }
  return out;
}

}  // namespace

std::optional<std::string> unicode_upper(std::string_view text) {
  // Tests whether there is a result, not whether it has characters: empty text succeeds here as an
  // empty string.
  if (auto ascii = map_ascii(text, 'a', 'A')) return ascii;
  return map_case(text, u_strToUpper);
}

std::optional<std::string> unicode_lower(std::string_view text) {
  if (auto ascii = map_ascii(text, 'A', 'a')) return ascii;
  return map_case(text, u_strToLower);
}

std::string printable_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t c = 0;
    const std::size_t used = decode_utf8_at(bytes, i, c);
    // Nothing could be decoded at this byte, so it alone is replaced and the loop moves on by one:
    // "bad" followed by 0xFF becomes "bad" and one U+FFFD.
    if (used == 0) {
      append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    out.append(bytes.substr(i, used));
    i += used;
  }
  return out;
}

}  // namespace sc
