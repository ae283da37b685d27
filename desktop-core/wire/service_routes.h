#pragma once
// Every route of the service as one typed call. Each goes through
// request_json (or the object-data and rules calls beside it): only a 200
// reply succeeds, refusals are mapped by map_api_error, and a reply that does
// not read as its record gives Trust. Ids in paths are checked to be
// canonical hex before a request is made. Only POST /v1/sessions and
// GET /v1/config go without the bearer token.
//
// Request bodies are generic JSON values, so their members are written in
// ascending byte order of their keys.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_code.h"
#include "core/json.h"
#include "desktop-core/wire/api_client.h"
#include "desktop-core/wire/config.h"
#include "desktop-core/wire/device_row.h"
#include "desktop-core/wire/heartbeat.h"
#include "desktop-core/wire/invite.h"
#include "desktop-core/wire/login.h"
#include "desktop-core/wire/notice.h"
#include "desktop-core/wire/request_json.h"
#include "desktop-core/wire/revision.h"
#include "desktop-core/wire/storage.h"

namespace sc {

// ---- Session and account -------------------------------------------------

// POST /v1/sessions {"email", "password"}, no token. The body holding the
// password is wiped after the request.
[[nodiscard]] Result<Login> post_sessions(ApiClient& client, std::string_view email, std::string_view password);
// DELETE /v1/sessions; the reply must be a JSON value.
[[nodiscard]] Result<json::Document> delete_sessions(ApiClient& client, std::string_view token);
// GET /v1/account-state, or with `after` GET /v1/account-state?after={after}.
[[nodiscard]] Result<std::vector<Revision>> get_account_state(ApiClient& client, std::string_view token,
                                                              std::optional<std::uint64_t> after);
// POST /v1/account-state {"state"}: a later state of the chain.
[[nodiscard]] Result<json::Document> post_account_state(ApiClient& client, std::string_view token,
                                                        std::string_view state);
// POST /v1/account-state {"kind": "computer", "name", "signature", "state"}:
// the first state of a new account or of a recovery.
[[nodiscard]] Result<json::Document> post_first_account_state(ApiClient& client, std::string_view token,
                                                              std::string_view name, std::string_view signature,
                                                              std::string_view state);
// GET /v1/devices as generic values (sign-in reads "id" and "status").
[[nodiscard]] Result<json::Document> get_devices(ApiClient& client, std::string_view token);
// GET /v1/devices as the shell's device rows.
[[nodiscard]] Result<std::vector<DeviceRow>> get_device_rows(ApiClient& client, std::string_view token);
// POST /v1/devices/bind {"id", "name", "signature"}.
[[nodiscard]] Result<json::Document> post_devices_bind(ApiClient& client, std::string_view token,
                                                       std::string_view id, std::string_view name,
                                                       std::string_view signature);
// POST /v1/heartbeat, no body.
[[nodiscard]] Result<Heartbeat> post_heartbeat(ApiClient& client, std::string_view token);
// POST /v1/recovery-attempts {"nonce"}.
[[nodiscard]] Result<json::Document> post_recovery_attempts(ApiClient& client, std::string_view token,
                                                            std::string_view nonce);

// ---- Pairing and invitations --------------------------------------------

// GET /v1/pairings.
[[nodiscard]] Result<std::vector<Notice>> get_pairings(ApiClient& client, std::string_view token);
// POST /v1/pairings {"kind": "computer", "name", "payload"}.
[[nodiscard]] Result<json::Document> post_pairings(ApiClient& client, std::string_view token,
                                                   std::string_view name, const json::Value& payload);
// GET /v1/pairings/{id}; `id` must be 64 lower-case hex characters.
[[nodiscard]] Result<json::Document> get_pairing_resource(ApiClient& client, std::string_view token,
                                                          std::string_view id);
// POST /v1/pairings/{id} with a message {"action", ...}; `id` as above.
[[nodiscard]] Result<json::Document> post_pairing_resource(ApiClient& client, std::string_view token,
                                                           std::string_view id, const json::Value& message);
// GET /v1/invites.
[[nodiscard]] Result<std::vector<Invite>> get_invites(ApiClient& client, std::string_view token);
// POST /v1/invites, no body.
[[nodiscard]] Result<Created> post_invites(ApiClient& client, std::string_view token);
// DELETE /v1/invites/{id}; `id` must be 32 lower-case hex characters.
[[nodiscard]] Result<json::Document> delete_invite(ApiClient& client, std::string_view token, std::string_view id);
// GET /v1/config without a token, as a generic value ("invite_site").
[[nodiscard]] Result<json::Document> get_config_value(ApiClient& client);
// GET /v1/config without a token, as the update settings.
[[nodiscard]] Result<Config> get_config(ApiClient& client);

// ---- Storage, catalogue and objects -------------------------------------
// The folder head and reservation records belong to the catalogue; their
// readers are passed in.

// GET /v1/folder-head.
template <typename Read>
[[nodiscard]] auto get_folder_head(ApiClient& client, std::string_view token, Read&& read_head) {
  return request_json(client, "GET", "/v1/folder-head", token, nullptr, std::forward<Read>(read_head));
}
// PUT /v1/folder-head with the publication {"previous", "object", "protect",
// "trash", "purge", "reclassify", "restore", "purge_trash"}.
template <typename Read>
[[nodiscard]] auto put_folder_head(ApiClient& client, std::string_view token, const json::Value& publication,
                                   Read&& read_head) {
  return request_json(client, "PUT", "/v1/folder-head", token, &publication, std::forward<Read>(read_head));
}
// POST /v1/object-reservations {"class", "parts": [{"id", "size"}...]}; the
// reply is a list read item by item with `read_reserved`.
template <typename Read>
[[nodiscard]] auto post_object_reservations(ApiClient& client, std::string_view token,
                                            const json::Value& reservation, Read&& read_reserved) {
  return request_json(client, "POST", "/v1/object-reservations", token, &reservation,
                      [&read_reserved](const json::Value& value) { return read_json_list(value, read_reserved); });
}
// GET /v1/storage.
[[nodiscard]] Result<Storage> get_storage(ApiClient& client, std::string_view token);
// PUT /v1/storage {"has_reserve"}.
[[nodiscard]] Result<Storage> put_storage(ApiClient& client, std::string_view token, bool has_reserve);
// GET /v1/storage/expired?after={cursor}: one page of lost part ids. The
// cursor is empty on the first page and otherwise an id of a previous page,
// so it must be empty or 32 lower-case hex characters (else Trust).
[[nodiscard]] Result<std::vector<std::string>> get_expired_parts(ApiClient& client, std::string_view token,
                                                                 std::string_view cursor);

}  // namespace sc
