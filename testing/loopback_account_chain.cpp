// The account-state chain as the test service keeps it: every posted state is
// checked with the account library's successor rules before it is stored, and
// a first or recovery state must also carry the bind signature of the computer
// it adds.
#include <sodium.h>

#include <algorithm>
#include <set>

#include "account/account_chain.h"
#include "account/account_state.h"
#include "account/recovery_keys.h"
#include "testing/loopback_service_impl.h"

namespace sc::testing {
namespace {

// The explicit length keeps the trailing zero byte in the label: 28 characters plus the zero make
// 29. Built from the plain literal, the view would stop at 28 and signatures over the 29-byte
// label would no longer verify.
constexpr std::string_view kBindLabel{"sorelind/coordinator/bind/v1\0", 29};

// All or nothing: one entry that fails to decode or parse gives nullopt. An empty history gives an
// empty vector instead, which callers must tell apart from a failure.
std::optional<std::vector<AccountState>> parse_chain(const std::vector<std::string>& states) {
  std::vector<AccountState> out;
  out.reserve(states.size());
  for (const std::string& text : states) {
    const auto bytes = from_base64(text);
    if (!bytes) return std::nullopt;
    auto state = parse_account_state(*bytes);
    if (!state) return std::nullopt;
    out.push_back(std::move(*state));
  }
  return out;
}

// The identity rests only on the recovery keys of the state passed in, so callers must give the
// first state of the chain, not its head.
AccountIdentity identity_of(const AccountState& first) {
  AccountIdentity identity;
  identity.sign_public = first.recovery_sign_public;
  identity.wrap_public = first.recovery_wrap_public;
  identity.account_id = account_id_of(first.recovery_sign_public);
  return identity;
}

// The hex text has the same form as the device ids stored below, so the sets can be compared with
// them directly.
std::set<std::string> active_fingerprints(const AccountState& state) {
  std::set<std::string> out;
  for (const AccountMember& member : state.members) {
    if (member.removed) continue;
    const Digest32 print = member_fingerprint(member);
    out.insert(to_hex(print.data(), print.size()));
  }
  return out;
}

// label ‖ SHA-256(token bytes) ‖ fingerprint: 93 bytes.
std::optional<std::vector<std::uint8_t>> bind_message(std::string_view token, const Digest32& fingerprint) {
  // The token is decoded first because the digest covers its raw bytes, not its hex text.
  const auto token_bytes = from_lower_hex(token, 32);
  if (!token_bytes) return std::nullopt;
  std::vector<std::uint8_t> message(kBindLabel.begin(), kBindLabel.end());
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), token_bytes->data(), token_bytes->size());
  message.insert(message.end(), digest.begin(), digest.end());
  message.insert(message.end(), fingerprint.begin(), fingerprint.end());
  return message;
}

// A malformed token or signature counts as invalid, just like one that does not verify.
bool bind_signature_valid(const AccountMember& member, std::string_view token, std::string_view signature_hex) {
  const auto signature = from_lower_hex(signature_hex, crypto_sign_BYTES);
  if (!signature) return false;
  const auto message = bind_message(token, member_fingerprint(member));
  if (!message) return false;
  return crypto_sign_verify_detached(signature->data(), message->data(), message->size(),
                                     member.sign_public.data()) == 0;
}

}  // namespace

// Every check comes before the first change to the account, so a nullopt result leaves its states
// and devices as they were. It takes no lock itself.
std::optional<LoopbackService::Impl::Appended> LoopbackService::Impl::append_state_locked(
    AccountRecord& account, const std::string& state_base64, const BindProof* bind, SessionRecord* session) {
  const auto bytes = from_base64(state_base64);
  if (!bytes) return std::nullopt;
  auto candidate = parse_account_state(*bytes);
  if (!candidate) return std::nullopt;
  const auto chain = parse_chain(account.states);
  if (!chain) return std::nullopt;

  // The head points into the locally parsed chain, so it stays usable after the new text is pushed
  // onto account.states.
  const AccountState* head = chain->empty() ? nullptr : &chain->back();
  // With no history the candidate supplies its own identity; later states are held to that of the
  // stored first one.
  const AccountIdentity identity = identity_of(head == nullptr ? *candidate : chain->front());
  if (!verify_state_successor(*candidate, identity, head)) return std::nullopt;

  // A first state and a recovery state name the computer that sends them; the
  // bind signature proves that the session speaks for that computer.
  const bool needs_bind = head == nullptr || candidate->kind == StateKind::Recover;
  std::string bound_device;
  if (needs_bind) {
    if (bind == nullptr || bind->kind != "computer") return std::nullopt;
    // Only members not active in the head may be bound. For a first state the set is empty, so
    // each active member is tried until one signature fits.
    const std::set<std::string> before = head == nullptr ? std::set<std::string>{} : active_fingerprints(*head);
    for (const AccountMember& member : candidate->members) {
      if (member.removed) continue;
      const Digest32 print = member_fingerprint(member);
      const std::string print_hex = to_hex(print.data(), print.size());
      if (before.contains(print_hex)) continue;
      if (bind_signature_valid(member, bind->token, bind->signature)) {
        bound_device = print_hex;
        break;
      }
    }
    if (bound_device.empty()) return std::nullopt;
  }

  const StateRef ref = account_state_ref(*candidate);
  account.states.push_back(state_base64);

  const std::set<std::string> still_active = active_fingerprints(*candidate);
  if (head != nullptr) {
    const std::set<std::string> before = active_fingerprints(*head);
    // A device goes only if its id was active in the head and no longer is. With A and B before
    // and A and C now, B is dropped, while a record whose id was in neither set stays.
    std::erase_if(account.devices, [&](const DeviceRecord& device) {
      return before.contains(device.id) && !still_active.contains(device.id);
    });
  }
  if (needs_bind) {
    auto existing = std::find_if(account.devices.begin(), account.devices.end(),
                                 [&](const DeviceRecord& device) { return device.id == bound_device; });
    // The iterator is fetched again because push_back may have moved the records.
    if (existing == account.devices.end()) {
      account.devices.push_back(DeviceRecord{});
      existing = std::prev(account.devices.end());
    }
    existing->id = bound_device;
    existing->name = bind->name;
    existing->kind = bind->kind;
    existing->status = "active";
    existing->last_seen = now_unix();
    if (session != nullptr) session->device_id = bound_device;
  }
  return Appended{candidate->sequence, to_hex(ref.hash.data(), ref.hash.size())};
}

// Only the newest state counts, so a member removed there cannot bind even if earlier states
// listed it as active.
std::optional<std::string> LoopbackService::Impl::bound_member_locked(const AccountRecord& account,
                                                                      std::string_view fingerprint,
                                                                      std::string_view token,
                                                                      std::string_view signature_hex) {
  const auto chain = parse_chain(account.states);
  if (!chain || chain->empty()) return std::nullopt;
  for (const AccountMember& member : chain->back().members) {
    if (member.removed) continue;
    const Digest32 print = member_fingerprint(member);
    if (to_hex(print.data(), print.size()) != fingerprint) continue;
    if (!bind_signature_valid(member, token, signature_hex)) return std::nullopt;
    return std::string(fingerprint);
  }
  return std::nullopt;
}

}  // namespace sc::testing
