// Routes of the pairing relay, the invitations and the service configuration.
// The relay passes the two computers' messages through and keeps the phase;
// the only message it acts on is the approval, whose new account state it
// checks and appends to the chain like any other state.
#include "testing/loopback_service_impl.h"

namespace sc::testing {
namespace {

// Pairings live in the account's map, and both computers work on the same record through separate
// requests. The creator posts it, another session finds it in the list and answers with a
// challenge, the creator reveals, and the other side approves; each side follows along by fetching
// the record. Each step replaces the phase and the payload, so a message must be fetched before
// the next step overwrites it. Invitations are kept per account in the same way, while the
// configuration belongs to the whole service and is answered without a session.
bool phase_is_final(std::string_view phase) {
  return phase == "approved" || phase == "rejected" || phase == "cancelled";
}

// Carries the payload the pairing was created with, while fetching a single pairing returns the
// payload of its latest step.
Json notice_json(const PairingRecord& pairing) {
  return Json{{"id", pairing.id},
              {"name", pairing.name},
              {"kind", pairing.kind},
              {"created", pairing.created},
              {"payload", pairing.request_payload}};
}

}  // namespace

Reply LoopbackService::Impl::route_pairings(Call& call, std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  SessionRecord* session = nullptr;
  AccountRecord* account = authenticate_locked(call, &session);
  if (account == nullptr) return error_reply(401);

  if (path == "/v1/pairings") {
    if (method == "GET") {
      Json list = Json::array();
      for (const auto& [id, pairing] : account->pairings) {
        // The creator's own session is left out, and a pairing disappears from the list as soon as
        // it has been challenged, rejected or cancelled.
        if (pairing.phase == "requested" && pairing.creator_token != call.token) list.push_back(notice_json(pairing));
      }
      return json_reply(list);
    }
    if (method != "POST") return error_reply(405);
    const auto body = parse_json(call.body);
    if (!body || !body->is_object()) return error_reply(400);
    const auto name = string_member(*body, "name");
    const auto kind = string_member(*body, "kind");
    const auto payload = body->find("payload");
    if (!name || !kind || payload == body->end() || !payload->is_object()) return error_reply(400);
    PairingRecord pairing;
    pairing.id = random_hex_locked(32);
    pairing.creator_token = call.token;
    pairing.name = *name;
    pairing.kind = *kind;
    pairing.created = now_unix();
    pairing.request_payload = *payload;
    pairing.payload = *payload;
    // Copied first because the record is moved into the map on the next line, and the reply still
    // needs the id.
    const std::string id = pairing.id;
    account->pairings.emplace(id, std::move(pairing));
    return json_reply(Json{{"id", id}});
  }

  const std::string id(path.substr(std::string_view("/v1/pairings/").size()));
  const auto found = account->pairings.find(id);
  if (found == account->pairings.end()) return error_reply(404);
  PairingRecord& pairing = found->second;

  if (method == "GET") {
    return json_reply(Json{{"id", pairing.id},
                           {"name", pairing.name},
                           {"kind", pairing.kind},
                           {"created", pairing.created},
                           {"phase", pairing.phase},
                           {"payload", pairing.payload}});
  }
  if (method != "POST") return error_reply(405);

  const auto body = parse_json(call.body);
  if (!body || !body->is_object()) return error_reply(400);
  const auto action = string_member(*body, "action");
  if (!action) return error_reply(400);
  // The side is told by the session token that created the pairing, not by a device id, so the
  // steps work before the new computer is bound.
  const bool from_creator = pairing.creator_token == call.token;
  const auto payload_it = body->find("payload");
  // A missing payload becomes null. The steps that need one then fail their is_object() test with
  // 409, while reject and cancel ignore it.
  const Json payload = payload_it == body->end() ? Json(nullptr) : *payload_it;

  // Each step is accepted only from its side and only after the step before it.
  if (*action == "challenge") {
    // The side is checked before the phase: a creator who challenges its own pairing gets 403 in
    // whatever phase it is, and the other side gets 409 once the phase has moved on.
    if (from_creator) return error_reply(403);
    if (pairing.phase != "requested" || !payload.is_object()) return error_reply(409);
    pairing.phase = "challenge";
    pairing.payload = payload;
  } else if (*action == "reveal") {
    if (!from_creator) return error_reply(403);
    if (pairing.phase != "challenge" || !payload.is_object()) return error_reply(409);
    pairing.phase = "reveal";
    pairing.payload = payload;
  } else if (*action == "approve") {
    if (from_creator) return error_reply(403);
    if (pairing.phase != "reveal" || !payload.is_object()) return error_reply(409);
    // The new state may travel inside the payload or beside it.
    auto state = string_member(payload, "state");
    if (!state) state = string_member(*body, "state");
    const auto proof = string_member(payload, "proof");
    if (!state || !proof) return error_reply(400);
    // The append comes before the phase change. If the chain refuses the state, the pairing stays
    // in "reveal" and can still be approved with another state, rejected or cancelled. The null
    // arguments mean that no device binding is passed along.
    if (!append_state_locked(*account, *state, nullptr, nullptr)) return error_reply(409);
    pairing.phase = "approved";
    // The creator fetches this to learn the outcome. The state is put beside the proof whichever
    // of the two places it came from.
    pairing.payload = Json{{"proof", *proof}, {"state", *state}};
  } else if (*action == "reject") {
    if (from_creator) return error_reply(403);
    // Rejecting works from each phase before a final one, but an approved pairing stays approved,
    // since its state is already in the chain.
    if (phase_is_final(pairing.phase)) return error_reply(409);
    pairing.phase = "rejected";
    pairing.payload = nullptr;
  } else if (*action == "cancel") {
    if (!from_creator) return error_reply(403);
    if (phase_is_final(pairing.phase)) return error_reply(409);
    pairing.phase = "cancelled";
    pairing.payload = nullptr;
  } else {
    return error_reply(400);
  }
  return json_reply(Json{{"id", pairing.id}, {"phase", pairing.phase}});
}

Reply LoopbackService::Impl::route_invites(Call& call, std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  // Stands ahead of authentication, so a client can read the configuration before it signs in.
  if (path == "/v1/config") {
    if (method != "GET") return error_reply(405);
    // An unset site is sent as null, so the key is present either way.
    const auto optional_text = [](const std::optional<std::string>& text) {
      return text ? Json(*text) : Json(nullptr);
    };
    return json_reply(Json{{"invite_site", optional_text(config_.invite_site)},
                           {"update_site", optional_text(config_.update_site)},
                           {"update_hours", config_.update_hours}});
  }

  AccountRecord* account = authenticate_locked(call);
  if (account == nullptr) return error_reply(401);

  if (path == "/v1/invites") {
    if (method == "GET") {
      Json list = Json::array();
      for (const InviteRecord& invite : account->invites) {
        // Lists the id but not the token; the token is given out in the reply that creates the
        // invitation.
        list.push_back(Json{{"id", invite.id},
                            {"used_by", invite.used_by ? Json(*invite.used_by) : Json(nullptr)},
                            {"revoked", invite.revoked}});
      }
      return json_reply(list);
    }
    if (method != "POST") return error_reply(405);
    InviteRecord invite;
    invite.id = random_hex_locked(16);
    invite.token = random_hex_locked(32);
    account->invites.push_back(invite);
    return json_reply(Json{{"token", invite.token}});
  }

  if (method != "DELETE") return error_reply(405);
  const std::string_view id = path.substr(std::string_view("/v1/invites/").size());
  for (InviteRecord& invite : account->invites) {
    if (invite.id != id) continue;
    // A used invitation can no longer be revoked. Revoking an unused one twice succeeds both
    // times, and its record stays in the list marked as revoked.
    if (invite.used_by) return error_reply(409);
    invite.revoked = true;
    return json_reply(Json::object());
  }
  return error_reply(404);
}

}  // namespace sc::testing
