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
#include "core/json.h"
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
  // The server's error code that a refused reply's body carried, decoded
  // from at most kErrorBodyLimit bytes of it.
  std::optional<std::string> error_code;
};

// Success for a 200 reply; otherwise the ErrorCode of the failure.
[[nodiscard]] Status map_api_error(const ApiOutcome& outcome);
// The kind of a refused reply (status 400 and above), from its status and
// the server's error code if the body carried one.
[[nodiscard]] ErrorCode refusal_error(int status, std::optional<std::string_view> code);
// The string member "error" of a JSON object body, if it is one.
[[nodiscard]] std::optional<std::string> server_error_code(std::string_view body);
// The same of a decoded body.
[[nodiscard]] std::optional<std::string> server_error_code(const json::JsonResult<json::Document>& body);

// A JSON body decoded as it arrives: each chunk goes straight into the
// parser, up to `limit` bytes in all. Bytes beyond the limit are never read:
// the transfer stops there, and the parser meets the end of its data.
class JsonBodyReader {
 public:
  JsonBodyReader(std::size_t limit, bool wipe)
      : limit_(limit), parser_(json::ParseOptions{.max_bytes = limit, .max_depth = 64, .wipe = wipe}) {}

  // False once the body went past the limit (the transfer stops).
  [[nodiscard]] bool feed(ByteView chunk);
  // The body had more bytes than the limit.
  bool cut() const { return cut_; }
  // The value of the bytes read; once, after the transfer.
  [[nodiscard]] json::JsonResult<json::Document> finish() { return parser_.finish(); }

 private:
  std::size_t limit_;
  std::size_t read_ = 0;
  json::StreamParser parser_;
  bool cut_ = false;
};

// Decodes a reply's body as it arrives: at most `success_limit` bytes of a
// 200 reply as one JSON value, at most kErrorBodyLimit of a refused one for
// its error code, nothing of any other. No copy of the body is kept.
class JsonReplyReader final : public ReplyHandler {
 public:
  // `wipe_success`: the 200 reply's value (and whatever of it was read, if
  // it fails) is wiped when it goes away.
  JsonReplyReader(std::size_t success_limit, bool wipe_success)
      : success_limit_(success_limit), wipe_success_(wipe_success) {}
  JsonReplyReader(const JsonReplyReader&) = delete;
  JsonReplyReader& operator=(const JsonReplyReader&) = delete;

  bool on_head(int status, std::optional<std::string_view> content_length, bool repeated) override;
  bool on_body(ByteView chunk) override;

  // The reply had more bytes than its limit.
  bool cut() const { return body_ && body_->cut(); }
  // The 200 reply's value; once, after the exchange.
  [[nodiscard]] json::JsonResult<json::Document> finish_success();
  // The refused reply's error code, if its body carried one; once, after
  // the exchange.
  [[nodiscard]] std::optional<std::string> error_code();

 private:
  std::size_t success_limit_;
  bool wipe_success_;
  std::optional<JsonBodyReader> body_;
};

// Sends a prepared request with a body, decodes its reply and maps it:
// success leaves the 200 reply's value in `reader`.
[[nodiscard]] Status send_and_map(PreparedRequest& request, const RequestBody& body, std::string_view content_type,
                                  JsonReplyReader& reader, ExchangeOutcome* outcome_out = nullptr);

}  // namespace sc
