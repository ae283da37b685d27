#include "desktop-core/wire/request_json.h"

#include "core/secret.h"

namespace sc {

Result<json::Document> request_json_value(ApiClient& client, std::string_view method, std::string_view path,
                                          BearerToken token, const json::Value* body) {
  auto request = start_api_request(client, method, path, token);
  if (!request) return std::unexpected(request.error());

  // The body is written once and handed to the agent without further copies;
  // it may hold a password, so it is wiped on every road.
  std::string text;
  WipeStringOnExit wipe_text(text);
  RequestBody request_body;
  std::string_view content_type;
  if (body != nullptr) {
    // Room for any ordinary body up front, so the writer does not leave
    // copies behind while it grows.
    json::Writer writer(4096);
    writer.value(*body);
    text = writer.take();
    request_body.kind = RequestBody::Kind::Memory;
    request_body.memory = text;
    content_type = "application/json";
  }

  // The reply is decoded while it arrives; it may carry tokens, so what was
  // read of it is wiped if it does not decode, and the value when it goes.
  JsonReplyReader reader(kJsonReplyLimit, /*wipe_success=*/true);
  ExchangeOutcome outcome;
  if (auto mapped = send_and_map(*request, request_body, content_type, reader, &outcome); !mapped) {
    return std::unexpected(mapped.error());
  }
  // A 200 reply whose connection failed while the body was read is not
  // trusted, whatever arrived; one cut at the limit is decoded as far as it
  // goes, which fails unless a whole value lies within the limit.
  if (!outcome.completed && !reader.cut()) return std::unexpected(ErrorCode::Trust);
  auto document = reader.finish_success();
  if (!document) return std::unexpected(ErrorCode::Trust);
  return std::move(*document);
}

}  // namespace sc
