#pragma once
// The service client: the accepted base URL and two HTTP agents, one for JSON
// requests and one for object data. A client belongs to the thread that
// built it; it keeps no session state (the bearer token is passed per call).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error_code.h"
#include "desktop-core/wire/http_agent.h"

namespace sc {

inline constexpr std::string_view kLocalUrlPrefix = "http://127.0.0.1:";
inline constexpr std::string_view kSecureUrlPrefix = "https://";

// The per-read and per-write limit of the data agent in every client the
// program builds.
inline constexpr std::chrono::seconds kTransferTimeout{25};

// Every time limit of a client. The program uses the defaults; a zero
// duration anywhere is refused with Invalid.
struct ClientTimeouts {
  std::chrono::milliseconds connect{5000};
  // Per read and per write on the API agent.
  std::chrono::nanoseconds api_idle{std::chrono::seconds(25)};
  // The whole JSON request, reply included.
  std::chrono::milliseconds api_whole{180'000};
  // Per read and per write on the data agent; object data has no whole limit.
  std::chrono::nanoseconds transfer{kTransferTimeout};
};

enum class Agent : std::uint8_t { Api, Data };

class ApiClient {
 public:
  ApiClient(ApiClient&&) noexcept = default;
  ApiClient& operator=(ApiClient&&) noexcept = default;

  // The accepted base URL without its trailing '/' characters.
  const std::string& base_url() const { return base_url_; }
  // The URL of a path ("/v1/..."), as handed to the HTTP agent: the base URL
  // followed directly by the path, a local port written as plain digits.
  [[nodiscard]] std::string url_of(std::string_view path) const;

  HttpAgent& agent(Agent which) { return which == Agent::Api ? api_agent_ : data_agent_; }

 private:
  friend Result<ApiClient> build_api_client(std::string_view, const ClientTimeouts&, const std::string*);
  ApiClient(std::string base_url, std::string url_prefix, HttpAgent api_agent, HttpAgent data_agent)
      : base_url_(std::move(base_url)),
        url_prefix_(std::move(url_prefix)),
        api_agent_(std::move(api_agent)),
        data_agent_(std::move(data_agent)) {}

  std::string base_url_;
  std::string url_prefix_;
  HttpAgent api_agent_;
  HttpAgent data_agent_;
};

// The client of the program: transfer time-out 25 s, the system's roots.
[[nodiscard]] Result<ApiClient> new_api_client(std::string_view base_url);
// The same with another transfer time-out; zero is Invalid.
[[nodiscard]] Result<ApiClient> new_api_client_with_timeout(std::string_view base_url, std::uint64_t seconds,
                                                            std::uint32_t nanoseconds);
// Both agents trust only the first certificate of `pem`; the local form is
// refused.
[[nodiscard]] Result<ApiClient> new_api_client_with_roots(std::string_view base_url, std::string_view pem);
// Every time limit given; any zero duration is Invalid.
[[nodiscard]] Result<ApiClient> new_api_client_with_timeouts(std::string_view base_url,
                                                             const ClientTimeouts& timeouts);

// The shared steps of the constructors; `pem` null means the system's roots.
[[nodiscard]] Result<ApiClient> build_api_client(std::string_view base_url, const ClientTimeouts& timeouts,
                                                 const std::string* pem);

}  // namespace sc
