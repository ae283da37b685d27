/*
 * Turns an optional JSON file in the data folder into three setting texts. No text to read leaves
 * the built-in values, while text that does not parse to an object, or that repeats a top-level
 * key, empties all three, so a broken file never passes for an absent one.
 */
#include "desktop/src/program/server_settings.h"

#include <cstdlib>

#include "core/json.h"
#include "desktop/src/shell_core/regular_file.h"

namespace sc::program {

ServerSettings parse_server_settings(std::string_view text) {
  ServerSettings settings;
  auto document = json::parse(text, json::ParseOptions{.max_bytes = kServerSettingsMaxBytes});
  // Three explicit initializers are needed: `{}` would bring the built-in values back through the
  // member defaults.
  if (!document || !document->root().is_object()) return ServerSettings{"", "", ""};
  // A member given twice is as malformed as a broken file.
  const auto& members = document->root().members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (members[i].key == members[j].key) return ServerSettings{"", "", ""};
    }
  }
  // An absent member keeps its built-in value; one of another type empties only its own setting.
  const auto take = [&](std::string_view key, std::string& out) {
    const json::Value* value = document->root().find(key);
    if (value == nullptr) return;
    out = value->is_string() ? std::string(value->string_value()) : std::string();
  };
  take("server_url", settings.server_url);
  take("service_key", settings.service_key);
  take("update_public_key", settings.update_public_key);
  return settings;
}

ServerSettings load_server_settings(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return {};
  // The file is the user's or the administrator's: a link to it is followed.
  auto text = shell::read_regular_file(data_dir / kServerSettingsFile, kServerSettingsMaxBytes,
                                       shell::FileLinks::Follow);
  if (!text) return {};
  return parse_server_settings(*text);
}

std::filesystem::path local_data_folder() {
  std::filesystem::path base;
  // An empty or relative value fails the '/' test and falls through to HOME.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return {};
  }
  return base / kApplicationId;
}

}  // namespace sc::program
