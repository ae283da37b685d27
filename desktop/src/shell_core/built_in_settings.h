#pragma once
// The names the shell and the program share, in a header of their own that
// pulls in nothing else (the program includes it beside the window system's
// headers).
#include <string_view>

namespace sc::shell {

// The reverse-domain application identifier: the local data folder's name.
inline constexpr std::string_view kApplicationId = "com.mirvandel.SorelindCloud";
// The built-in service base URL, the one the worker and the update task use
// unless "server.json" names another (https, no trailing '/').
inline constexpr std::string_view kDefaultServerUrl = "https://api.sorelind.example";

}  // namespace sc::shell
