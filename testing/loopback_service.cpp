// The test service's lifetime and the hooks through which tests set it up and
// look into it.
#include <sodium.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <utility>

#include "testing/loopback_service_impl.h"

namespace sc::testing {

// Sets up the test service's key, object folder and first signed rules, then gives tests direct
// access to the records that request handling works on. The public methods are thin: those that
// touch changing records take the one mutex mu_, look the account up by user id and read or change
// it in place. Helpers ending in _locked take no lock themselves and count on the caller holding
// mu_. Rules go through sign_rules into a history whose last entry is the current one. File reads
// and removals that can wait are done after the lock is released, while FaultGate has a mutex of
// its own, so a waiting gate does not hold up the service.
LoopbackService::Impl::Impl(LoopbackOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &system_clock()),
      random_(options_.random != nullptr ? options_.random : &system_random()) {
  // Only a seed of exactly the right length is taken. Any other length, empty included, leads to a
  // drawn seed, so the public key then depends on the random source.
  if (options_.service_seed.size() == service_seed_.size()) {
    std::copy(options_.service_seed.begin(), options_.service_seed.end(), service_seed_.data());
  } else if (!random_->fill(service_seed_.mutable_view())) {
    // The random source may report failure; libsodium's generator then fills the whole seed, so
    // the key never rests on a partly filled buffer.
    randombytes_buf(service_seed_.data(), service_seed_.size());
  }
  // libsodium writes both halves of the key pair, but only the public half is kept. Signing starts
  // from service_seed_ again, so the expanded secret can be wiped at once.
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  crypto_sign_seed_keypair(service_public_.data(), secret.data(), service_seed_.data());
  sodium_memzero(secret.data(), secret.size());
  // options_ lives as long as the service, so its copy of the seed is overwritten once it has been
  // used. The vector keeps its length and holds zeros afterwards; later code must read
  // service_seed_ instead.
  if (!options_.service_seed.empty()) sodium_memzero(options_.service_seed.data(), options_.service_seed.size());

  if (options_.object_dir.empty()) {
    // mkdtemp replaces the six X characters in place, which is why it needs a writable string and
    // why pattern holds the real folder name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "sc-loopback-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) {
      object_dir_ = pattern;
      // The destructor deletes the folder only when this is set. A folder named in the options is
      // left with its contents, so object data there outlives the service.
      owns_object_dir_ = true;
    }
  } else {
    object_dir_ = options_.object_dir;
    std::error_code ignored;
    std::filesystem::create_directories(object_dir_, ignored);
  }

  // The history starts at version 1, so set_rules accepts 1 or higher from here on. If signing
  // failed, the history would stay empty, rules_version would give 0 and the served text would be
  // "{}".
  auto first = sign_rules(service_seed_, 1, LoopbackService::default_rules());
  if (first) rules_history_.push_back(std::move(*first));
}

LoopbackService::Impl::~Impl() {
  // The threads must have ended before the folder goes and the members are destroyed, as a running
  // request could still be using both.
  stop();
  if (owns_object_dir_) {
    std::error_code ignored;
    std::filesystem::remove_all(object_dir_, ignored);
  }
}

// Each byte becomes two hex characters: 16 bytes give a 32-character user id, 32 bytes a
// 64-character token.
std::string LoopbackService::Impl::random_hex_locked(std::size_t bytes) {
  std::vector<std::uint8_t> buffer(bytes);
  if (!random_->fill(buffer)) randombytes_buf(buffer.data(), buffer.size());
  return to_hex(buffer.data(), buffer.size());
}

// Gives null for an unknown id and never creates an account. The pointer leads into accounts_, so
// use it only while mu_ is still held.
AccountRecord* LoopbackService::Impl::account_locked(std::string_view user_id) {
  const auto it = accounts_.find(user_id);
  return it == accounts_.end() ? nullptr : &it->second;
}

