// Reading, writing and bounds of the group's rules.
#include "coordinator/rules.h"

#include <array>

namespace sc {

namespace {

// Upper bounds of validate_rules.
constexpr std::uint64_t kMaxQuotaBytes = 1'000'000'000'000;
constexpr std::uint32_t kMaxGraceDays = 365;
constexpr std::uint32_t kMaxReserveExtraPercent = 100;
constexpr std::uint32_t kMaxHeartbeatSeconds = 300;
constexpr std::uint32_t kMaxOnlineSeconds = 900;
constexpr std::uint32_t kMaxMemberLimit = 10'000;
constexpr std::uint32_t kMaxTrashDays = 365;
constexpr std::uint32_t kMaxCloudMemberThreshold = 10'000;
// One ceiling serves two units: as a budget in euro cents it is 1,000,000 euros, as a price in
// micro-euros it is 100 euros per GB.
constexpr std::uint64_t kMaxCloudAmount = 100'000'000;
// At most 99, so the warning level stays strictly below the stop level, which must be exactly 100.
constexpr std::uint32_t kMaxCloudWarnPercent = 99;
constexpr std::uint32_t kRequiredCloudStopPercent = 100;

// The position of a name in these three tables is the numeric value of its enumerator. The reader
// turns a name into an index and the writer turns the value back into a name, so reordering a
// table or its enum alone would silently swap meanings.
constexpr std::array<std::string_view, 2> kReserveNames = {"upfront", "as_used"};
constexpr std::array<std::string_view, 2> kAccessNames = {"own_computer", "always_via_anchor"};
constexpr std::array<std::string_view, 2> kApprovalNames = {"device_or_qr", "qr_only"};

// Field indexes in declaration order.
enum FieldIndex : std::size_t {
  // Each enumerator must have the same position as its row in kFields: it selects the bound value
  // when reading and the key name when writing.
  kQuotaBytes,
  kAlwaysQuotaBytes,
  kGraceDays,
  kAnchorMinFreeBytes,
  kReserveExtraPercent,
  kReserveMode,
  kAccess,
  kHeartbeatSeconds,
  kOnlineSeconds,
  kApproval,
  kInviteOnly,
  kInvitationSingleUse,
  kInvitationExpires,
  kMemberLimit,
  kTrashDays,
  kMassDeleteCount,
  kMassDeleteSeconds,
  kPrimaryFullCopy,
  kAdditionalOnDemand,
  kCloudAuto,
  kCloudMemberThreshold,
  kCloudBudgetEuroCents,
  kCloudPriceMicroEuroPerGb,
  kCloudWarnPercent,
  kCloudStopPercent,
  kPeerNetwork,
};

using json::Presence;

// A new field needs a row here, an enumerator at the same position, a higher kRulesFieldCount, a
// member in Rules, and a line in both read_rules and write_rules. Too many rows fail to compile,
// but too few compile and leave empty entries at the end.
constexpr std::array<json::Field, kRulesFieldCount> kFields = {{
    {"quota_bytes", Presence::Required},
    {"always_quota_bytes", Presence::Optional},
    {"grace_days", Presence::Optional},
    {"anchor_min_free_bytes", Presence::Optional},
    {"reserve_extra_percent", Presence::Required},
    {"reserve_mode", Presence::Required},
    {"access", Presence::Required},
    {"heartbeat_seconds", Presence::Required},
    {"online_seconds", Presence::Required},
    {"approval", Presence::Required},
    {"invite_only", Presence::Required},
    {"invitation_single_use", Presence::Required},
    {"invitation_expires", Presence::Required},
    {"member_limit", Presence::Required},
    {"trash_days", Presence::Required},
    {"mass_delete_count", Presence::Optional},
    {"mass_delete_seconds", Presence::Optional},
    {"primary_full_copy", Presence::Required},
    {"additional_on_demand", Presence::Required},
    {"cloud_auto", Presence::Required},
    {"cloud_member_threshold", Presence::Required},
    {"cloud_budget_euro_cents", Presence::Optional},
    {"cloud_price_micro_euro_per_gb", Presence::Optional},
    {"cloud_warn_percent", Presence::Required},
    {"cloud_stop_percent", Presence::Required},
    {"peer_network", Presence::Required},
}};

// Reads the bound fields one by one; the first failure sticks and later reads
// do nothing, so the caller checks once at the end.
class FieldReader {
 public:
  // Keeps only a reference, so the bound record must outlive the reader.
  explicit FieldReader(const json::RecordView& record) : record_(record) {}

