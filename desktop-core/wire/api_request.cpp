#include "desktop-core/wire/api_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "core/hex.h"
#include "core/json.h"
#include "core/secret.h"

namespace sc {
namespace {

// Header list of one exchange. libcurl keeps its own copies of the lines;
// they are wiped before the list is freed, so the token does not linger.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() {
    for (curl_slist* node = list_; node != nullptr; node = node->next) {
      if (node->data != nullptr) wipe_memory(node->data, std::strlen(node->data));
    }
    curl_slist_free_all(list_);
  }
  bool append(const char* line) {
    curl_slist* next = curl_slist_append(list_, line);
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  const curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace

PreparedRequest::PreparedRequest(PreparedRequest&& other) noexcept
    : agent_(other.agent_),
      method_(std::move(other.method_)),
      url_(std::move(other.url_)),
      authorization_(std::move(other.authorization_)) {
  other.authorization_.clear();
}

PreparedRequest::~PreparedRequest() { wipe_string(authorization_); }

ExchangeOutcome PreparedRequest::send(const RequestBody& body, std::string_view content_type, ReplyHandler& handler) {
  HeaderList headers;
  // An empty value removes a header that libcurl would add on its own.
  bool ok = headers.append("Accept:") && headers.append("Expect:");
  if (!authorization_.empty()) ok = ok && headers.append(authorization_.c_str());
  std::string type_line = "Content-Type:";
  if (!content_type.empty()) type_line.append(" ").append(content_type);
  ok = ok && headers.append(type_line.c_str());
  if (!ok) return ExchangeOutcome{};
  return agent_->exchange(method_, url_, headers.get(), body, handler);
}

Result<PreparedRequest> api_request(ApiClient& client, Agent agent, std::string_view method, std::string_view path,
                                    BearerToken token) {
  std::string authorization;
  if (token) {
    // Checked before anything of the request exists, so a malformed token is
    // never sent, and never becomes part of a header.
    if (!is_canonical_hex(*token, kBearerTokenChars)) return std::unexpected(ErrorCode::Trust);
    authorization.reserve(32 + token->size());
    authorization.append("Authorization: Bearer ").append(*token);
  }
  if (!path.starts_with("/v1/")) {
    wipe_string(authorization);
    return std::unexpected(ErrorCode::Invalid);
  }
  return PreparedRequest(client.agent(agent), std::string(method), client.url_of(path), std::move(authorization));
}

Result<PreparedRequest> start_api_request(ApiClient& client, std::string_view method, std::string_view path,
                                          BearerToken token) {
  return api_request(client, Agent::Api, method, path, token);
}

ErrorCode refusal_error(int status, std::optional<std::string_view> code) {
  const auto is = [&code](std::string_view name) { return code && *code == name; };
  if (status == 401) return ErrorCode::Authentication;
  if (status == 403) {
    if (is("own_computer_offline")) return ErrorCode::Unavailable;
    if (is("computer_reserve_required")) return ErrorCode::ReserveRequired;
    if (is("device_approval_required")) return ErrorCode::Authentication;
    return ErrorCode::Trust;
  }
  if (status == 404 || status == 408) return ErrorCode::Unavailable;
  if (status == 409) {
    if (is("quota_exceeded")) return ErrorCode::Quota;
    if (is("always_quota_exceeded")) return ErrorCode::AlwaysFull;
    if (is("anchor_low_space")) return ErrorCode::Unavailable;
    return ErrorCode::Conflict;
  }
  if (status == 429) return is("recovery_limited") ? ErrorCode::RecoveryLimited : ErrorCode::Unavailable;
  if (status >= 500 && status <= 599) return ErrorCode::Unavailable;
  return ErrorCode::Trust;
}

std::optional<std::string> server_error_code(std::string_view body) {
  return server_error_code(json::parse(body, json::ParseOptions{.max_bytes = kErrorBodyLimit, .max_depth = 64, .wipe = true}));
}

std::optional<std::string> server_error_code(const json::JsonResult<json::Document>& document) {
  if (!document || !document->root().is_object()) return std::nullopt;
  const json::Value* error = document->root().find("error");
  if (error == nullptr || !error->is_string()) return std::nullopt;
  return std::string(error->string_value());
}

Status map_api_error(const ApiOutcome& outcome) {
  if (!outcome.replied) return std::unexpected(ErrorCode::Unavailable);
  if (outcome.status == 200) return {};
  if (outcome.status < 400) return std::unexpected(ErrorCode::Unavailable);
  if (outcome.error_code) return std::unexpected(refusal_error(outcome.status, *outcome.error_code));
  return std::unexpected(refusal_error(outcome.status, std::nullopt));
}

bool JsonBodyReader::feed(ByteView chunk) {
  const std::size_t room = limit_ - read_;
  const std::size_t take = chunk.size() < room ? chunk.size() : room;
  // A failed parse keeps counting (the outcome is settled; the bytes are
  // read on as before, so the connection stays usable).
  (void)parser_.feed(chunk.first(take));
  read_ += take;
  if (take < chunk.size()) {
    cut_ = true;
    return false;
  }
  return true;
}

bool JsonReplyReader::on_head(int status, std::optional<std::string_view>, bool) {
  if (status == 200) {
    body_.emplace(success_limit_, wipe_success_);
    return true;
  }
  if (status >= 400) {
    // Error bodies are wiped too: nothing says what a refusal echoes back.
    body_.emplace(kErrorBodyLimit, true);
    return true;
  }
  // Other statuses are mapped without their body.
  return false;
}

bool JsonReplyReader::on_body(ByteView chunk) { return body_ && body_->feed(chunk); }

json::JsonResult<json::Document> JsonReplyReader::finish_success() {
  if (!body_) return std::unexpected(json::JsonError::Malformed);
  return body_->finish();
}

std::optional<std::string> JsonReplyReader::error_code() {
  if (!body_) return std::nullopt;
  return server_error_code(body_->finish());
}

Status send_and_map(PreparedRequest& request, const RequestBody& body, std::string_view content_type,
                    JsonReplyReader& reader, ExchangeOutcome* outcome_out) {
  const ExchangeOutcome outcome = request.send(body, content_type, reader);
  if (outcome_out != nullptr) *outcome_out = outcome;
  ApiOutcome mapped;
  mapped.replied = outcome.status_received;
  mapped.status = outcome.status;
  if (outcome.status_received && outcome.status >= 400) mapped.error_code = reader.error_code();
  return map_api_error(mapped);
}

}  // namespace sc