// Goes from token to session to user id to account, and gives null when a step fails. *session is
// written as soon as the token is found, even if the account then turns out to be missing, so
// callers should test the returned account first.
AccountRecord* LoopbackService::Impl::authenticate_locked(const Call& call, SessionRecord** session) {
  if (call.token.empty()) return nullptr;
  const auto it = sessions_.find(call.token);
  if (it == sessions_.end()) return nullptr;
  if (session != nullptr) *session = &it->second;
  return account_locked(it->second.user_id);
}

// --- LoopbackService ---

LoopbackService::LoopbackService() : LoopbackService(LoopbackOptions{}) {}
LoopbackService::LoopbackService(LoopbackOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defaulted here and not in the header because unique_ptr needs the complete Impl to destroy it,
// and the header only declares that class.
LoopbackService::~LoopbackService() = default;

bool LoopbackService::start() { return impl_->start(); }
void LoopbackService::stop() { impl_->stop(); }

std::uint16_t LoopbackService::port() const { return static_cast<std::uint16_t>(impl_->port_); }
std::string LoopbackService::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port_); }
std::string LoopbackService::service_key_hex() const {
  return to_hex(impl_->service_public_.data(), impl_->service_public_.size());
}
std::vector<std::uint8_t> LoopbackService::service_public_key() const {
  return {impl_->service_public_.begin(), impl_->service_public_.end()};
}
std::string LoopbackService::object_dir() const { return impl_->object_dir_.string(); }

// Fields not assigned here keep what a fresh Rules holds. With these values a device counts 180
// seconds as online, the length of three 60-second heartbeats.
Rules LoopbackService::default_rules() {
  Rules rules;
  // This is a decimal figure, 100,000,000,000 bytes. StorageFigures has its own starting quota of
  // 100 * 2^30, or 107,374,182,400 bytes, and neither follows the other.
  rules.quota_bytes = 100'000'000'000;
  rules.reserve_extra_percent = 10;
  rules.reserve_mode = Reserve::Upfront;
  rules.access = Access::OwnComputer;
  rules.heartbeat_seconds = 60;
  rules.online_seconds = 180;
  rules.approval = Approval::DeviceOrQr;
  rules.invite_only = true;
  rules.invitation_single_use = true;
  rules.invitation_expires = false;
  rules.member_limit = 10;
  rules.trash_days = 30;
  rules.primary_full_copy = true;
  rules.additional_on_demand = true;
  rules.cloud_auto = false;
  rules.cloud_member_threshold = 1;
  rules.cloud_warn_percent = 80;
  rules.cloud_stop_percent = 100;
  rules.peer_network = false;
  return rules;
}

std::string LoopbackService::create_account(std::string_view email, std::string_view password) {
  std::lock_guard lock(impl_->mu_);
  std::string user_id = impl_->random_hex_locked(16);
  AccountRecord account;
  account.user_id = user_id;
  account.email = std::string(email);
  account.password = std::string(password);
  // A second account with the same e-mail takes over this entry; the earlier account stays
  // reachable by its user id.
  impl_->user_by_email_[std::string(email)] = user_id;
  impl_->accounts_.emplace(user_id, std::move(account));
  return user_id;
}

// The user id is not checked here. A token for an unknown account is stored, but
// authenticate_locked gives null for it.
std::string LoopbackService::create_session(std::string_view user_id) {
  std::lock_guard lock(impl_->mu_);
  std::string token = impl_->random_hex_locked(32);
  impl_->sessions_[token] = SessionRecord{std::string(user_id), {}};
  return token;
}

void LoopbackService::end_sessions(std::string_view user_id) {
  std::lock_guard lock(impl_->mu_);
  // Sessions are keyed by token, so finding those of one account means going through all of them.
  std::erase_if(impl_->sessions_, [&](const auto& entry) { return entry.second.user_id == user_id; });
}

// An unknown account and one without states both give an empty list.
std::vector<std::string> LoopbackService::account_states(std::string_view user_id) const {
  std::lock_guard lock(impl_->mu_);
  const AccountRecord* account = impl_->account_locked(user_id);
  return account == nullptr ? std::vector<std::string>{} : account->states;
}

