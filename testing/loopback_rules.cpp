// The signed rules as the test service writes them: its own JSON writer over
// the values, in the variants that tests ask for (a lower version, other rules
// under the same version, a broken signature, spacing, upper-case hex).
#include <cctype>

#include "testing/loopback_service_impl.h"

namespace sc::testing {
namespace {

Json rules_to_json(const Rules& rules) {
  // The writer sorts the keys, which readers must accept. As in the canonical
  // form, five optional fields are left out when absent and the two cloud
  // amounts are written as null.
  Json out = Json::object();
  auto& o = out;
  const auto optional_number = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  o["quota_bytes"] = rules.quota_bytes;
  if (rules.always_quota_bytes) o["always_quota_bytes"] = *rules.always_quota_bytes;
  if (rules.grace_days) o["grace_days"] = *rules.grace_days;
  if (rules.anchor_min_free_bytes) o["anchor_min_free_bytes"] = *rules.anchor_min_free_bytes;
  o["reserve_extra_percent"] = rules.reserve_extra_percent;
  o["reserve_mode"] = std::string(reserve_name(rules.reserve_mode));
  o["access"] = std::string(access_name(rules.access));
  o["heartbeat_seconds"] = rules.heartbeat_seconds;
  o["online_seconds"] = rules.online_seconds;
  o["approval"] = std::string(approval_name(rules.approval));
  o["invite_only"] = rules.invite_only;
  o["invitation_single_use"] = rules.invitation_single_use;
  o["invitation_expires"] = rules.invitation_expires;
  o["member_limit"] = rules.member_limit;
  o["trash_days"] = rules.trash_days;
  if (rules.mass_delete_count) o["mass_delete_count"] = *rules.mass_delete_count;
  if (rules.mass_delete_seconds) o["mass_delete_seconds"] = *rules.mass_delete_seconds;
  o["primary_full_copy"] = rules.primary_full_copy;
  o["additional_on_demand"] = rules.additional_on_demand;
  o["cloud_auto"] = rules.cloud_auto;
  o["cloud_member_threshold"] = rules.cloud_member_threshold;
  o["cloud_budget_euro_cents"] = optional_number(rules.cloud_budget_euro_cents);
  o["cloud_price_micro_euro_per_gb"] = optional_number(rules.cloud_price_micro_euro_per_gb);
  o["cloud_warn_percent"] = rules.cloud_warn_percent;
  o["cloud_stop_percent"] = rules.cloud_stop_percent;
  o["peer_network"] = rules.peer_network;
  return out;
}

std::string signed_rules_text(const SignedRules& record, bool spaced) {
  Json out = Json::object();
  out["version"] = record.version;
  out["rules"] = rules_to_json(record.rules);
  out["signature"] = record.signature;
  return dump_json(out, spaced ? 2 : -1);
}

}  // namespace

std::string LoopbackService::Impl::served_rules_locked() const {
  if (rules_history_.empty()) return "{}";
  const SignedRules& current = rules_history_.back();
  switch (rules_offer_) {
    case RulesOffer::Current:
      return signed_rules_text(current, false);
    case RulesOffer::Previous:
      return signed_rules_text(rules_history_.size() > 1 ? rules_history_[rules_history_.size() - 2] : current,
                               false);
    case RulesOffer::SameVersionOtherRules: {
      Rules other = current.rules;
      other.heartbeat_seconds = other.heartbeat_seconds > 1 ? other.heartbeat_seconds - 1 : 2;
      const auto record = sign_rules(service_seed_, current.version, other);
      return record ? signed_rules_text(*record, false) : "{}";
    }
    case RulesOffer::BadSignature: {
      SignedRules broken = current;
      // Flip the lowest bit of the first signature byte, keeping lower-case hex.
      char& digit = broken.signature[1];
      const int value = std::isdigit(static_cast<unsigned char>(digit)) ? digit - '0' : digit - 'a' + 10;
      const int flipped = value ^ 1;
      digit = static_cast<char>(flipped < 10 ? '0' + flipped : 'a' + flipped - 10);
      return signed_rules_text(broken, false);
    }
    case RulesOffer::Spaced:
      return signed_rules_text(current, true);
    case RulesOffer::UpperCaseSignature: {
      SignedRules upper = current;
      for (char& c : upper.signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return signed_rules_text(upper, false);
    }
  }
  return signed_rules_text(current, false);
}

}  // namespace sc::testing
