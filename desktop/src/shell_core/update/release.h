#pragma once
// Releases as the update site describes them, version order, and the record
// of a downloaded update that waits to be installed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_code.h"
#include "core/json.h"
#include "desktop/src/shell_core/update/endpoint.h"

namespace sc::shell::update {

// A release newer than the running program, ready to be downloaded or
// installed.
struct ReleaseUpdate {
  std::string version;
  std::string notes;
  std::string url;        // the installer's address
  std::string signature;  // base64 of a minisign signature file of the installer
  json::Value manifest;   // the release JSON as received
};

// -1, 0 or 1 as `a` orders before, with or after `b` in semantic-version
// order (build metadata ignored); none when either is not a semantic version.
[[nodiscard]] std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Reads the release JSON: `version` (a semantic version), optional `notes`,
// and `url` and `signature` from `platforms` under this build's key or else
// directly from the release. Invalid when any of them is missing or of the
// wrong type.
[[nodiscard]] Result<ReleaseUpdate> read_release(const json::Value& manifest, const SitePlaceholders& platform);

// The update a release JSON gives for this build: none when it is not newer
// than the running version.
[[nodiscard]] Result<std::optional<ReleaseUpdate>> prepare_update(const json::Value& manifest,
                                                                  const SitePlaceholders& platform);

// Whether the release marks itself important: a top-level "important" that is
// the JSON boolean true.
[[nodiscard]] bool is_important(const json::Value& manifest);

// A downloaded update waiting to be installed ("pending.json").
struct Pending {
  json::Value manifest;
  std::string version;
  std::uint64_t ready_at = 0;  // UNIX seconds at which the installer was stored
};

// Compact JSON with the keys in the order manifest, version, ready_at.
[[nodiscard]] std::string write_pending(const Pending& pending);
// An object (other keys ignored, ready_at may be missing) or the array
// [manifest, version, ready_at?].
[[nodiscard]] json::JsonResult<Pending> read_pending(std::string_view text);

}  // namespace sc::shell::update
