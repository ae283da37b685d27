/*
 * Seals one key list separately for each active member and for the recovery key, and opens such
 * copies again. Sealing encodes the list once, then encrypts it per recipient under associated
 * data built from the state and the recipient's tag. Opening rebuilds the same associated data,
 * decrypts, and decodes against the state's key count. Both directions go through
 * account_box_context, so a change there makes existing boxes unreadable.
 */
#include "account/account_box.h"

#include <algorithm>
#include <string_view>

#include "account/dh_box.h"

namespace sc {
namespace {

// The label ends in one zero byte, which is part of the associated data.
constexpr std::string_view kAccountBoxLabel{"sorelind/account-box/v2\0", 24};

void put_u64le(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

// The parts are 24 label, 16 account id, 8 sequence, 32 previous hash, 8 key count and 32 tag
// bytes, which fill the 120-byte array exactly. The copies check no bounds, so a longer or added
// field needs a larger kAccountBoxContextBytes.
AccountBoxContext account_box_context(const AccountState& state, const Digest32& recipient_tag) {
  AccountBoxContext context{};
  std::uint8_t* at = context.data();
  at = std::copy(kAccountBoxLabel.begin(), kAccountBoxLabel.end(), at);
  at = std::copy(state.account_id.begin(), state.account_id.end(), at);
  put_u64le(at, state.sequence);
  at += 8;
  at = std::copy(state.previous_hash.begin(), state.previous_hash.end(), at);
  put_u64le(at, state.key_count);
  at += 8;
  std::copy(recipient_tag.begin(), recipient_tag.end(), at);
  return context;
}

AccountStatus seal_account_boxes(AccountState& state, const KeyList& keys, RandomSource& random) {
  const SecretBytes plaintext = encode_key_list(keys);
  for (AccountMember& member : state.members) {
    if (member.removed) {
      // A removed member keeps its place in the list but gets no copy, so this state gives it no
      // keys.
      member.box.clear();
      continue;
    }
    const AccountBoxContext context = account_box_context(state, member_fingerprint(member));
    auto box = seal_dh_box(member.wrap_public, plaintext.view(), context, random);
    if (!box) return std::unexpected(box.error());
    member.box = std::move(*box);
  }
  const AccountBoxContext context = account_box_context(state, state.recovery_sign_public);
  auto box = seal_dh_box(state.recovery_wrap_public, plaintext.view(), context, random);
  if (!box) return std::unexpected(box.error());
  state.recovery_box = std::move(*box);
  return {};
}

AccountResult<KeyList> open_state_key_list(const AccountState& state, ByteView box, const Digest32& recipient_tag,
                                           const SecretKey32& wrap_secret) {
  const AccountBoxContext context = account_box_context(state, recipient_tag);
  auto plaintext = open_dh_box(wrap_secret, box, context);
  if (!plaintext) return std::unexpected(plaintext.error());
  return decode_key_list(plaintext->view(), state.key_count);
}

AccountResult<OpenedAccount> open_account_box(const AccountChain& chain, const DeviceKeys& keys) {
  const AccountState& head = chain_head(chain);
  const auto member = std::find_if(head.members.begin(), head.members.end(), [&](const AccountMember& m) {
    // Both public keys must match the same active entry; a match on one key alone counts as no
    // member.
    return !m.removed && m.sign_public == keys.sign_public() && m.wrap_public == keys.wrap_public();
  });
  if (member == head.members.end()) return std::unexpected(AccountError::NotMember);
  auto key_list = open_state_key_list(head, member->box, member_fingerprint(*member), keys.wrap_secret());
  if (!key_list) return std::unexpected(key_list.error());
  return OpenedAccount{head, std::move(*key_list)};
}

}  // namespace sc
