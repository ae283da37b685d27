#include "desktop-core/wire/login.h"

#include <array>

#include "core/hex.h"
#include "core/secret.h"
#include "desktop-core/wire/api_request.h"

namespace sc {

Login::~Login() { wipe_string(token); }

json::JsonResult<Login> read_login(const json::Value& value) {
  static constexpr std::array<json::Field, 2> kFields{{{"token"}, {"user_id"}}};
  auto record = json::bind_record(value, kFields, json::UnknownMembers::Skip);
  if (!record) return std::unexpected(record.error());
  auto token = json::read_string_view(record->at(0));
  if (!token) return std::unexpected(token.error());
  auto user_id = json::read_string_view(record->at(1));
  if (!user_id) return std::unexpected(user_id.error());
  // The token goes into a header line later; only its one canonical form is
  // taken, so no other text can ever be sent as a credential.
  if (!is_canonical_hex(*token, kBearerTokenChars) || !is_canonical_hex(*user_id, kUserIdChars)) {
    return std::unexpected(json::JsonError::WrongType);
  }
  return Login(std::string(*token), std::string(*user_id));
}

}  // namespace sc