  // T is the type of the destination and read is the json function that checks the value. On
  // failure out keeps its earlier content.
  template <typename T, typename ReadFn>
  void required(std::size_t field, T& out, ReadFn read) {
    if (error_) return;
    const json::Value* given = record_.raw(field);
    if (given == nullptr) {  // bind_record already refuses this; kept as a guard
      error_ = json::JsonError::Missing;
      return;
    }
    auto value = read(*given);  // a null here fails as WrongType
    if (!value) {
      error_ = value.error();
      return;
    }
    // The cast does no range check, so read must match the width of T. Pairing read_u64 with a
    // 32-bit field would turn 4294967297 into 1 without an error.
    out = static_cast<T>(*value);
  }

  // A missing member and an explicit null both end as std::nullopt, while a present value of the
  // wrong type is still an error.
  template <typename T, typename ReadFn>
  void optional(std::size_t field, std::optional<T>& out, ReadFn read) {
    if (error_) return;
    const json::Value* given = record_.get(field);  // missing or null: absent
    if (given == nullptr) {
      out.reset();
      return;
    }
    auto value = read(*given);
    if (!value) {
      error_ = value.error();
      return;
    }
    out = static_cast<T>(*value);
  }

  // Reads the name as its index in names, which required() then casts to E: "as_used" is at index
  // 1 and becomes Reserve::AsUsed.
  template <typename E, std::size_t N>
  void enumeration(std::size_t field, E& out, const std::array<std::string_view, N>& names) {
    required(field, out, [&](const json::Value& v) { return json::read_enum(v, names); });
  }

  const std::optional<json::JsonError>& error() const { return error_; }

