#pragma once
// One request of the service: the URL from the client's base URL and a path,
// the bearer token, and the mapping of every reply that is not a success to
// an ErrorCode.
//
// The bearer token must be exactly 64 lower-case hex characters, whoever
// supplied it: anything else (a CR or LF would add header lines) is refused
// with Trust before a request exists. The header line that carries it is
// wiped when the request is done.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_code.h"
#include "desktop-core/wire/api_client.h"
#include "desktop-core/wire/http_agent.h"

namespace sc {

// The session's bearer token, or none for the two routes that go without.
using BearerToken = std::optional<std::string_view>;
inline constexpr std::nullopt_t kNoToken = std::nullopt;

inline constexpr std::size_t kBearerTokenChars = 64;
// Bytes read of a successful JSON reply.
inline constexpr std::size_t kJsonReplyLimit = 4'194'304;
// Bytes read of a refused request's body.
inline constexpr std::size_t kErrorBodyLimit = 4096;

// A request ready to be sent once. Not copyable; wipes its header lines.
class PreparedRequest {
 public:
  PreparedRequest(PreparedRequest&& other) noexcept;
  PreparedRequest& operator=(PreparedRequest&&) = delete;
  PreparedRequest(const PreparedRequest&) = delete;
  PreparedRequest& operator=(const PreparedRequest&) = delete;
  ~PreparedRequest();

  const std::string& url() const { return url_; }

  // Sends the request with the body; `content_type` empty sends none.
  [[nodiscard]] ExchangeOutcome send(const RequestBody& body, std::string_view content_type, ReplyHandler& handler);

 private:
  friend Result<PreparedRequest> api_request(ApiClient&, Agent, std::string_view, std::string_view, BearerToken);
  PreparedRequest(HttpAgent& agent, std::string method, std::string url, std::string authorization)
      : agent_(&agent), method_(std::move(method)), url_(std::move(url)), authorization_(std::move(authorization)) {}

  HttpAgent* agent_;
  std::string method_;
  std::string url_;
  // "Authorization: Bearer ..." or empty.
  std::string authorization_;
};

// Prepares `method` on `path` (which begins with "/v1/") on the given agent;
// with a token, the request carries "Authorization: Bearer " and the token.
[[nodiscard]] Result<PreparedRequest> api_request(ApiClient& client, Agent agent, std::string_view method,
                                                  std::string_view path, BearerToken token);
// api_request on the API agent.
[[nodiscard]] Result<PreparedRequest> start_api_request(ApiClient& client, std::string_view method,
                                                        std::string_view path, BearerToken token);

// What came back for a sent request, as far as the mapping needs it.
struct ApiOutcome {
  // False: the transfer failed before the status line and headers arrived.
  bool replied = false;
  int status = 0;
  // At most kErrorBodyLimit bytes of a refused reply's body.
  std::string_view error_body;
};

// Success for a 200 reply; otherwise the ErrorCode of the failure.
[[nodiscard]] Status map_api_error(const ApiOutcome& outcome);
// The kind of a refused reply (status 400 and above), from its status and
// the server's error code if the body carried one.
[[nodiscard]] ErrorCode refusal_error(int status, std::optional<std::string_view> code);
// The string member "error" of a JSON object body, if it is one.
[[nodiscard]] std::optional<std::string> server_error_code(std::string_view body);

// Collects a reply's body into memory: at most `success_limit` bytes of a
// 200 reply, at most kErrorBodyLimit of a refused one, nothing of any other.
// Bytes beyond a limit are never read: the transfer stops there. The
// collected bytes are wiped when the collector goes away.
class ReplyCollector final : public ReplyHandler {
 public:
  explicit ReplyCollector(std::size_t success_limit) : success_limit_(success_limit) {}
  ~ReplyCollector() override;
  ReplyCollector(const ReplyCollector&) = delete;
  ReplyCollector& operator=(const ReplyCollector&) = delete;

  bool on_head(int status, std::optional<std::string_view> content_length, bool repeated) override;
  bool on_body(ByteView chunk) override;

  const std::string& body() const { return body_; }
  // The reply had more bytes than its limit.
  bool cut() const { return cut_; }

 private:
  std::size_t success_limit_;
  std::size_t limit_ = 0;
  std::string body_;
  bool cut_ = false;
};

// Sends a prepared request with a body, collects its reply and maps it:
// success leaves the 200 body in `collector`.
[[nodiscard]] Status send_and_map(PreparedRequest& request, const RequestBody& body, std::string_view content_type,
                                  ReplyCollector& collector, ExchangeOutcome* outcome_out = nullptr);

}  // namespace sc