void LoopbackService::inject_account_state(std::string_view user_id, std::string state_base64) {
  std::lock_guard lock(impl_->mu_);
  if (AccountRecord* account = impl_->account_locked(user_id)) account->states.push_back(std::move(state_base64));
}

void LoopbackService::set_account_state_page_size(std::size_t revisions) {
  std::lock_guard lock(impl_->mu_);
  // At least one revision per page: a page size of 0 would be stored as 1, since empty pages could
  // never bring a reader further.
  impl_->state_page_size_ = std::max<std::size_t>(revisions, 1);
}

std::vector<DeviceInfo> LoopbackService::devices(std::string_view user_id) const {
  std::lock_guard lock(impl_->mu_);
  std::vector<DeviceInfo> out;
  if (const AccountRecord* account = impl_->account_locked(user_id)) {
    for (const DeviceRecord& device : account->devices) {
      // The entries are copies made under the lock, so the caller can keep them while requests
      // change the records.
      out.push_back(DeviceInfo{device.id, device.name, device.kind, device.status});
    }
  }
  return out;
}

void LoopbackService::set_device_status(std::string_view user_id, std::string_view device_id,
                                        std::string_view status) {
  std::lock_guard lock(impl_->mu_);
  AccountRecord* account = impl_->account_locked(user_id);
  if (account == nullptr) return;
  for (DeviceRecord& device : account->devices) {
    if (device.id == device_id) {
      device.status = std::string(status);
      return;
    }
  }
  // Reached only when no listed device has this id, so ids stay unique here. The members not set
  // below keep the defaults of DeviceRecord.
  DeviceRecord device;
  device.id = std::string(device_id);
  device.name = "Computer";
  device.status = std::string(status);
  account->devices.push_back(std::move(device));
}

void LoopbackService::set_bind_requires_approval(std::string_view user_id, bool on) {
  std::lock_guard lock(impl_->mu_);
  if (AccountRecord* account = impl_->account_locked(user_id)) account->bind_requires_approval = on;
}

bool LoopbackService::set_rules(std::uint64_t version, const Rules& rules) {
  std::lock_guard lock(impl_->mu_);
  // An equal version passes on purpose of the comparison: with version 3 current, 2 is refused
  // while 3 and 4 are accepted. Repeating 3 adds a second entry, and RulesOffer::Previous then
  // serves the earlier record of version 3.
  if (!impl_->rules_history_.empty() && version < impl_->rules_history_.back().version) return false;
  auto record = sign_rules(impl_->service_seed_, version, rules);
  // The history is changed only after signing has succeeded, so a refused call leaves the current
  // rules as they were.
  if (!record) return false;
  impl_->rules_history_.push_back(std::move(*record));
  return true;
}

std::uint64_t LoopbackService::rules_version() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->rules_history_.empty() ? 0 : impl_->rules_history_.back().version;
}

void LoopbackService::set_rules_offer(RulesOffer offer) {
  std::lock_guard lock(impl_->mu_);
  // This changes only which text is served; the history and rules_version stay the same.
  impl_->rules_offer_ = offer;
}

void LoopbackService::set_heartbeat_version_override(std::optional<std::uint64_t> version) {
  std::lock_guard lock(impl_->mu_);
  impl_->heartbeat_version_override_ = version;
}

std::string LoopbackService::served_rules_text() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->served_rules_locked();
}

void LoopbackService::set_recovery_limit(std::uint32_t attempts_per_hour) {
  std::lock_guard lock(impl_->mu_);
  impl_->recovery_limit_ = attempts_per_hour;
}

void LoopbackService::set_config(ServiceConfig config) {
  std::lock_guard lock(impl_->mu_);
  impl_->config_ = std::move(config);
}

