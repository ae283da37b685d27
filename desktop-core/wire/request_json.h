#pragma once
// The typed JSON request on the API agent: an optional generic JSON body in
// compact form (object keys in ascending byte order), a 200 reply read up to
// 4 MiB and decoded as one JSON value followed only by whitespace. A reply
// that does not decode as the wanted record, is cut by the limit or breaks
// off while its body is read gives Trust; refusals are mapped by
// map_api_error.
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error_code.h"
#include "core/json.h"
#include "desktop-core/wire/api_client.h"
#include "desktop-core/wire/api_request.h"

namespace sc {

// The reply as a generic JSON value (wiped when the document goes away,
// since replies may carry tokens).
[[nodiscard]] Result<json::Document> request_json_value(ApiClient& client, std::string_view method,
                                                        std::string_view path, BearerToken token,
                                                        const json::Value* body);

// The reply read by `read` (a function from a JSON value to
// json::JsonResult<T>); a reading failure gives Trust.
template <typename Read>
[[nodiscard]] auto request_json(ApiClient& client, std::string_view method, std::string_view path, BearerToken token,
                                const json::Value* body, Read&& read)
    -> Result<typename std::invoke_result_t<Read, const json::Value&>::value_type> {
  auto document = request_json_value(client, method, path, token, body);
  if (!document) return std::unexpected(document.error());
  auto record = std::forward<Read>(read)(document->root());
  if (!record) return std::unexpected(ErrorCode::Trust);
  return std::move(*record);
}

// A JSON array whose every item is read by `read`.
template <typename Read>
[[nodiscard]] auto read_json_list(const json::Value& value, Read&& read)
    -> json::JsonResult<std::vector<typename std::invoke_result_t<Read, const json::Value&>::value_type>> {
  using Item = typename std::invoke_result_t<Read, const json::Value&>::value_type;
  if (!value.is_array()) return std::unexpected(json::JsonError::WrongType);
  std::vector<Item> items;
  items.reserve(value.items().size());
  for (const json::Value& item : value.items()) {
    auto record = read(item);
    if (!record) return std::unexpected(record.error());
    items.push_back(std::move(*record));
  }
  return items;
}

}  // namespace sc
