#pragma once
// The path rules: every relative path of the sync folder, wherever it comes
// from (the server's catalogue, the page, local file names), is checked with
// them before it is used, so that every computer of the account can store it
// and it can reach neither outside the sync folder nor a device. A path's key
// is the form under which names that differ only in letter case compare equal.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error_code.h"

namespace sc {

// Longest name in UTF-16 code units.
inline constexpr std::size_t kMaxNameUtf16Units = 255;
// Longest generated name (restored copies) in UTF-16 code units.
inline constexpr std::size_t kMaxGeneratedNameUtf16Units = 200;
// The longest name, in bytes, a Linux file system stores. The rules count
// UTF-16 units, so a name they accept (150 Cyrillic letters are 300 bytes)
// may not fit here.
inline constexpr std::size_t kMaxLocalNameBytes = 255;

// Why a name breaks the rules (for reports; callers see only Invalid).
enum class NameFault : std::uint8_t {
  None,
  Empty,
  NotUnicode,
  TrailingDotOrSpace,
  TooLong,
  ControlCharacter,
  ForbiddenCharacter,
  DeviceName,
};

// Checks one name (no '/') against the six name rules.
[[nodiscard]] NameFault check_name(std::string_view name);

// The key of a '/'-separated relative path (every component upper-cased with
// full Unicode case mapping), or Invalid when any component breaks a rule.
[[nodiscard]] Result<std::string> sanitize_path_component(std::string_view relative_path);

// The longest prefix of whole characters of at most 200 UTF-16 code units.
// Ill-formed input is cut before its first ill-formed byte.
[[nodiscard]] std::string truncate_utf16(std::string_view text);

// Whether every component of a '/'-separated path fits this computer's file
// system (at most kMaxLocalNameBytes bytes each).
[[nodiscard]] bool fits_local_names(std::string_view relative_path);

// A generated name: `name` cut to 200 UTF-16 code units and then, at whole
// characters, until it and `longest_suffix_bytes` more fit in
// kMaxLocalNameBytes bytes.
[[nodiscard]] std::string cut_generated_name(std::string_view name, std::size_t longest_suffix_bytes);

}  // namespace sc
