#pragma once
// The content-security policy the embedded site is served under.
#include <string>
#include <string_view>

namespace sc::program {

// The custom scheme and host the embedded site lives under; the window opens
// kSiteOrigin + "/index.html".
inline constexpr std::string_view kSiteScheme = "sorelind";
inline constexpr std::string_view kSiteHost = "app";
inline constexpr std::string_view kSiteOrigin = "sorelind://app";

// Scripts, styles and fonts only from the site itself, images also from
// data: URLs, and no network connection at all: the page talks to the
// program only through the bridge's script-message channel, which is not a
// fetch or socket and needs no source, so `connect-src` is 'none' (the site's
// own addresses included). `script_hash` ("'sha256-...'" of app.js) is added
// to the script sources when present.
[[nodiscard]] std::string content_security_policy(std::string_view script_hash);

// Whether a navigation to `uri` stays on the embedded site.
[[nodiscard]] bool is_site_uri(std::string_view uri);

}  // namespace sc::program
