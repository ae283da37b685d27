#pragma once
// The program's three server settings: the service's base URL, the service
// verification key and the update public key. Each has a built-in value; the
// file "server.json" in the local data folder may replace any of them:
//
//   {"server_url":"http://127.0.0.1:8443","service_key":"<64 hex>","update_public_key":"<base64>"}
//
// The file is read once at start and never written by the program. Values
// are not checked here: the worker checks the URL and the service key as it
// checks the built-in ones, so a bad value is reported the same way. A member
// of the wrong type, or a file that is not one JSON object, gives empty texts
// (which those checks refuse); unknown members are ignored.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/src/shell_core/built_in_settings.h"

namespace sc::program {

inline constexpr std::string_view kApplicationId = shell::kApplicationId;
inline constexpr std::string_view kProductName = "Сорелинд облако";
inline constexpr std::string_view kServerSettingsFile = "server.json";
// A larger file is not read at all.
inline constexpr std::size_t kServerSettingsMaxBytes = 64u << 10;

inline constexpr std::string_view kBuiltInServerUrl = shell::kDefaultServerUrl;
inline constexpr std::string_view kBuiltInServiceKey =
    "9c5d909b9a2049402e33e294d193ca6592d8c0f246e2c0d7befc2cc172516b02";
inline constexpr std::string_view kBuiltInUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUM5NEUxREQ5MjdDOTZGRQpSV1QrbG55UzNlR1VYSnhka0p1YUlFbEFM"
    "alBpbE5HVHltV1MyTUR5UnVMQTE3NzhMTUZ5VVdzQwo=";

struct ServerSettings {
  std::string server_url{kBuiltInServerUrl};
  std::string service_key{kBuiltInServiceKey};
  std::string update_public_key{kBuiltInUpdatePublicKey};
};

// Reads the file's text into settings (see above).
[[nodiscard]] ServerSettings parse_server_settings(std::string_view text);

// Reads "server.json" in `data_dir`; a missing or unreadable file (or an
// empty `data_dir`) gives the built-in values. Unreadable is also anything
// but a regular file (a named pipe, a device) and a file larger than
// kServerSettingsMaxBytes; nothing waits.
[[nodiscard]] ServerSettings load_server_settings(const std::filesystem::path& data_dir);

// The local data folder: $XDG_DATA_HOME (or ~/.local/share) joined with the
// application identifier; empty when neither is known.
[[nodiscard]] std::filesystem::path local_data_folder();

}  // namespace sc::program
