#include "desktop-core/session/invites.h"

#include <optional>

#include "core/hex.h"
#include "core/secret.h"
#include "desktop-core/wire/service_routes.h"

namespace sc {
namespace {

inline constexpr std::size_t kInviteTokenChars = 64;
inline constexpr std::size_t kInviteIdChars = 32;

// The configured invitation site, when it is usable: text that begins with
// the encrypted scheme (the bare scheme alone included).
std::optional<std::string_view> usable_invite_site(const json::Value& config) {
  const json::Value* site = config.find("invite_site");
  if (site == nullptr || !site->is_string()) return std::nullopt;
  if (!site->string_value().starts_with(kInviteSiteScheme)) return std::nullopt;
  return site->string_value();
}

}  // namespace

Result<std::vector<Invite>> list_invites(ApiClient& client, std::string_view token) {
  return get_invites(client, token);
}

Result<std::string> create_invite(ApiClient& client, std::string_view token) {
  auto config = get_config_value(client);
  if (!config) return std::unexpected(config.error());
  const std::optional<std::string_view> site = usable_invite_site(config->root());
  if (!site) return std::unexpected(ErrorCode::InviteSite);

  auto created = post_invites(client, token);
  if (!created) return std::unexpected(created.error());
  // `created` wipes its token when it goes away, on every road out.
  if (!is_canonical_hex(created->token, kInviteTokenChars)) return std::unexpected(ErrorCode::Trust);

  std::string link;
  // Sized once, so no reallocation leaves a copy of the token behind.
  link.reserve(site->size() + kInviteLinkPath.size() + created->token.size());
  link.append(*site).append(kInviteLinkPath).append(created->token);
  return link;
}

Status revoke_invite(ApiClient& client, std::string_view token, std::string_view id) {
  if (!is_canonical_hex(id, kInviteIdChars)) return std::unexpected(ErrorCode::Trust);
  auto reply = delete_invite(client, token, id);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

json::Value invite_to_json(const Invite& invite) {
  json::Value out = json::Value::object();
  out.set("id", json::Value::string(invite.id));
  out.set("used_by", invite.used_by ? json::Value::string(*invite.used_by) : json::Value::null());
  out.set("revoked", json::Value::boolean(invite.revoked));
  return out;
}

}  // namespace sc
