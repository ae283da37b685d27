#pragma once
// Invitations of the signed-in account: listing them, creating one and
// building the link the user passes on, and revoking one nobody has used.
// Each call takes the session's bearer token.
#include <string>
#include <string_view>
#include <vector>

#include "core/error_code.h"
#include "core/json.h"
#include "desktop-core/wire/api_client.h"
#include "desktop-core/wire/invite.h"

namespace sc {

inline constexpr std::string_view kInviteSiteScheme = "https://";
inline constexpr std::string_view kInviteLinkPath = "/register?invite=";

// GET /v1/invites.
[[nodiscard]] Result<std::vector<Invite>> list_invites(ApiClient& client, std::string_view token);

// The link of a new invitation: the invitation site named by GET /v1/config,
// "/register?invite=" and the token the service issued, both exactly as sent.
// A site that is missing, not text or not beginning with "https://" is
// InviteSite and no invitation is made; a token that is not 64 lower-case
// hex characters is Trust. The link is the only copy of the token that
// leaves; the caller wipes it when the user closes the invitation.
[[nodiscard]] Result<std::string> create_invite(ApiClient& client, std::string_view token);

// DELETE /v1/invites/{id}; an id that is not 32 lower-case hex characters is
// Trust and nothing is sent.
[[nodiscard]] Status revoke_invite(ApiClient& client, std::string_view token, std::string_view id);

// The page's form: {"id", "used_by" (text or null), "revoked"}.
[[nodiscard]] json::Value invite_to_json(const Invite& invite);

}  // namespace sc
