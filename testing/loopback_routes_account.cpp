// Routes of sessions, the account-state chain, devices, the heartbeat, the
// signed rules and recovery attempts.
#include <sodium.h>

#include <charconv>

#include "account/account_chain.h"
#include "account/witness.h"
#include "testing/loopback_service_impl.h"

namespace sc::testing {
namespace {

// Requests enter at route(), which picks a handler by path alone and leaves the method to that
// handler. The two handlers here hold mu_ from their first line to their last, so each request
// sees and changes the state as one step. A POST to /v1/sessions gives out the token that
// authenticate_locked later turns back into an account and a session. Binding a device then stores
// its id in that session, and the device list and the heartbeat use that id to tell which device
// is calling.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // from_chars skips no spaces, takes no sign for an unsigned type and reports overflow. Together
  // with the check that it stopped at the end of the text, "12" gives 12, while "+12", "12x" and
  // 18446744073709551616 give nullopt.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The text of the query parameter `name` as sent (no decoding), or nullopt.
std::optional<std::string> raw_query_value(const std::string& target, std::string_view name) {
  const auto question = target.find('?');
  if (question == std::string::npos) return std::nullopt;
  std::string_view query(target);
  query.remove_prefix(question + 1);
  // The first pair with the name wins. For "?a=1&after=5" and "after", the pair "a=1" does not
  // match, the prefix up to and including '&' is dropped, and "after=5" yields "5". A bare "after"
  // yields an empty string rather than nullopt, so a caller can tell it from a missing parameter.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto equals = pair.find('=');
    if (pair.substr(0, equals) == name) {
      return std::string(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    }
    // Without this break the loop would never end: npos + 1 wraps to 0, and removing 0 characters
    // leaves the same query.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> query_value(const httplib::Request& request, std::string_view name) {
  return raw_query_value(request.target, name);
}

std::optional<std::uint64_t> decimal_value(std::string_view text) { return parse_decimal(text); }

// The pairing and invite prefixes keep their closing slash, so "/v1/pairingsx" ends in the 404
// below. "/v1/storage" has none, so longer paths such as "/v1/storage/expired" reach
// route_storage, which must answer 404 itself for those it does not know.
Reply LoopbackService::Impl::route(Call& call) {
  const std::string& method = call.request.method;
  const std::string& path = call.request.path;
  if (path == "/v1/sessions") return route_sessions(call, method, path);
  if (path == "/v1/account-state" || path == "/v1/devices" || path == "/v1/devices/bind" ||
      path == "/v1/heartbeat" || path == "/v1/rules" || path == "/v1/recovery-attempts") {
    return route_account(call, method, path);
  }
  if (path == "/v1/pairings" || path.starts_with("/v1/pairings/")) return route_pairings(call, method, path);
  if (path == "/v1/invites" || path.starts_with("/v1/invites/") || path == "/v1/config") {
    return route_invites(call, method, path);
  }
  if (path.starts_with("/v1/storage") || path == "/v1/folder-head" || path == "/v1/object-reservations") {
    return route_storage(call, method, path);
  }
  if (path.starts_with("/v1/objects/")) return route_objects(call, method, path);
  return error_reply(404);
}

Reply LoopbackService::Impl::route_sessions(Call& call, std::string_view method, std::string_view) {
  std::lock_guard lock(mu_);
  if (method == "POST") {
    const auto body = parse_json(call.body);
    if (!body) return error_reply(400);
    const auto email = string_member(*body, "email");
    const auto password = string_member(*body, "password");
    if (!email || !password) return error_reply(400);
    const auto user = user_by_email_.find(*email);
    // An unknown address gets the same 401 as a wrong password below, so the reply does not tell
    // which of the two was wrong.
    if (user == user_by_email_.end()) return error_reply(401);
    const AccountRecord* account = account_locked(user->second);
    // Test passwords: a plain comparison is enough here.
    if (account == nullptr || account->password != *password) return error_reply(401);
    std::string token = random_hex_locked(32);
    sessions_[token] = SessionRecord{account->user_id, {}};
    return json_reply(Json{{"token", token}, {"user_id", account->user_id}});
  }
  if (method == "DELETE") {
    if (authenticate_locked(call) == nullptr) return error_reply(401);
    // Only the session of the calling token ends; other sessions of the account stay signed in.
    sessions_.erase(call.token);
    return json_reply(Json::object());
  }
  return error_reply(405);
}

// Authentication comes before path and method are looked at, so a call without a valid session
// gets 401 even where the method would be refused. route() sends only known paths here, which is
// why falling through to the end means a wrong method and gives 405.
Reply LoopbackService::Impl::route_account(Call& call, std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  SessionRecord* session = nullptr;
  AccountRecord* account = authenticate_locked(call, &session);
  if (account == nullptr) return error_reply(401);

  if (path == "/v1/account-state" && method == "GET") {
    std::uint64_t first = 0;
    if (const auto after = query_value(call.request, "after")) {
      const auto value = parse_decimal(*after);
      if (!value) return error_reply(400);
      // `after` names the last state the caller already has. With five states and a page size of
      // 2, after=1 returns sequences 2 and 3, after=3 returns 4, and after=4 returns an empty
      // array. Without the parameter the page starts at 0.
      first = *value + 1;
    }
    Json page = Json::array();
    for (std::uint64_t sequence = first; sequence < account->states.size() && page.size() < state_page_size_;
         ++sequence) {
      page.push_back(Json{{"sequence", sequence}, {"state", account->states[sequence]}});
    }
    return json_reply(page);
  }

  if (path == "/v1/account-state" && method == "POST") {
    const auto body = parse_json(call.body);
    if (!body || !body->is_object()) return error_reply(400);
    const auto state = string_member(*body, "state");
    if (!state) return error_reply(400);
    std::optional<BindProof> bind;
    // One of the three fields is enough to make this a state with a device binding, and then all
    // three are required. A half-filled proof gets 400 instead of being appended as a plain state.
    if (body->contains("signature") || body->contains("name") || body->contains("kind")) {
      const auto kind = string_member(*body, "kind");
      const auto name = string_member(*body, "name");
      const auto signature = string_member(*body, "signature");
      if (!kind || !name || !signature) return error_reply(400);
      bind = BindProof{call.token, *kind, *name, *signature};
    }
    const auto appended = append_state_locked(*account, *state, bind ? &*bind : nullptr, session);
    if (!appended) return error_reply(409);
    return json_reply(Json{{"sequence", appended->sequence}, {"digest", appended->digest}});
  }

  if (path == "/v1/devices" && method == "GET") {
    const std::uint64_t now = now_unix();
    // Without rules the window is 180 seconds, and a rule of 0 is raised to 1. With 180, a device
    // last seen 100 seconds ago is online with 1 minute shown; at 200 seconds it is offline with
    // 3.
    const std::uint64_t online_window =
        rules_history_.empty() ? 180 : std::max<std::uint64_t>(rules_history_.back().rules.online_seconds, 1);
    Json list = Json::array();
    for (const DeviceRecord& device : account->devices) {
      // A time of 0 means not seen yet. A time later than now counts as unseen too, because the
      // unsigned subtraction below would wrap to a huge number.
      const bool seen = device.last_seen != 0 && device.last_seen <= now;
      list.push_back(Json{{"id", device.id},
                          {"name", device.name},
                          {"kind", device.kind},
                          {"status", device.status},
                          {"this_device", session->device_id == device.id},
                          {"online", seen && now - device.last_seen <= online_window},
                          {"last_seen_minutes", seen ? (now - device.last_seen) / 60 : 0}});
    }
    return json_reply(list);
  }

  if (path == "/v1/devices/bind" && method == "POST") {
    const auto body = parse_json(call.body);
    if (!body || !body->is_object()) return error_reply(400);
    const auto id = string_member(*body, "id");
    const auto signature = string_member(*body, "signature");
    const auto name = string_member(*body, "name");
    if (!id || !signature || !name) return error_reply(400);
    // Checked before the signature, so the caller learns that approval is needed whether or not
    // its proof is good.
    if (account->bind_requires_approval) return error_reply(403, "device_approval_required");
    const auto device_id = bound_member_locked(*account, *id, call.token, *signature);
    if (!device_id) return error_reply(403);
    // A device that binds again keeps its record and only gets a new name and time, so the list
    // holds no second entry for the same id.
    auto existing = std::find_if(account->devices.begin(), account->devices.end(),
                                 [&](const DeviceRecord& device) { return device.id == *device_id; });
    if (existing == account->devices.end()) {
      account->devices.push_back(DeviceRecord{});
      // The iterator is taken afresh because push_back can invalidate the end() held until now.
      existing = std::prev(account->devices.end());
      existing->id = *device_id;
    }
    existing->name = *name;
    existing->last_seen = now_unix();
    session->device_id = *device_id;
    return json_reply(Json::object());
  }

  if (path == "/v1/heartbeat" && method == "POST") {
    // Only the time the device was last seen moves: not worth writing the
    // whole lasting state again each time (it is kept with the next change,
    // and when the service stops).
    call.changed_nothing = true;
    // A session that has bound no device matches no record here, yet it still gets the rules
    // version.
    for (DeviceRecord& device : account->devices) {
      if (device.id == session->device_id) device.last_seen = now_unix();
    }
    const std::uint64_t current = rules_history_.empty() ? 0 : rules_history_.back().version;
    return json_reply(Json{{"rules_version", heartbeat_version_override_.value_or(current)}});
  }

  if (path == "/v1/rules" && method == "GET") {
    Reply reply;
    reply.body = served_rules_locked();
    return reply;
  }

  if (path == "/v1/recovery-attempts" && method == "POST") {
    const auto body = parse_json(call.body);
    if (!body || !body->is_object()) return error_reply(400);
    const auto nonce_hex = string_member(*body, "nonce");
    const auto nonce = nonce_hex ? from_lower_hex(*nonce_hex, kWitnessNonceBytes) : std::nullopt;
    if (!nonce) return error_reply(400);
    const std::uint64_t now = now_unix();
    // Attempts are appended in time order, so only the front needs checking. The limit covers a
    // sliding hour: an attempt at 1000 still counts at 4599 and is dropped at 4600.
    while (!account->recovery_attempts.empty() && account->recovery_attempts.front() + 3600 <= now) {
      account->recovery_attempts.pop_front();
    }
    if (account->recovery_attempts.size() >= recovery_limit_) return error_reply(429, "recovery_limited");
    if (account->states.empty()) return error_reply(409);
    const auto head_bytes = from_base64(account->states.back());
    if (!head_bytes) return error_reply(409);
    const auto head = parse_account_state(*head_bytes);
    if (!head) return error_reply(409);
    // Counted only once the newest state has been decoded and parsed, so requests refused above
    // use up nothing of the limit.
    account->recovery_attempts.push_back(now);
    WitnessNonce challenge{};
    std::copy(nonce->begin(), nonce->end(), challenge.begin());
    // The witness covers the newest state together with the caller's nonce, which ties the proof
    // to this request.
    const Witness witness = sign_witness(account_state_ref(*head), challenge, service_seed_);
    const auto encoded = encode_witness(witness);
    return json_reply(Json{{"proof", to_base64({encoded.begin(), encoded.end()})}});
  }

  return error_reply(405);
}

}  // namespace sc::testing
