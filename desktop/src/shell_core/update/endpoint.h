#pragma once
// Which addresses may be used for updates, and the placeholders of the update
// site's address.
#include <string>
#include <string_view>

namespace sc::shell::update {

// What the placeholders of an update site's address stand for.
struct SitePlaceholders {
  std::string current_version;  // {{current_version}}
  std::string target;           // {{target}}: the operating system
  std::string arch;             // {{arch}}: the processor architecture
  std::string bundle_type;      // {{bundle_type}}: the installer kind
};

// This build's operating system, architecture and installer kind.
[[nodiscard]] SitePlaceholders this_platform(std::string_view running_version);
// The key of a release's "platforms" object for this build: "{target}-{arch}".
[[nodiscard]] std::string platform_key(const SitePlaceholders& platform);

// True exactly when the text is a URL with the scheme https (in any case), a
// host, no user name, no password and no fragment. A port, a path and a query
// are allowed.
[[nodiscard]] bool is_https_endpoint(std::string_view url);

// The address with every placeholder replaced, also in its percent-encoded
// form ("%7B%7Bcurrent_version%7D%7D", hex digits in either case).
[[nodiscard]] std::string fill_placeholders(std::string_view url, const SitePlaceholders& values);

}  // namespace sc::shell::update
