#pragma once
// The computer's name as sent to the service.
#include <optional>
#include <string>
#include <string_view>

namespace sc {

inline constexpr std::string_view kFallbackDeviceName = "Компьютер";
inline constexpr std::size_t kDeviceNameMaxChars = 64;

// From the environment variable COMPUTERNAME when it is set and valid UTF-8,
// otherwise from the host name; cleaned by device_name_from_text.
[[nodiscard]] std::string device_name();

// Trims Unicode white space at both ends, drops control characters
// (U+0000-U+001F, U+007F-U+009F) anywhere, keeps the first 64 characters;
// an empty result gives the fallback name. Invalid UTF-8 gives none.
[[nodiscard]] std::optional<std::string> device_name_from_text(std::string_view text);

}  // namespace sc
