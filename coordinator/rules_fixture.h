/*
 * Builds known rule values and pairs each with the exact JSON text expected for it, so tests can
 * compare in both directions. The functions return a fresh object on each call, which lets a test
 * alter its copy without touching another's. A value and its text are kept in step by hand: a
 * change to one needs the same change in the other, or the canonical, reader and signing tests
 * fail.
 */
#pragma once
// Two rule sets for tests, both within bounds, with their canonical texts:
// one with every optional field present, one with every optional field absent.
#include <string>

#include "coordinator/rules.h"

namespace sc::rules_fixture {

// Tests mostly start from this record and change one thing, so its values leave room to move:
// online_seconds at 180 is well above heartbeat_seconds at 60, and trash_days at 30 can grow by
// one and still be valid.
inline Rules full_rules() {
  Rules r;
  r.quota_bytes = 200'000'000'000;
  r.always_quota_bytes = 20'000'000'000;
  r.grace_days = 30;
  r.anchor_min_free_bytes = 50'000'000'000;
  r.reserve_extra_percent = 10;
  r.reserve_mode = Reserve::AsUsed;
  r.access = Access::AlwaysViaAnchor;
  r.heartbeat_seconds = 60;
  r.online_seconds = 180;
  r.approval = Approval::QrOnly;
  r.invite_only = true;
  r.invitation_single_use = true;
  r.invitation_expires = false;
  r.member_limit = 12;
  r.trash_days = 30;
  r.mass_delete_count = 100;
  r.mass_delete_seconds = 600;
  r.primary_full_copy = true;
  r.additional_on_demand = true;
  r.cloud_auto = true;
  r.cloud_member_threshold = 5;
  r.cloud_budget_euro_cents = 5000;
  r.cloud_price_micro_euro_per_gb = 2500;
  r.cloud_warn_percent = 80;
  r.cloud_stop_percent = 100;
  r.peer_network = false;
  return r;
}

// Seven optionals are never assigned and so stay empty. Several required values sit on their
// lowest valid figure, such as member_limit 1, trash_days 1 and online_seconds equal to
// heartbeat_seconds.
inline Rules minimal_rules() {
  Rules r;
  r.quota_bytes = 1'000'000'000;
  r.reserve_extra_percent = 0;
  r.reserve_mode = Reserve::Upfront;
  r.access = Access::OwnComputer;
  r.heartbeat_seconds = 30;
  r.online_seconds = 30;
  r.approval = Approval::DeviceOrQr;
  r.invite_only = true;
  r.invitation_single_use = true;
  r.invitation_expires = false;
  r.member_limit = 1;
  r.trash_days = 1;
  r.primary_full_copy = true;
  r.additional_on_demand = true;
  r.cloud_auto = false;
  r.cloud_member_threshold = 1;
  r.cloud_warn_percent = 1;
  r.cloud_stop_percent = 100;
  r.peer_network = false;
  return r;
}

// Compared byte for byte, so key order and the lack of spaces count. Tests also cut and replace
// pieces of it, and those pieces must occur exactly once.
inline const std::string kFullCanonical =
    "{\"quota_bytes\":200000000000,\"always_quota_bytes\":20000000000,\"grace_days\":30,"
    "\"anchor_min_free_bytes\":50000000000,\"reserve_extra_percent\":10,\"reserve_mode\":\"as_used\","
    "\"access\":\"always_via_anchor\",\"heartbeat_seconds\":60,\"online_seconds\":180,\"approval\":\"qr_only\","
    "\"invite_only\":true,\"invitation_single_use\":true,\"invitation_expires\":false,\"member_limit\":12,"
    "\"trash_days\":30,\"mass_delete_count\":100,\"mass_delete_seconds\":600,\"primary_full_copy\":true,"
    "\"additional_on_demand\":true,\"cloud_auto\":true,\"cloud_member_threshold\":5,"
    "\"cloud_budget_euro_cents\":5000,\"cloud_price_micro_euro_per_gb\":2500,\"cloud_warn_percent\":80,"
    "\"cloud_stop_percent\":100,\"peer_network\":false}";

// Of the seven empty optionals, five have no key here, while the two cloud amounts appear as null.
// That leaves 21 of the 26 keys.
inline const std::string kMinimalCanonical =
    "{\"quota_bytes\":1000000000,\"reserve_extra_percent\":0,\"reserve_mode\":\"upfront\","
    "\"access\":\"own_computer\",\"heartbeat_seconds\":30,\"online_seconds\":30,\"approval\":\"device_or_qr\","
    "\"invite_only\":true,\"invitation_single_use\":true,\"invitation_expires\":false,\"member_limit\":1,"
    "\"trash_days\":1,\"primary_full_copy\":true,\"additional_on_demand\":true,\"cloud_auto\":false,"
    "\"cloud_member_threshold\":1,\"cloud_budget_euro_cents\":null,\"cloud_price_micro_euro_per_gb\":null,"
    "\"cloud_warn_percent\":1,\"cloud_stop_percent\":100,\"peer_network\":false}";

}  // namespace sc::rules_fixture
