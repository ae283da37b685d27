/*
 * Turns an account state into its binary record and back, and holds the rules that a single record
 * must keep by itself. One field writer feeds the unsigned, signing and signed encodings, so they
 * cannot disagree on the layout, and a state's reference is the hash of the signed one. Parsing
 * bounds the size, walks the fields in the writer's order with a cursor, and ends in the same
 * invariant check that callers can run on a state built in memory. The writer, the size sum, the
 * fixed offsets and the parser have to change together.
 */
#include "account/account_state.h"

#include <algorithm>
#include <string_view>

#include "core/sha256.h"

namespace sc {
namespace {

constexpr std::array<std::uint8_t, kAccountStateMagicBytes> kMagic = {'S', 'C', 'A', 'C', 'T', 0x02, 0x00, 0x00};
// The label ends in one zero byte, which is part of the message.
constexpr std::string_view kSigningLabel{"sorelind/account-state/v2\0", 26};

// The kind follows 8 bytes of magic, 16 of account id, two 32-byte recovery keys, an 8-byte
// sequence, a 32-byte hash and an 8-byte key count: 136. One byte of kind and 32 of signer then
// put the member count at 169.
constexpr std::size_t kKindOffset = 136;
constexpr std::size_t kMemberCountOffset = 169;

void append_array(Bytes& out, ByteView bytes) { append_bytes(out, bytes); }

void append_unsigned(Bytes& out, const AccountState& state) {
  append_array(out, kMagic);
  append_array(out, state.account_id);
  append_array(out, state.recovery_sign_public);
  append_array(out, state.recovery_wrap_public);
  append_u64le(out, state.sequence);
  append_array(out, state.previous_hash);
  append_u64le(out, state.key_count);
  out.push_back(static_cast<std::uint8_t>(state.kind));
  append_array(out, state.signer);
  append_u32le(out, static_cast<std::uint32_t>(state.members.size()));
  for (const AccountMember& member : state.members) {
    append_array(out, member.sign_public);
    append_array(out, member.wrap_public);
    out.push_back(member.removed ? 1 : 0);
    append_u32le(out, static_cast<std::uint32_t>(member.box.size()));
    append_array(out, member.box);
  }
  append_u32le(out, static_cast<std::uint32_t>(state.recovery_box.size()));
  append_array(out, state.recovery_box);
  append_array(out, state.catalog_hash);
}

// Has to match append_unsigned byte for byte, because check_account_state judges the record limit
// by this sum. The 4 is the length prefix of the recovery box. One active member and one key give
// 173 + (69 + 112) + 4 + 112 + 32 = 502 bytes.
std::size_t unsigned_size(const AccountState& state) {
  std::size_t size = kAccountStateFixedBytes;
  for (const AccountMember& member : state.members) size += kAccountMemberFixedBytes + member.box.size();
  return size + 4 + state.recovery_box.size() + kDigestBytes;
}

// A cursor over the record. It does not check bounds itself: the decoder asks
// has() before every take(), so a shortfall is answered where it is found.
class RecordReader {
 public:
  explicit RecordReader(ByteView record) : record_(record) {}
  std::size_t remaining() const { return record_.size() - offset_; }
  // Compares with what is left instead of adding to the offset, so a huge count cannot wrap
  // around.
  bool has(std::size_t count) const { return count <= remaining(); }
  // The pointer leads into the caller's record, which must outlive its use. The cursor moves even
  // if the result is ignored, which is how the parser skips fields it has already read.
  const std::uint8_t* take(std::size_t count) {
    const std::uint8_t* at = record_.data() + offset_;
    offset_ += count;
    return at;
  }
  template <std::size_t N>
  void take_into(std::array<std::uint8_t, N>& out) {
    std::copy_n(take(N), N, out.begin());
  }

