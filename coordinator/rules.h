#pragma once
// The group's rules as the administrator sets them on the service: 26 fields,
// their strict JSON reader, their one canonical JSON form (the text that the
// service signs), the bounds check and the always-available storage limit.
// Pure functions: no state, no threads, no I/O.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace sc {

inline constexpr std::size_t kRulesFieldCount = 26;

// The always-available limit when the rules name none.
inline constexpr std::uint64_t kDefaultAlwaysQuotaBytes = 5'000'000'000;

// Written as "upfront" and "as_used".
enum class Reserve : std::uint8_t { Upfront, AsUsed };
// Written as "own_computer" and "always_via_anchor".
enum class Access : std::uint8_t { OwnComputer, AlwaysViaAnchor };
// Written as "device_or_qr" and "qr_only".
enum class Approval : std::uint8_t { DeviceOrQr, QrOnly };

[[nodiscard]] std::string_view reserve_name(Reserve value);
[[nodiscard]] std::string_view access_name(Access value);
[[nodiscard]] std::string_view approval_name(Approval value);

// Fields in declaration order, which is the order of the canonical JSON form
// and of the array form. An absent optional field is std::nullopt.
struct Rules {
  std::uint64_t quota_bytes = 0;
  std::optional<std::uint64_t> always_quota_bytes;
  std::optional<std::uint32_t> grace_days;
  std::optional<std::uint64_t> anchor_min_free_bytes;
  std::uint32_t reserve_extra_percent = 0;
  Reserve reserve_mode = Reserve::Upfront;
  Access access = Access::OwnComputer;
  std::uint32_t heartbeat_seconds = 0;
  std::uint32_t online_seconds = 0;
  Approval approval = Approval::DeviceOrQr;
  bool invite_only = false;
  bool invitation_single_use = false;
  bool invitation_expires = false;
  std::uint32_t member_limit = 0;
  std::uint32_t trash_days = 0;
  std::optional<std::uint32_t> mass_delete_count;
  std::optional<std::uint32_t> mass_delete_seconds;
  bool primary_full_copy = false;
  bool additional_on_demand = false;
  bool cloud_auto = false;
  std::uint32_t cloud_member_threshold = 0;
  std::optional<std::uint64_t> cloud_budget_euro_cents;
  std::optional<std::uint64_t> cloud_price_micro_euro_per_gb;
  std::uint32_t cloud_warn_percent = 0;
  std::uint32_t cloud_stop_percent = 0;
  bool peer_network = false;

  // All 26 fields equal; an absent optional field equals only an absent one.
  bool operator==(const Rules&) const = default;
};

// True when every bound holds. Says nothing about which bound failed.
[[nodiscard]] bool validate_rules(const Rules& rules);

// The smaller of quota_bytes and always_quota_bytes (absent counts as
// kDefaultAlwaysQuotaBytes). Checks no bounds.
[[nodiscard]] std::uint64_t always_quota_limit(const Rules& rules);

// Reads the object form (any key order; an unknown or repeated key, or a
// missing required one, refuses the record) or the array form of exactly 26
// values. Checks form and integer widths only, never the bounds.
[[nodiscard]] json::JsonResult<Rules> read_rules(const json::Value& value);
// Parses text and reads it as above.
[[nodiscard]] json::JsonResult<Rules> parse_rules(std::string_view text);

// Appends the canonical form as one value to a writer (for records that hold
// rules as a member).
void write_rules(json::Writer& writer, const Rules& rules);
// The canonical form: compact, members in declaration order, five optional
// fields left out when absent, the two cloud amounts written as null.
[[nodiscard]] std::string rules_canonical_json(const Rules& rules);

}  // namespace sc
