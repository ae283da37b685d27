#pragma once
// Login: the reply of a sign-in (POST /v1/sessions). The token is the
// session's bearer token and is wiped when the record goes away.
#include <string>

#include "core/json.h"

namespace sc {

inline constexpr std::size_t kUserIdChars = 32;

struct Login {
  // 64 lower-case hex characters.
  std::string token;
  // 32 lower-case hex characters: the account id, key of the device record.
  std::string user_id;

  Login() = default;
  Login(std::string token_text, std::string user_id_text)
      : token(std::move(token_text)), user_id(std::move(user_id_text)) {}
  Login(const Login&) = default;
  Login& operator=(const Login&) = default;
  Login(Login&&) noexcept = default;
  Login& operator=(Login&&) noexcept = default;
  ~Login();
};

// An object with both members in any order (others skipped) or a two-value
// array; a token or user id that is not canonical hex of its length fails.
[[nodiscard]] json::JsonResult<Login> read_login(const json::Value& value);

}  // namespace sc
