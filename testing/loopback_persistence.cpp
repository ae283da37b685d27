// The service's lasting state as one JSON document, so the demo service can
// stop and start again over the same data folder: accounts with their states,
// devices, folder head, objects, storage figures, expired parts and
// invitations. Sessions, pairings in progress, recovery attempts, faults and
// the request log are not kept: a restart ends them, as a real service's
// restart would end open sign-ins.
#include "testing/loopback_service_impl.h"

namespace sc::testing {

namespace {

// The keys written here are the ones restore_state reads, and it requires all six, so a field must
// be added or renamed in both places.
Json device_json(const DeviceRecord& d) {
  return Json{{"id", d.id},           {"name", d.name},           {"kind", d.kind},
              {"status", d.status},   {"last_seen", d.last_seen}, {"has_reserve", d.has_reserve}};
}

// The id is left out because saved_state uses it as the key of the entry. Of the file just the
// path is written, so the data itself has to stay in place between runs.
Json object_json(const ObjectRecord& o) {
  return Json{{"status", o.status}, {"storage_class", o.storage_class}, {"size", o.size},
              {"stored_bytes", o.stored_bytes}, {"referenced", o.referenced}, {"file", o.file.string()}};
}

Json figures_json(const StorageFigures& f) {
  return Json{{"quota_bytes", f.quota_bytes},
              {"always_limit_bytes", f.always_limit_bytes},
              {"grace_until", f.grace_until},
              {"trash_days", f.trash_days},
              {"mass_delete_count", f.mass_delete_count},
              {"mass_delete_seconds", f.mass_delete_seconds},
              {"warn_percent", f.warn_percent},
              {"stop_percent", f.stop_percent}};
}

// Reports a missing key and a value of the wrong type alike, as false, and leaves `out` as it was
// in both cases. This lets restore_state chain its reads with && and stop at the first that fails.
template <typename T>
bool take(const Json& object, const char* key, T& out) {
  const auto it = object.find(key);
  if (it == object.end()) return false;
  try {
    out = it->get<T>();
  } catch (const Json::exception&) {
    return false;
  }
  return true;
}

}  // namespace

std::string LoopbackService::saved_state() const {
  // The lock is held until the text is complete, so the document shows all accounts at one moment
  // and not a mixture of before and after a request.
  std::lock_guard lock(impl_->mu_);
  Json accounts = Json::array();
  for (const auto& [user_id, a] : impl_->accounts_) {
    Json devices = Json::array();
    for (const auto& d : a.devices) devices.push_back(device_json(d));
    Json objects = Json::object();
    for (const auto& [id, o] : a.objects) objects[id] = object_json(o);
    Json invites = Json::array();
    for (const auto& i : a.invites) {
      // An unused invitation is written with a null here, which restore_state reads back as not
      // used.
      invites.push_back(Json{{"id", i.id}, {"token", i.token}, {"revoked", i.revoked},
                             {"used_by", i.used_by ? Json(*i.used_by) : Json(nullptr)}});
    }
    accounts.push_back(Json{{"user_id", a.user_id},
                            {"email", a.email},
                            {"password", a.password},
                            {"states", a.states},
                            {"devices", devices},
                            {"bind_requires_approval", a.bind_requires_approval},
                            {"head_version", a.head_version},
                            {"head_object", a.head_object},
                            {"objects", objects},
                            {"figures", figures_json(a.figures)},
                            {"expired", a.expired},
                            {"invites", invites}});
  }
  return dump_json(Json{{"version", 1}, {"object_counter", impl_->object_counter_}, {"accounts", accounts}}, 1);
}

// All or nothing: everything is read into local values first, and the service's own state is
// replaced at the very end. Any false return before that leaves the running service unchanged.
bool LoopbackService::restore_state(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return false;
  const Json& root = *parsed;
  std::map<std::string, AccountRecord, std::less<>> accounts;
  std::map<std::string, std::string, std::less<>> by_email;
  std::uint64_t counter = 0;
  // The counter is required, as is the account list below; a document without either is refused.
  if (!take(root, "object_counter", counter)) return false;
  const auto list = root.find("accounts");
  if (list == root.end() || !list->is_array()) return false;
  for (const Json& item : *list) {
    if (!item.is_object()) return false;
    AccountRecord a;
    bool ok = take(item, "user_id", a.user_id) && take(item, "email", a.email) &&
              take(item, "password", a.password) && take(item, "states", a.states) &&
              take(item, "bind_requires_approval", a.bind_requires_approval) &&
              take(item, "head_version", a.head_version) && take(item, "head_object", a.head_object) &&
              take(item, "expired", a.expired);
    if (!ok) return false;
    // Each list is held in a named value: a temporary in the range of a for
    // statement would be gone before the loop reads it.
    const Json devices = item.value("devices", Json::array());
    const Json objects = item.value("objects", Json::object());
    const Json invites = item.value("invites", Json::array());
    for (const Json& d : devices) {
      DeviceRecord device;
      if (!(take(d, "id", device.id) && take(d, "name", device.name) && take(d, "kind", device.kind) &&
            take(d, "status", device.status) && take(d, "last_seen", device.last_seen) &&
            take(d, "has_reserve", device.has_reserve))) {
        return false;
      }
      a.devices.push_back(std::move(device));
    }
    for (const auto& [id, o] : objects.items()) {
      ObjectRecord object;
      std::string file;
      if (!(take(o, "status", object.status) && take(o, "storage_class", object.storage_class) &&
            take(o, "size", object.size) && take(o, "stored_bytes", object.stored_bytes) &&
            take(o, "referenced", object.referenced) && take(o, "file", file))) {
        return false;
      }
      object.file = file;
      a.objects.emplace(id, std::move(object));
    }
    // Unlike the lists above, the figures cannot be left out: the empty object used in their
    // absence fails at the first read.
    const Json figures = item.value("figures", Json::object());
    StorageFigures& f = a.figures;
    if (!(take(figures, "quota_bytes", f.quota_bytes) && take(figures, "always_limit_bytes", f.always_limit_bytes) &&
          take(figures, "grace_until", f.grace_until) && take(figures, "trash_days", f.trash_days) &&
          take(figures, "mass_delete_count", f.mass_delete_count) &&
          take(figures, "mass_delete_seconds", f.mass_delete_seconds) &&
          take(figures, "warn_percent", f.warn_percent) && take(figures, "stop_percent", f.stop_percent))) {
      return false;
    }
    for (const Json& i : invites) {
      InviteRecord invite;
      if (!(take(i, "id", invite.id) && take(i, "token", invite.token) && take(i, "revoked", invite.revoked))) {
        return false;
      }
      // A null or missing "used_by" leaves the invitation unused; it is no error.
      if (const auto used = i.find("used_by"); used != i.end() && used->is_string()) invite.used_by = *used;
      a.invites.push_back(std::move(invite));
    }
    // The email index is not saved but rebuilt from the accounts. If two of them share an email,
    // the later one in the list is found by it.
    by_email[a.email] = a.user_id;
    // The key is copied out first because the record that holds it is moved away in the same call.
    std::string user_id = a.user_id;
    accounts.emplace(std::move(user_id), std::move(a));
  }
  // Locking this late keeps parsing from holding up requests, and the swap of accounts and index
  // happens under one lock so that no reader sees one without the other.
  std::lock_guard lock(impl_->mu_);
  impl_->accounts_ = std::move(accounts);
  impl_->user_by_email_ = std::move(by_email);
  // The counter must not go back: with 12 in the running service and 9 in the document it stays at
  // 12, so numbers already used are not given out again.
  impl_->object_counter_ = std::max(impl_->object_counter_, counter);
  return true;
}

// Comparing two readings tells a caller whether there is something new to save. Neither saving nor
// restoring changes the count here.
std::uint64_t LoopbackService::lasting_changes() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->lasting_changes_;
}

// The email has to match exactly. The id is returned as a copy, so it stays valid after the lock
// is released.
std::optional<std::string> LoopbackService::account_by_email(std::string_view email) const {
  std::lock_guard lock(impl_->mu_);
  const auto it = impl_->user_by_email_.find(email);
  if (it == impl_->user_by_email_.end()) return std::nullopt;
  return it->second;
}

}  // namespace sc::testing
