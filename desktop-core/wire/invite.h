#pragma once
// Invite (one element of GET /v1/invites) and Created (the reply of
// POST /v1/invites). The invitation token is wiped when Created goes away.
#include <optional>
#include <string>

#include "core/json.h"

namespace sc {

struct Invite {
  // 32 lower-case hex characters (checked when revoking).
  std::string id;
  // Who used the invitation; none while unused.
  std::optional<std::string> used_by;
  bool revoked = false;
};

struct Created {
  // The invitation token: 64 lower-case hex characters.
  std::string token;

  Created() = default;
  explicit Created(std::string text) : token(std::move(text)) {}
  Created(const Created&) = default;
  Created& operator=(const Created&) = default;
  Created(Created&&) noexcept = default;
  Created& operator=(Created&&) noexcept = default;
  ~Created();
};

// Objects with their members in any order (others skipped) or arrays of the
// values in declaration order.
[[nodiscard]] json::JsonResult<Invite> read_invite(const json::Value& value);
// A token that is not 64 lower-case hex characters fails.
[[nodiscard]] json::JsonResult<Created> read_created(const json::Value& value);

}  // namespace sc
