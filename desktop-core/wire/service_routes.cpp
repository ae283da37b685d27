/*
 * Builds the path and JSON body of each route, sends them through one shared request call and
 * hands back either a typed record or the generic JSON document. Routes with a record pass its
 * reader to request_json; the others go through request_value and leave the reading to the caller.
 * Ids and cursors are checked before they enter a URL, so a bad one costs no request. No state is
 * kept here between calls: client, token and cursor come from the caller each time.
 */
#include "desktop-core/wire/service_routes.h"

#include "core/hex.h"
#include "core/secret.h"

namespace sc {
namespace {

// Copies keys and texts into the object, so the views need not outlive the call. The listing order
// has no effect on the body, as members are written in key order.
json::Value string_member_object(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  json::Value object = json::Value::object();
  for (const auto& [key, text] : members) object.set(std::string(key), json::Value::string(std::string(text)));
  return object;
}

// For replies without a record reader: any JSON value in a 200 reply succeeds, so its shape is
// still to be checked. Without a body argument the request carries no content type.
Result<json::Document> request_value(ApiClient& client, std::string_view method, std::string_view path,
                                     BearerToken token, const json::Value* body = nullptr) {
  return request_json_value(client, method, path, token, body);
}

}  // namespace

Result<Login> post_sessions(ApiClient& client, std::string_view email, std::string_view password) {
  json::Value body = string_member_object({{"email", email}, {"password", password}});
  auto login = request_json(client, "POST", "/v1/sessions", kNoToken, &body, read_login);
  // Reached on success and failure alike, as the result is returned only afterwards.
  // request_json_value wipes its own serialized text, but not this separate copy.
  body.wipe();
  return login;
}

Result<json::Document> delete_sessions(ApiClient& client, std::string_view token) {
  return request_value(client, "DELETE", "/v1/sessions", token);
}

Result<std::vector<Revision>> get_account_state(ApiClient& client, std::string_view token,
                                                std::optional<std::uint64_t> after) {
  std::string path = "/v1/account-state";
  // No value and 0 differ: no value leaves the path without a query, while 0 gives ?after=0 and
  // asks for what follows sequence 0.
  if (after) path.append("?after=").append(std::to_string(*after));
  return request_json(client, "GET", path, token, nullptr,
                      [](const json::Value& value) { return read_json_list(value, read_revision); });
}

Result<json::Document> post_account_state(ApiClient& client, std::string_view token, std::string_view state) {
  const json::Value body = string_member_object({{"state", state}});
  return request_value(client, "POST", "/v1/account-state", token, &body);
}

// Same method and path as post_account_state; only the extra members tell the two apart.
Result<json::Document> post_first_account_state(ApiClient& client, std::string_view token, std::string_view name,
                                                std::string_view signature, std::string_view state) {
  const json::Value body =
      string_member_object({{"kind", "computer"}, {"name", name}, {"signature", signature}, {"state", state}});
  return request_value(client, "POST", "/v1/account-state", token, &body);
}

Result<json::Document> get_devices(ApiClient& client, std::string_view token) {
  auto reply = request_value(client, "GET", "/v1/devices", token);
  // Only the outer array is checked; the items reach the caller unread. A failed request keeps its
  // own error.
  if (reply && !reply->root().is_array()) return std::unexpected(ErrorCode::Trust);
  return reply;
}

// One row that does not read fails the whole list with Trust; no partial list is returned.
Result<std::vector<DeviceRow>> get_device_rows(ApiClient& client, std::string_view token) {
  return request_json(client, "GET", "/v1/devices", token, nullptr,
                      [](const json::Value& value) { return read_json_list(value, read_device_row); });
}

Result<json::Document> post_devices_bind(ApiClient& client, std::string_view token, std::string_view id,
                                         std::string_view name, std::string_view signature) {
  const json::Value body = string_member_object({{"id", id}, {"name", name}, {"signature", signature}});
  return request_value(client, "POST", "/v1/devices/bind", token, &body);
}

Result<Heartbeat> post_heartbeat(ApiClient& client, std::string_view token) {
  return request_json(client, "POST", "/v1/heartbeat", token, nullptr, read_heartbeat);
}

Result<json::Document> post_recovery_attempts(ApiClient& client, std::string_view token, std::string_view nonce) {
  const json::Value body = string_member_object({{"nonce", nonce}});
  return request_value(client, "POST", "/v1/recovery-attempts", token, &body);
}

Result<std::vector<Notice>> get_pairings(ApiClient& client, std::string_view token) {
  return request_json(client, "GET", "/v1/pairings", token, nullptr,
                      [](const json::Value& value) { return read_json_list(value, read_notice); });
}

Result<json::Document> post_pairings(ApiClient& client, std::string_view token, std::string_view name,
                                     const json::Value& payload) {
  json::Value body = string_member_object({{"kind", "computer"}, {"name", name}});
  // Set separately because the helper makes only string members, and the payload is a JSON value
  // of its own.
  body.set("payload", payload);
  return request_value(client, "POST", "/v1/pairings", token, &body);
}

Result<json::Document> get_pairing_resource(ApiClient& client, std::string_view token, std::string_view id) {
  // The id becomes a path segment. The check keeps out characters such as / or ? that would change
  // the route.
  if (!is_canonical_hex(id, 64)) return std::unexpected(ErrorCode::Trust);
  return request_value(client, "GET", std::string("/v1/pairings/").append(id), token);
}

Result<json::Document> post_pairing_resource(ApiClient& client, std::string_view token, std::string_view id,
                                             const json::Value& message) {
  if (!is_canonical_hex(id, 64)) return std::unexpected(ErrorCode::Trust);
  return request_value(client, "POST", std::string("/v1/pairings/").append(id), token, &message);
}

Result<std::vector<Invite>> get_invites(ApiClient& client, std::string_view token) {
  return request_json(client, "GET", "/v1/invites", token, nullptr,
                      [](const json::Value& value) { return read_json_list(value, read_invite); });
}

Result<Created> post_invites(ApiClient& client, std::string_view token) {
  return request_json(client, "POST", "/v1/invites", token, nullptr, read_created);
}

Result<json::Document> delete_invite(ApiClient& client, std::string_view token, std::string_view id) {
  // Invite ids have 32 characters, so a pairing id of 64 is refused here.
  if (!is_canonical_hex(id, 32)) return std::unexpected(ErrorCode::Trust);
  return request_value(client, "DELETE", std::string("/v1/invites/").append(id), token);
}

Result<json::Document> get_config_value(ApiClient& client) {
  return request_value(client, "GET", "/v1/config", kNoToken);
}

Result<Config> get_config(ApiClient& client) {
  return request_json(client, "GET", "/v1/config", kNoToken, nullptr, read_config);
}

Result<Storage> get_storage(ApiClient& client, std::string_view token) {
  return request_json(client, "GET", "/v1/storage", token, nullptr, read_storage);
}

Result<Storage> put_storage(ApiClient& client, std::string_view token, bool has_reserve) {
  json::Value body = json::Value::object();
  body.set("has_reserve", json::Value::boolean(has_reserve));
  return request_json(client, "PUT", "/v1/storage", token, &body, read_storage);
}

Result<std::vector<std::string>> get_expired_parts(ApiClient& client, std::string_view token,
                                                   std::string_view cursor) {
  // The cursor goes into the URL unchanged, so only the forms it can take
  // are let through.
  if (!cursor.empty() && !is_canonical_hex(cursor, 32)) return std::unexpected(ErrorCode::Trust);
  // The first page sends the parameter with an empty value, unlike get_account_state, which leaves
  // it out.
  std::string path = "/v1/storage/expired?after=";
  path.append(cursor);
  // Items only have to be strings; one that is not canonical hex is refused once it comes back as
  // the cursor.
  return request_json(client, "GET", path, token, nullptr,
                      [](const json::Value& value) { return read_json_list(value, json::read_string); });
}

}  // namespace sc