void LoopbackService::use_invite(std::string_view user_id, std::string_view invite_id, std::string_view used_by) {
  std::lock_guard lock(impl_->mu_);
  AccountRecord* account = impl_->account_locked(user_id);
  if (account == nullptr) return;
  for (InviteRecord& invite : account->invites) {
    if (invite.id == invite_id) invite.used_by = std::string(used_by);
  }
}

void LoopbackService::set_storage_figures(std::string_view user_id, StorageFigures figures) {
  std::lock_guard lock(impl_->mu_);
  // All figures are replaced together, so a caller that wants to change one must fill in the
  // others too.
  if (AccountRecord* account = impl_->account_locked(user_id)) account->figures = figures;
}

void LoopbackService::expire_parts(std::string_view user_id, std::vector<std::string> part_ids) {
  std::lock_guard lock(impl_->mu_);
  AccountRecord* account = impl_->account_locked(user_id);
  if (account == nullptr) return;
  // An id that is already marked is not added twice. The strings can be moved out because the list
  // was passed by value.
  for (std::string& id : part_ids) account->expired.insert(std::move(id));
}

void LoopbackService::set_expired_page_size(std::size_t ids) {
  std::lock_guard lock(impl_->mu_);
  impl_->expired_page_size_ = std::max<std::size_t>(ids, 1);
}

// Unlike set_device_status, this does not add a device that is not listed; an unknown id changes
// nothing.
void LoopbackService::set_device_reserve(std::string_view user_id, std::string_view device_id, bool has_reserve) {
  std::lock_guard lock(impl_->mu_);
  AccountRecord* account = impl_->account_locked(user_id);
  if (account == nullptr) return;
  for (DeviceRecord& device : account->devices) {
    if (device.id == device_id) device.has_reserve = has_reserve;
  }
}

void LoopbackService::set_check_sealed_size(bool on) {
  std::lock_guard lock(impl_->mu_);
  impl_->check_sealed_size_ = on;
}

void LoopbackService::put_object(std::string_view user_id, std::string_view object_id, std::string_view bytes,
                                 std::string_view storage_class) {
  // The id names a file in the object folder: only canonical ids are taken.
  if (!is_lower_hex(object_id, 32)) return;
  std::lock_guard lock(impl_->mu_);
  AccountRecord* account = impl_->account_locked(user_id);
  if (account == nullptr) return;
  // Creates the record or reuses the one with this id, so putting an object again replaces its
  // data and status.
  ObjectRecord& object = account->objects[std::string(object_id)];
  if (impl_->options_.objects_in_memory) {
    auto memory = impl_->object_memory_.take(bytes.size());
    std::copy(bytes.begin(), bytes.end(), memory->data);
    memory->size = bytes.size();
    object.memory = std::move(memory);
    // Only one of memory and file may be set. object_bytes looks at memory first, so a leftover
    // buffer would hide a newer file.
    object.file.clear();
  } else {
    // The user id is part of the name so that two accounts can hold the same object id without
    // sharing a file.
    const auto file = impl_->object_dir_ / (std::string(user_id) + "-" + std::string(object_id));
    // The stream is a temporary that closes at the end of this statement, so the data is handed to
    // the file before the record says "protected". Truncating keeps the tail of a longer earlier
    // object from remaining.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    object.file = file;
    object.memory.reset();
  }
  account->use.reset();
  object.status = "protected";
  object.storage_class = std::string(storage_class);
  // Both sizes are the length of the given bytes: 1,000 bytes count as 1,000 in each, with nothing
  // added for sealing.
  object.size = bytes.size();
  object.stored_bytes = bytes.size();
}

