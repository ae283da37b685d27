#include "desktop-core/wire/api_client.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <limits>
#include <memory>
#include <optional>

#include "core/base64.h"

namespace sc {
namespace {

// A 16-bit port: digits with one optional leading '+', nothing else.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

// The first certificate section of a PEM text (other sections before it
// are skipped), parsed as an X.509 certificate and added to a root set of
// its own: the section is handed on only when both succeed, so a text that
// is not a certificate is refused here rather than failing every request.
std::optional<std::string> first_certificate(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  const std::size_t begin = pem.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t end = pem.find(kEnd, begin + kBegin.size());
  if (end == std::string_view::npos) return std::nullopt;
  std::string body;
  for (const char c : pem.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    body.push_back(c);
  }
  const auto der = base64_decode(body);
  if (!der || der->empty() || der->size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) {
    return std::nullopt;
  }
  const unsigned char* cursor = der->data();
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(
      d2i_X509(nullptr, &cursor, static_cast<long>(der->size())), &X509_free);
  // The whole section must be the one certificate.
  if (!certificate || cursor != der->data() + der->size()) return std::nullopt;
  const std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> roots(X509_STORE_new(), &X509_STORE_free);
  if (!roots || X509_STORE_add_cert(roots.get(), certificate.get()) != 1) return std::nullopt;
  std::string section(pem.substr(begin, end + kEnd.size() - begin));
  section.push_back('\n');
  return section;
}

bool is_zero(std::chrono::nanoseconds d) { return d.count() <= 0; }

// libcurl counts an idle transfer in whole seconds; a shorter limit is one.
std::chrono::seconds idle_seconds(std::chrono::nanoseconds d) {
  const auto whole = std::chrono::ceil<std::chrono::seconds>(d);
  return whole.count() < 1 ? std::chrono::seconds(1) : whole;
}

}  // namespace

std::string ApiClient::url_of(std::string_view path) const {
  std::string url;
  url.reserve(url_prefix_.size() + path.size());
  url.append(url_prefix_);
  url.append(path);
  return url;
}

Result<ApiClient> build_api_client(std::string_view base_url, const ClientTimeouts& timeouts,
                                   const std::string* pem) {
  if (is_zero(timeouts.transfer) || is_zero(timeouts.api_idle) || timeouts.connect.count() <= 0 ||
      timeouts.api_whole.count() <= 0) {
    return std::unexpected(ErrorCode::Invalid);
  }

  // The two accepted forms: the loopback address with a bare port, or any
  // address over TLS.
  std::string url_prefix;
  std::string_view scheme;
  if (base_url.starts_with(kLocalUrlPrefix)) {
    if (pem != nullptr) return std::unexpected(ErrorCode::Trust);
    const auto port = parse_port(base_url.substr(kLocalUrlPrefix.size()));
    if (!port) return std::unexpected(ErrorCode::Trust);
    url_prefix = std::string(kLocalUrlPrefix) + std::to_string(*port);
    scheme = "http";
  } else if (base_url.starts_with(kSecureUrlPrefix)) {
    scheme = "https";
  } else {
    return std::unexpected(ErrorCode::Trust);
  }
  if (base_url.find_first_of("#?@\\") != std::string_view::npos) return std::unexpected(ErrorCode::Trust);

  std::optional<std::string> pinned;
  if (pem != nullptr) {
    pinned = first_certificate(*pem);
    if (!pinned) return std::unexpected(ErrorCode::Trust);
  }

  std::string_view trimmed = base_url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (url_prefix.empty()) url_prefix = std::string(trimmed);

  AgentTimeouts api{timeouts.connect, idle_seconds(timeouts.api_idle), timeouts.api_whole};
  AgentTimeouts data{timeouts.connect, idle_seconds(timeouts.transfer), std::chrono::milliseconds(0)};
  auto api_agent = HttpAgent::create(api, scheme, pinned);
  if (!api_agent) return std::unexpected(api_agent.error());
  // Object data moves in large blocks: fewer reads, writes and wake-ups per
  // part, for 2 MiB of buffers on this one agent.
  const AgentBuffers data_buffers{.receive = 1 << 20, .upload = 1 << 20};
  auto data_agent = HttpAgent::create(data, scheme, pinned, data_buffers);
  if (!data_agent) return std::unexpected(data_agent.error());
  return ApiClient(std::string(trimmed), std::move(url_prefix), std::move(*api_agent), std::move(*data_agent));
}

Result<ApiClient> new_api_client(std::string_view base_url) { return build_api_client(base_url, {}, nullptr); }

Result<ApiClient> new_api_client_with_timeout(std::string_view base_url, std::uint64_t seconds,
                                              std::uint32_t nanoseconds) {
  if (seconds == 0 && nanoseconds == 0) return std::unexpected(ErrorCode::Invalid);
  ClientTimeouts timeouts;
  // Durations beyond what the clock type holds are as good as no limit.
  constexpr std::uint64_t kMaxSeconds = 1ull << 32;
  const std::uint64_t capped = seconds > kMaxSeconds ? kMaxSeconds : seconds;
  timeouts.transfer = std::chrono::seconds(capped) + std::chrono::nanoseconds(nanoseconds);
  return build_api_client(base_url, timeouts, nullptr);
}

Result<ApiClient> new_api_client_with_roots(std::string_view base_url, std::string_view pem) {
  const std::string text(pem);
  return build_api_client(base_url, {}, &text);
}

Result<ApiClient> new_api_client_with_timeouts(std::string_view base_url, const ClientTimeouts& timeouts) {
  return build_api_client(base_url, timeouts, nullptr);
}

}  // namespace sc
