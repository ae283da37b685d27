#include "desktop/src/shell_core/update/endpoint.h"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <memory>
#include <utility>

namespace sc::shell::update {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Whether the part is present; its text goes to `out` when asked for.
bool url_part(CURLU* url, CURLUPart part, std::string* out = nullptr) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return false;
  if (out != nullptr) *out = text;
  curl_free(text);
  return true;
}

// Case-insensitive match of `pattern` at `at` in `text`.
bool matches_at(std::string_view text, std::size_t at, std::string_view pattern) {
  if (text.size() - at < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != std::tolower(static_cast<unsigned char>(pattern[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

SitePlaceholders this_platform(std::string_view running_version) {
  SitePlaceholders platform;
  platform.current_version = std::string(running_version);
  platform.target = "linux";
#if defined(__x86_64__)
  platform.arch = "x86_64";
#elif defined(__aarch64__)
  platform.arch = "aarch64";
#else
  platform.arch = "unknown";
#endif
  platform.bundle_type = "installer";
  return platform;
}

std::string platform_key(const SitePlaceholders& platform) { return platform.target + "-" + platform.arch; }

bool is_https_endpoint(std::string_view text) {
  // A '#' can only start a fragment, also an empty one that a parser may drop.
  if (text.empty() || text.find('#') != std::string_view::npos) return false;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return false;
  const std::string copy(text);
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return false;
  std::string scheme;
  std::string host;
  std::string user;
  if (!url_part(url.get(), CURLUPART_SCHEME, &scheme) || scheme != "https") return false;
  if (!url_part(url.get(), CURLUPART_HOST, &host) || host.empty()) return false;
  if (url_part(url.get(), CURLUPART_USER, &user) && !user.empty()) return false;
  if (url_part(url.get(), CURLUPART_PASSWORD)) return false;
  if (url_part(url.get(), CURLUPART_FRAGMENT)) return false;
  return true;
}

std::string fill_placeholders(std::string_view url, const SitePlaceholders& values) {
  const std::array<std::pair<std::string_view, const std::string*>, 4> names{{
      {"current_version", &values.current_version},
      {"target", &values.target},
      {"arch", &values.arch},
      {"bundle_type", &values.bundle_type},
  }};
  std::string out;
  out.reserve(url.size());
  std::size_t i = 0;
  while (i < url.size()) {
    bool replaced = false;
    for (const auto& [name, value] : names) {
      for (const auto& [open, close] : {std::pair<std::string_view, std::string_view>{"{{", "}}"},
                                        std::pair<std::string_view, std::string_view>{"%7B%7B", "%7D%7D"}}) {
        if (!matches_at(url, i, open) || url.substr(i + open.size(), name.size()) != name ||
            !matches_at(url, i + open.size() + name.size(), close)) {
          continue;
        }
        out += *value;
        i += open.size() + name.size() + close.size();
        replaced = true;
        break;
      }
      if (replaced) break;
    }
    if (!replaced) out += url[i++];
  }
  return out;
}

}  // namespace sc::shell::update
