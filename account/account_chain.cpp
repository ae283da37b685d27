/*
 * Verifies an account's history state by state and answers questions about the verified result.
 * Each state passes its own record check, then the comparison with the identity, then either the
 * first-state rules or the successor rules, with the signature checked last. verify_state_chain
 * carries the hash of each accepted state forward as the link the next one must name. Appending
 * verifies the whole extended list again, so an AccountChain is never built from a partly checked
 * list.
 */
#include "account/account_chain.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "account/ed25519.h"
#include "core/sha256.h"

namespace sc {
namespace {

// One state's signing message, from which its signed encoding and StateRef
// hash follow without encoding the state a second time.
struct EncodedState {
  // Holds the label followed by the state's encoding without its signature. The signature is
  // checked over all of it, while the hash skips the label and takes in the signature.
  Bytes signing_message;
  Digest32 hash{};
};

// Must equal the length of the label that account_state_signing_message puts in front. With
// another value the hash computed here would differ from account_state_ref, and correctly linked
// chains would be refused as Stale.
constexpr std::size_t kSigningLabelBytes = 26;

EncodedState encode_for_verification(const AccountState& state) {
  EncodedState encoded;
  encoded.signing_message = account_state_signing_message(state);
  Sha256 hasher;
  hasher.update(ByteView(encoded.signing_message).subspan(kSigningLabelBytes));
  hasher.update(state.signature);
  encoded.hash = hasher.finish();
  return encoded;
}

AccountStatus fail(AccountError error) { return std::unexpected(error); }

// The recovery key signs the first state, not the member it lists. A state naming its own member
// as signer fails the shape check, so it gives Malformed and not Crypto.
AccountStatus check_first_state(const AccountState& state, const AccountIdentity& identity, ByteView message) {
  const bool shaped = state.sequence == 0 && state.previous_hash == Digest32{} && state.key_count == 1 &&
                      state.kind == StateKind::Create && state.signer == identity.sign_public &&
                      state.members.size() == 1 && !state.members.front().removed;
  if (!shaped) return fail(AccountError::Malformed);
  if (!ed25519_verify(identity.sign_public, message, state.signature)) return fail(AccountError::Crypto);
  return {};
}

// What each kind may change relative to the predecessor.
AccountStatus check_change(const AccountState& state, const AccountState& predecessor) {
  // Needs a member list at least as long as the predecessor's, which check_successor ensures
  // beforehand. A shorter one would make the unsigned subtraction wrap and the loop read past the
  // end.
  const std::size_t before = predecessor.members.size();
  const std::size_t added = state.members.size() - before;
  std::size_t newly_removed = 0;
  for (std::size_t i = 0; i < before; ++i) {
    if (!predecessor.members[i].removed && state.members[i].removed) ++newly_removed;
  }
  const auto appended_active = [&] { return added == 1 && !state.members.back().removed; };
  switch (state.kind) {
    case StateKind::Create:
      return fail(AccountError::Malformed);
    case StateKind::AddMember:
      if (!appended_active() || newly_removed != 0) return fail(AccountError::Malformed);
      return {};
    case StateKind::RemoveMember:
      if (added != 0 || newly_removed != 1) return fail(AccountError::Malformed);
      return {};
    case StateKind::RotateKey:
    case StateKind::SetCatalogHash:
      if (added != 0 || newly_removed != 0) return fail(AccountError::Malformed);
      return {};
    case StateKind::Recover: {
      if (!appended_active()) return fail(AccountError::Malformed);
      // Looks only at the old positions, since the appended member must be active. newly_removed
      // isn't tested here because members removed earlier don't count towards it.
      const bool all_old_removed = std::all_of(state.members.begin(), state.members.begin() + before,
                                               [](const AccountMember& m) { return m.removed; });
      if (!all_old_removed) return fail(AccountError::Malformed);
      return {};
    }
  }
  return fail(AccountError::Malformed);
}

AccountStatus check_successor(const AccountState& state, const AccountIdentity& identity, ByteView message,
                              const AccountState& predecessor, const Digest32& predecessor_hash) {
  // Without this check, adding 1 to the largest sequence would wrap to 0 and a state numbered 0
  // could follow.
  if (predecessor.sequence == std::numeric_limits<std::uint64_t>::max()) return fail(AccountError::Limit);
  if (state.sequence != predecessor.sequence + 1) return fail(AccountError::Stale);
  if (state.previous_hash != predecessor_hash) return fail(AccountError::Stale);

  // Only SetCatalogHash may change the hash, but it need not: repeating the old value passes here.
  if (state.catalog_hash != predecessor.catalog_hash && state.kind != StateKind::SetCatalogHash) {
    return fail(AccountError::Malformed);
  }
  const bool adds_key =
      state.kind == StateKind::RemoveMember || state.kind == StateKind::RotateKey || state.kind == StateKind::Recover;
  // With 3 keys before, RemoveMember, RotateKey and Recover must give 4, and the other kinds must
  // stay at 3.
  if (state.key_count != predecessor.key_count + (adds_key ? 1 : 0)) return fail(AccountError::Malformed);

  if (state.members.size() < predecessor.members.size()) return fail(AccountError::Malformed);
  for (std::size_t i = 0; i < predecessor.members.size(); ++i) {
    const AccountMember& was = predecessor.members[i];
    const AccountMember& now = state.members[i];
    // Members are matched by position. An entry keeps both keys for good and may go from active to
    // removed, but not back.
    if (now.sign_public != was.sign_public || now.wrap_public != was.wrap_public || (was.removed && !now.removed)) {
      return fail(AccountError::Malformed);
    }
  }
  if (auto changed = check_change(state, predecessor); !changed) return changed;

  PublicKey32 verify_with;
  if (state.kind == StateKind::Recover) {
    if (state.signer != identity.sign_public) return fail(AccountError::NotMember);
    verify_with = identity.sign_public;
  } else {
    // The signer is looked up in the predecessor, not in the new state, so a member being added
    // can't sign its own admission.
    const auto signer = std::find_if(predecessor.members.begin(), predecessor.members.end(),
                                     [&](const AccountMember& m) { return !m.removed && m.sign_public == state.signer; });
    if (signer == predecessor.members.end()) return fail(AccountError::NotMember);
    verify_with = signer->sign_public;
  }
  if (!ed25519_verify(verify_with, message, state.signature)) return fail(AccountError::Crypto);
  return {};
}

// predecessor_hash is read only when there is a predecessor, so it may be null for a first state.
AccountStatus verify_encoded(const AccountState& state, ByteView message, const AccountIdentity& identity,
                             const AccountState* predecessor, const Digest32* predecessor_hash) {
  if (auto checked = check_account_state(state); !checked) return checked;
  if (state.account_id != identity.account_id || state.recovery_sign_public != identity.sign_public ||
      state.recovery_wrap_public != identity.wrap_public) {
    return fail(AccountError::Crypto);
  }
  if (predecessor == nullptr) return check_first_state(state, identity, message);
  return check_successor(state, identity, message, *predecessor, *predecessor_hash);
}

}  // namespace

AccountStatus verify_state_successor(const AccountState& candidate, const AccountIdentity& identity,
                                     const AccountState* predecessor) {
  const Bytes message = account_state_signing_message(candidate);
  if (predecessor == nullptr) return verify_encoded(candidate, message, identity, nullptr, nullptr);
  const Digest32 predecessor_hash = account_state_ref(*predecessor).hash;
  return verify_encoded(candidate, message, identity, predecessor, &predecessor_hash);
}

AccountResult<AccountChain> verify_state_chain(std::vector<AccountState> states, const AccountIdentity& identity) {
  if (states.empty() || states.size() > kMaxChainStates) return std::unexpected(AccountError::Limit);
  std::size_t total = 0;
  for (const AccountState& state : states) {
    total += signed_account_state_size(state);
    // Testing after each addition stops at the first state over the bound, before the loop below
    // encodes or hashes anything.
    if (total > kMaxChainBytes) return std::unexpected(AccountError::Limit);
  }

  Digest32 previous_hash{};
  for (std::size_t i = 0; i < states.size(); ++i) {
    const EncodedState encoded = encode_for_verification(states[i]);
    const AccountState* predecessor = i == 0 ? nullptr : &states[i - 1];
    auto verified = verify_encoded(states[i], encoded.signing_message, identity, predecessor, &previous_hash);
    if (!verified) return std::unexpected(verified.error());
    // For state 0 the zero hash passed in is unused; from state 1 on, this is the hash that
    // previous_hash must equal.
    previous_hash = encoded.hash;
  }
  return AccountChain(std::move(states), identity);
}

const AccountState& chain_head(const AccountChain& chain) { return chain.states().back(); }

AccountResult<AccountChain> append_state(const AccountChain& chain, AccountState state) {
  std::vector<AccountState> states;
  // Room for one more state is set aside before the copy, so that push_back need not move the
  // whole history again.
  states.reserve(chain.states().size() + 1);
  states = chain.states();
  states.push_back(std::move(state));
  return verify_state_chain(std::move(states), chain.identity());
}

AccountStatus check_state_ref(const AccountChain& chain, const StateRef& ref) {
  if (ref.account_id != chain.identity().account_id) return fail(AccountError::Crypto);
  // Verified states are numbered from 0 without gaps, so a sequence is also an index. With 7
  // states, 6 names the head and 7 is already Stale; this test must come before the lookup.
  if (ref.sequence >= chain.states().size()) return fail(AccountError::Stale);
  if (account_state_ref(chain.states()[ref.sequence]) != ref) return fail(AccountError::Stale);
  return {};
}

}  // namespace sc
