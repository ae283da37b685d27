#include "desktop/src/program/site_policy.h"

namespace sc::program {

std::string content_security_policy(std::string_view script_hash) {
  std::string policy = "default-src 'self'; img-src 'self' data:; font-src 'self'; style-src 'self'; script-src 'self'";
  if (!script_hash.empty()) {
    policy += ' ';
    policy += script_hash;
  }
  policy += "; connect-src 'none'";
  return policy;
}

bool is_site_uri(std::string_view uri) {
  // The origin followed by a path: "sorelind://app/..." but not
  // "sorelind://app.example/..." or "sorelind://app@other/...".
  return uri.size() > kSiteOrigin.size() && uri.starts_with(kSiteOrigin) && uri[kSiteOrigin.size()] == '/';
}

}  // namespace sc::program