 private:
  const json::RecordView& record_;
  std::optional<json::JsonError> error_;
};

// Tests presence, not the number: an optional holding 0 is still written, and only an absent one
// loses its key.
void write_optional_member(json::Writer& writer, std::string_view name, const auto& value) {
  if (!value) return;
  writer.key(name).u64(*value);
}

// The key is written even without a value. Reading the null back gives std::nullopt again, so the
// round trip keeps the field absent.
void write_nullable_member(json::Writer& writer, std::string_view name, const std::optional<std::uint64_t>& value) {
  writer.key(name);
  if (value)
    writer.u64(*value);
  else
    writer.null();
}

// Both ends are included. 32-bit arguments widen to 64 bits, so nothing is cut off before the
// comparison.
bool within(std::uint64_t value, std::uint64_t low, std::uint64_t high) { return value >= low && value <= high; }

}  // namespace

// The index is not checked in these three functions, so value must be one of the declared
// enumerators.
std::string_view reserve_name(Reserve value) { return kReserveNames[static_cast<std::size_t>(value)]; }
std::string_view access_name(Access value) { return kAccessNames[static_cast<std::size_t>(value)]; }
std::string_view approval_name(Approval value) { return kApprovalNames[static_cast<std::size_t>(value)]; }

// A default-constructed Rules fails at the first check, because its quota_bytes is 0. The values
// of anchor_min_free_bytes, cloud_auto and the two mass_delete fields do not affect the result.
bool validate_rules(const Rules& r) {
  if (!within(r.quota_bytes, 1, kMaxQuotaBytes)) return false;
  // Absent passes, but a present 0 fails. The value may exceed quota_bytes, since
  // always_quota_limit takes the smaller of the two.
  if (r.always_quota_bytes && !within(*r.always_quota_bytes, 1, kMaxQuotaBytes)) return false;
  if (r.grace_days && !within(*r.grace_days, 1, kMaxGraceDays)) return false;
  if (r.reserve_extra_percent > kMaxReserveExtraPercent) return false;
  if (!within(r.heartbeat_seconds, 1, kMaxHeartbeatSeconds)) return false;
  // The lower bound is the heartbeat interval itself: with heartbeat_seconds at 60, online_seconds
  // may be 60 to 900, and 59 is refused.
  if (!within(r.online_seconds, r.heartbeat_seconds, kMaxOnlineSeconds)) return false;
  // These three flags have a single accepted combination: true, true, false.
  if (!r.invite_only || !r.invitation_single_use || r.invitation_expires) return false;
  if (!within(r.member_limit, 1, kMaxMemberLimit)) return false;
  if (!within(r.trash_days, 1, kMaxTrashDays)) return false;
  if (!r.primary_full_copy || !r.additional_on_demand) return false;
  if (!within(r.cloud_member_threshold, 1, kMaxCloudMemberThreshold)) return false;
  // Absent and 0 both pass for the two cloud amounts; only the upper end is bounded.
  if (r.cloud_budget_euro_cents && *r.cloud_budget_euro_cents > kMaxCloudAmount) return false;
  if (r.cloud_price_micro_euro_per_gb && *r.cloud_price_micro_euro_per_gb > kMaxCloudAmount) return false;
  if (!within(r.cloud_warn_percent, 1, kMaxCloudWarnPercent)) return false;
  if (r.cloud_stop_percent != kRequiredCloudStopPercent) return false;
  if (r.peer_network) return false;
  return true;
}

// With no always_quota_bytes, a quota of 20,000,000,000 gives the default 5,000,000,000, and a
// quota of 2,000,000,000 gives 2,000,000,000.
std::uint64_t always_quota_limit(const Rules& rules) {
  const std::uint64_t always = rules.always_quota_bytes.value_or(kDefaultAlwaysQuotaBytes);
  return rules.quota_bytes < always ? rules.quota_bytes : always;
}

// Works in two stages: bind_record matches the members to kFields, then FieldReader converts each
// value to its type. A caller that needs the bounds to hold must also call validate_rules.
json::JsonResult<Rules> read_rules(const json::Value& value) {
  auto bound = json::bind_record(value, kFields, json::UnknownMembers::Refuse);
  if (!bound) return std::unexpected(bound.error());

  Rules r;
  FieldReader f(*bound);
  // The field index picks the value, so the order of these calls matters only when several values
  // are bad: the first failing call decides the reported error.
  f.required(kQuotaBytes, r.quota_bytes, json::read_u64);
  f.optional(kAlwaysQuotaBytes, r.always_quota_bytes, json::read_u64);
  f.optional(kGraceDays, r.grace_days, json::read_u32);
  f.optional(kAnchorMinFreeBytes, r.anchor_min_free_bytes, json::read_u64);
  f.required(kReserveExtraPercent, r.reserve_extra_percent, json::read_u32);
  f.enumeration(kReserveMode, r.reserve_mode, kReserveNames);
  f.enumeration(kAccess, r.access, kAccessNames);
  f.required(kHeartbeatSeconds, r.heartbeat_seconds, json::read_u32);
  f.required(kOnlineSeconds, r.online_seconds, json::read_u32);
  f.enumeration(kApproval, r.approval, kApprovalNames);
  f.required(kInviteOnly, r.invite_only, json::read_bool);
  f.required(kInvitationSingleUse, r.invitation_single_use, json::read_bool);
  f.required(kInvitationExpires, r.invitation_expires, json::read_bool);
  f.required(kMemberLimit, r.member_limit, json::read_u32);
  f.required(kTrashDays, r.trash_days, json::read_u32);
  f.optional(kMassDeleteCount, r.mass_delete_count, json::read_u32);
  f.optional(kMassDeleteSeconds, r.mass_delete_seconds, json::read_u32);
  f.required(kPrimaryFullCopy, r.primary_full_copy, json::read_bool);
  f.required(kAdditionalOnDemand, r.additional_on_demand, json::read_bool);
  f.required(kCloudAuto, r.cloud_auto, json::read_bool);
  f.required(kCloudMemberThreshold, r.cloud_member_threshold, json::read_u32);
  f.optional(kCloudBudgetEuroCents, r.cloud_budget_euro_cents, json::read_u64);
  f.optional(kCloudPriceMicroEuroPerGb, r.cloud_price_micro_euro_per_gb, json::read_u64);
  f.required(kCloudWarnPercent, r.cloud_warn_percent, json::read_u32);
  f.required(kCloudStopPercent, r.cloud_stop_percent, json::read_u32);
  f.required(kPeerNetwork, r.peer_network, json::read_bool);
  // The one place where a failed read surfaces. Without it a partly filled Rules would be returned
  // as a success.
  if (f.error()) return std::unexpected(*f.error());
  return r;
}

// The result holds only numbers, flags and enums, no views into the text, so it stays valid after
// document is destroyed.
json::JsonResult<Rules> parse_rules(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return std::unexpected(document.error());
  return read_rules(document->root());
}

// The order of these calls is the order of the keys in the output, so moving one changes the
// canonical text for the same rules. Names come from kFields, which keeps them identical to those
// the reader accepts.
void write_rules(json::Writer& w, const Rules& r) {
  w.begin_object();
  w.key(kFields[kQuotaBytes].name).u64(r.quota_bytes);
  write_optional_member(w, kFields[kAlwaysQuotaBytes].name, r.always_quota_bytes);
  write_optional_member(w, kFields[kGraceDays].name, r.grace_days);
  write_optional_member(w, kFields[kAnchorMinFreeBytes].name, r.anchor_min_free_bytes);
  w.key(kFields[kReserveExtraPercent].name).u64(r.reserve_extra_percent);
  w.key(kFields[kReserveMode].name).string(reserve_name(r.reserve_mode));
  w.key(kFields[kAccess].name).string(access_name(r.access));
  w.key(kFields[kHeartbeatSeconds].name).u64(r.heartbeat_seconds);
  w.key(kFields[kOnlineSeconds].name).u64(r.online_seconds);
  w.key(kFields[kApproval].name).string(approval_name(r.approval));
  w.key(kFields[kInviteOnly].name).boolean(r.invite_only);
  w.key(kFields[kInvitationSingleUse].name).boolean(r.invitation_single_use);
  w.key(kFields[kInvitationExpires].name).boolean(r.invitation_expires);
  w.key(kFields[kMemberLimit].name).u64(r.member_limit);
  w.key(kFields[kTrashDays].name).u64(r.trash_days);
  write_optional_member(w, kFields[kMassDeleteCount].name, r.mass_delete_count);
  write_optional_member(w, kFields[kMassDeleteSeconds].name, r.mass_delete_seconds);
  w.key(kFields[kPrimaryFullCopy].name).boolean(r.primary_full_copy);
  w.key(kFields[kAdditionalOnDemand].name).boolean(r.additional_on_demand);
  w.key(kFields[kCloudAuto].name).boolean(r.cloud_auto);
  w.key(kFields[kCloudMemberThreshold].name).u64(r.cloud_member_threshold);
  // Unlike the other optional fields, these two keep their key when absent; switching them to
  // write_optional_member would change the canonical text.
  write_nullable_member(w, kFields[kCloudBudgetEuroCents].name, r.cloud_budget_euro_cents);
  write_nullable_member(w, kFields[kCloudPriceMicroEuroPerGb].name, r.cloud_price_micro_euro_per_gb);
  w.key(kFields[kCloudWarnPercent].name).u64(r.cloud_warn_percent);
  w.key(kFields[kCloudStopPercent].name).u64(r.cloud_stop_percent);
  w.key(kFields[kPeerNetwork].name).boolean(r.peer_network);
  w.end_object();
}

// Depends on nothing but the fields, so two equal Rules give the same text. Bounds are not checked
// here.
std::string rules_canonical_json(const Rules& rules) {
  json::Writer writer(1024);
  write_rules(writer, rules);
  return writer.take();
}

}  // namespace sc