std::optional<std::string> LoopbackService::object_bytes(std::string_view user_id, std::string_view object_id) const {
  std::filesystem::path file;
  {
    // The lock covers only the lookup; the file is read after it is released so that requests need
    // not wait for the disk. If the file is removed in between, opening it fails and the result is
    // empty.
    std::lock_guard lock(impl_->mu_);
    const AccountRecord* account = impl_->account_locked(user_id);
    if (account == nullptr) return std::nullopt;
    const auto it = account->objects.find(std::string(object_id));
    // Objects that are only reserved or still uploading have no finished data to give.
    if (it == account->objects.end() || (it->second.status != "protected" && it->second.status != "trashed")) {
      return std::nullopt;
    }
    // Copied while the lock is held, because the buffer may be reused once its object goes.
    if (it->second.memory) return std::string(it->second.memory->view());
    file = it->second.file;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void LoopbackService::drop_objects(std::string_view user_id) {
  std::map<std::string, ObjectRecord> gone;
  {
    std::lock_guard lock(impl_->mu_);
    AccountRecord* account = impl_->account_locked(user_id);
    if (account == nullptr) return;
    // Swapping empties the account's map in one short step. Because gone is declared outside the
    // locked block, the files are removed and the records destroyed after the lock is released.
    gone.swap(account->objects);
    account->use.reset();
  }
  // An upload still streaming into a dropped object finds it gone and
  // removes its own file.
  for (const auto& [id, object] : gone) {
    std::error_code ignored;
    if (!object.file.empty()) std::filesystem::remove(object.file, ignored);
  }
}

std::string LoopbackService::object_status(std::string_view user_id, std::string_view object_id) const {
  std::lock_guard lock(impl_->mu_);
  const AccountRecord* account = impl_->account_locked(user_id);
  if (account == nullptr) return {};
  const auto it = account->objects.find(std::string(object_id));
  return it == account->objects.end() ? std::string() : it->second.status;
}

std::pair<std::uint64_t, std::string> LoopbackService::folder_head(std::string_view user_id) const {
  std::lock_guard lock(impl_->mu_);
  const AccountRecord* account = impl_->account_locked(user_id);
  if (account == nullptr) return {0, {}};
  // Both values are read under one lock, so the version and the object id belong to the same head.
  return {account->head_version, account->head_object};
}

void LoopbackService::set_folder_head(std::string_view user_id, std::uint64_t version, std::string_view object_id) {
  std::lock_guard lock(impl_->mu_);
  AccountRecord* account = impl_->account_locked(user_id);
  if (account == nullptr) return;
  // Neither the order of versions nor the existence of the object is checked, so a test can also
  // move the head back, for example from 5 to 3.
  account->head_version = version;
  account->head_object = std::string(object_id);
}

void LoopbackService::add_fault(Fault fault) {
  std::lock_guard lock(impl_->mu_);
  impl_->faults_.push_back(std::move(fault));
}

void LoopbackService::clear_faults() {
  std::lock_guard lock(impl_->mu_);
  impl_->faults_.clear();
}

std::vector<Fault> LoopbackService::take_faults() {
  std::lock_guard lock(impl_->mu_);
  // Taking the list and leaving an empty one is a single step under the lock, so no request can
  // use up a fault in between.
  return std::exchange(impl_->faults_, {});
}

std::vector<LoggedRequest> LoopbackService::requests() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->log_;
}

void LoopbackService::clear_requests() {
  std::lock_guard lock(impl_->mu_);
  impl_->log_.clear();
  // Cleared together with log_ so that the two stay in step. wait_for_requests counts from zero
  // again afterwards.
  impl_->log_ids_.clear();
}

// A gate opens once and for good: nothing sets open_ back, so later waits return at once.
// Notifying after the unlock spares woken threads a wait for the mutex.
void FaultGate::open() {
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

bool FaultGate::wait_open_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The condition is tested before waiting and after each wake-up, so an earlier open() is not
  // missed and a spurious wake-up does not count. A zero time-out simply asks for the present
  // state.
  return cv_.wait_for(lock, timeout, [this] { return open_; });
}

bool LoopbackService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu_);
  // The count is the total in the log, not the number still to come: with 3 logged, waiting for 2
  // more takes a count of 5. Waiting releases mu_, which lets requests be logged meanwhile; they
  // may not be answered yet when this returns.
  return impl_->log_cv_.wait_for(lock, timeout, [&] { return impl_->log_.size() >= count; });
}

}  // namespace sc::testing