 private:
  ByteView record_;
  std::size_t offset_ = 0;
};

// True when two of the 32-byte values are equal. Sorting keeps this at
// n log n for any input, where a hash set could be flooded by chosen keys.
bool has_duplicate(std::vector<PublicKey32>& values) {
  // Reorders the caller's vector, so it must be a copy whose order no longer matters. Equal values
  // become neighbours, and one pass over adjacent pairs finds them.
  std::sort(values.begin(), values.end());
  return std::adjacent_find(values.begin(), values.end()) != values.end();
}

}  // namespace

Bytes encode_account_state(const AccountState& state) {
  Bytes out;
  out.reserve(unsigned_size(state));
  append_unsigned(out, state);
  return out;
}

// The label is signed together with the record, so a signature over the bare encoding does not fit
// this message.
Bytes account_state_signing_message(const AccountState& state) {
  Bytes out;
  out.reserve(kSigningLabel.size() + unsigned_size(state));
  append_text(out, kSigningLabel);
  append_unsigned(out, state);
  return out;
}

Bytes encode_signed_account_state(const AccountState& state) {
  Bytes out;
  out.reserve(unsigned_size(state) + kSignatureBytes);
  append_unsigned(out, state);
  append_array(out, state.signature);
  return out;
}

std::size_t signed_account_state_size(const AccountState& state) { return unsigned_size(state) + kSignatureBytes; }

AccountResult<AccountState> parse_account_state(ByteView record) {
  // Comes before the magic, so an oversized record answers Limit whatever its content.
  if (record.size() > kMaxAccountStateBytes) return std::unexpected(AccountError::Limit);
  if (record.size() < kAccountStateMagicBytes || !std::equal(kMagic.begin(), kMagic.end(), record.begin())) {
    return std::unexpected(AccountError::Malformed);
  }
  // The kind byte is read only once the record is known to reach past offset 136. SetCatalogHash
  // is the highest value accepted, so this bound has to move when a kind is added.
  if (record.size() <= kKindOffset || record[kKindOffset] > static_cast<std::uint8_t>(StateKind::SetCatalogHash)) {
    return std::unexpected(AccountError::Malformed);
  }
  // From here on the 173 fixed bytes are present, which is why the reads up to the member count
  // need no has().
  if (record.size() < kAccountStateFixedBytes) return std::unexpected(AccountError::Malformed);

  // Read by offset ahead of the other fields, so a count out of range answers Limit even if the
  // record ends right after its header.
  const std::uint32_t member_count = read_u32le(record.data() + kMemberCountOffset);
  if (member_count == 0 || member_count > kMaxAccountMembers) return std::unexpected(AccountError::Limit);

  AccountState state;
  RecordReader reader(record);
  reader.take(kAccountStateMagicBytes);
  reader.take_into(state.account_id);
  reader.take_into(state.recovery_sign_public);
  reader.take_into(state.recovery_wrap_public);
  state.sequence = read_u64le(reader.take(8));
  reader.take_into(state.previous_hash);
  state.key_count = read_u64le(reader.take(8));
  state.kind = static_cast<StateKind>(*reader.take(1));
  reader.take_into(state.signer);
  reader.take(4);  // the member count, read above

  // Reserve no more members than the remaining bytes could hold.
  state.members.reserve(std::min<std::size_t>(member_count, reader.remaining() / kAccountMemberFixedBytes));
  for (std::uint32_t i = 0; i < member_count; ++i) {
    // One check covers both keys, the flag and the box length, 32 + 32 + 1 + 4 = 69 bytes. The box
    // needs a check of its own, since its length is known only afterwards.
    if (!reader.has(kAccountMemberFixedBytes)) return std::unexpected(AccountError::Malformed);
    AccountMember& member = state.members.emplace_back();
    reader.take_into(member.sign_public);
    reader.take_into(member.wrap_public);
    const std::uint8_t removed = *reader.take(1);
    // A flag of 2 taken as true would be encoded again as 1, and the state would then hash
    // differently from the record it came from.
    if (removed > 1) return std::unexpected(AccountError::Malformed);
    member.removed = removed == 1;
    const std::uint32_t box_bytes = read_u32le(reader.take(4));
    if (!reader.has(box_bytes)) return std::unexpected(AccountError::Malformed);
    const std::uint8_t* box = reader.take(box_bytes);
    member.box.assign(box, box + box_bytes);
  }

  if (!reader.has(4)) return std::unexpected(AccountError::Malformed);
  const std::uint32_t recovery_box_bytes = read_u32le(reader.take(4));
  if (!reader.has(recovery_box_bytes)) return std::unexpected(AccountError::Malformed);
  const std::uint8_t* recovery_box = reader.take(recovery_box_bytes);
  state.recovery_box.assign(recovery_box, recovery_box + recovery_box_bytes);
  // Must be exact: fewer than 96 bytes would let the two reads below run past the end, and more
  // would leave bytes that the decoded state does not hold.
  if (reader.remaining() != kAccountStateTrailerBytes) return std::unexpected(AccountError::Malformed);
  reader.take_into(state.catalog_hash);
  reader.take_into(state.signature);

  // The key count and the box lengths have only been read so far; here they are held against each
  // other.
  if (auto checked = check_account_state(state); !checked) return std::unexpected(checked.error());
  return state;
}

AccountStatus check_account_state(const AccountState& state) {
  const std::size_t member_count = state.members.size();
  if (member_count == 0 || member_count > kMaxAccountMembers) return std::unexpected(AccountError::Limit);
  // Besides setting the limit, this bound keeps the box length computed below from overflowing:
  // 4,096 keys give 80 + 131,072 = 131,152 bytes.
  if (state.key_count == 0 || state.key_count > kMaxAccountKeys) return std::unexpected(AccountError::Limit);
  if (signed_account_state_size(state) > kMaxAccountStateBytes) return std::unexpected(AccountError::Limit);

  // Every violation below is Malformed, so the checks need not run member by
  // member in order; they are done on sorted copies to stay n log n. Two
  // members with the same fingerprint have the same public form, hence the
  // same Ed25519 key, so the Ed25519 check also refuses equal fingerprints
  // without hashing every member.
  const std::uint64_t box_bytes = 80 + 32 * state.key_count;
  std::vector<PublicKey32> sign_keys;
  std::vector<PublicKey32> wrap_keys;
  sign_keys.reserve(member_count);
  wrap_keys.reserve(member_count);
  bool any_active = false;
  for (const AccountMember& member : state.members) {
    if (member.sign_public == state.recovery_sign_public || member.wrap_public == state.recovery_wrap_public) {
      return std::unexpected(AccountError::Malformed);
    }
    // With three keys an active member must have exactly 80 + 96 = 176 bytes, and a removed one
    // none.
    const std::uint64_t expected_box = member.removed ? 0 : box_bytes;
    if (member.box.size() != expected_box) return std::unexpected(AccountError::Malformed);
    any_active = any_active || !member.removed;
    sign_keys.push_back(member.sign_public);
    wrap_keys.push_back(member.wrap_public);
  }
  // The keys of removed members were collected too, so a removed computer cannot appear a second
  // time in the list under either of its old keys.
  if (has_duplicate(sign_keys) || has_duplicate(wrap_keys)) {
    return std::unexpected(AccountError::Malformed);
  }
  // A list made up of removed members passes the count check above and is refused only here.
  if (!any_active) return std::unexpected(AccountError::Malformed);
  if (state.recovery_box.size() != box_bytes) return std::unexpected(AccountError::Malformed);
  return {};
}

StateRef account_state_ref(const AccountState& state) {
  // The signature is hashed as well, so the same fields under another signature are a different
  // state to whoever refers to it.
  return StateRef{sha256(encode_signed_account_state(state)), state.account_id, state.sequence};
}

std::vector<DevicePublicForm> active_member_keys(const AccountState& state) {
  std::vector<DevicePublicForm> keys;
  for (const AccountMember& member : state.members) {
    if (!member.removed) keys.push_back(member_public_form(member));
  }
  return keys;
}

DevicePublicForm member_public_form(const AccountMember& member) {
  return make_public_form(member.sign_public, member.wrap_public);
}

Digest32 member_fingerprint(const AccountMember& member) {
  return device_key_fingerprint(member_public_form(member));
}

}  // namespace sc
