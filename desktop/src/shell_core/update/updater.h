#pragma once
// The updater: asks one update site for a newer release and downloads its
// installer. Requests go over HTTPS only, follow no redirect and end after
// 120 s; the release reply is read up to 1 MiB and the installer up to 1 GiB,
// never without bound into memory.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error_code.h"
#include "desktop-core/wire/http_agent.h"
#include "desktop/src/shell_core/update/endpoint.h"
#include "desktop/src/shell_core/update/minisign.h"
#include "desktop/src/shell_core/update/release.h"

namespace sc::shell::update {

inline constexpr std::size_t kReleaseReplyLimit = 1u << 20;
inline constexpr std::uint64_t kInstallerLimit = 1ull << 30;
inline constexpr std::chrono::seconds kUpdateRequestTimeout{120};

struct UpdaterSettings {
  UpdatePublicKey key;
  SitePlaceholders platform;  // the running version among them
  // Trust only these roots (PEM) for the update site; none: the system's.
  std::optional<std::string> site_roots_pem;
};

class Updater {
 public:
  Updater(Updater&&) noexcept = default;
  Updater& operator=(Updater&&) noexcept = default;

  // The release request. None for status 204 and for a release that is not
  // newer than the running version; a failure for any other status outside
  // 200 to 299, a redirect, an over-size or malformed reply.
  [[nodiscard]] Result<std::optional<ReleaseUpdate>> check();
  // The installer's bytes, after their signature was checked.
  [[nodiscard]] Result<Bytes> download(const ReleaseUpdate& update);
  // The address the release request goes to (placeholders filled in).
  const std::string& endpoint() const { return endpoint_; }

 private:
  friend std::optional<Updater> build_updater(const UpdaterSettings&, std::string_view);
  Updater(UpdaterSettings settings, std::string endpoint, HttpAgent agent)
      : settings_(std::move(settings)), endpoint_(std::move(endpoint)), agent_(std::move(agent)) {}

  UpdaterSettings settings_;
  std::string endpoint_;
  HttpAgent agent_;
};

// An updater for the site; none when the address fails the endpoint rule or
// the HTTP agent cannot be made.
[[nodiscard]] std::optional<Updater> build_updater(const UpdaterSettings& settings, std::string_view site);

}  // namespace sc::shell::update
