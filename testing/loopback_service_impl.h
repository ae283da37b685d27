#pragma once
// Inside of the loopback test service: its state and what the route
// files share. Not for tests; they use loopback_service.h.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "coordinator/signed_rules.h"
#include "core/secret.h"
#include "testing/loopback_service.h"

namespace sc::testing {

using Json = nlohmann::json;

// A reply before faults alter it: a JSON or text body, or the bytes of a file.
struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::filesystem::path file;  // when set, the body is this file's first file_size bytes
  std::uint64_t file_size = 0;
};

[[nodiscard]] Reply json_reply(const Json& value, int status = 200);
// A refusal: {"error": code}, or {} without a code.
[[nodiscard]] Reply error_reply(int status, std::string_view code = {});

// One request while a route handles it.
struct Call {
  const httplib::Request& request;
  const httplib::ContentReader* reader = nullptr;  // POST and PUT only
  std::string body;            // read by read_body()
  bool body_read = false;      // the request's body was taken from the connection
  bool body_failed = false;    // reading it broke off
  std::uint64_t body_size = 0;
  std::string token;           // the bearer token, empty without one
  bool changed_nothing = false;  // set by a route that left the lasting state as it was

  // Reads the whole body (JSON routes); false when it broke off or is over the limit.
  bool read_body(std::size_t limit);
};

struct DeviceRecord {
  std::string id;  // fingerprint, 64 hex
  std::string name;
  std::string kind = "computer";
  std::string status = "active";
  std::uint64_t last_seen = 0;  // UNIX seconds of the service clock; 0: never
  bool has_reserve = false;
};

struct ObjectRecord {
  std::string status;            // "reserved", "uploading", "protected", "trashed"
  std::string storage_class;     // "regular", "always", "catalog"
  std::uint64_t size = 0;        // plaintext size given at reservation
  std::uint64_t stored_bytes = 0;
  bool referenced = false;       // protected by an accepted folder-head publication
  std::filesystem::path file;
};

// Use by storage class, counted from an account's objects.
struct StorageUse {
  std::uint64_t regular = 0;
  std::uint64_t always = 0;
  std::uint64_t trash = 0;
};

struct PairingRecord {
  std::string id;
  std::string creator_token;
  std::string name;
  std::string kind;
  std::uint64_t created = 0;
  std::string phase = "requested";
  Json request_payload;  // message 1's payload
  Json payload;          // the latest message's payload
};

struct InviteRecord {
  std::string id;
  std::string token;
  std::optional<std::string> used_by;
  bool revoked = false;
};

struct AccountRecord {
  std::string user_id;
  std::string email;
  std::string password;
  std::vector<std::string> states;  // base64 as posted
  std::vector<DeviceRecord> devices;
  bool bind_requires_approval = false;
  std::uint64_t head_version = 0;
  std::string head_object;          // empty: none
  std::map<std::string, ObjectRecord> objects;
  // The use of `objects`, once counted; reset by whatever changes what it
  // counts (a protected and referenced object's class or size, a trashed
  // object, objects coming or going in those states).
  std::optional<StorageUse> use;
  StorageFigures figures;
  std::set<std::string> expired;
  std::vector<InviteRecord> invites;
  std::map<std::string, PairingRecord> pairings;
  std::deque<std::uint64_t> recovery_attempts;  // UNIX seconds
};

struct SessionRecord {
  std::string user_id;
  std::string device_id;  // empty until the session is bound to a device
};


class LoopbackService::Impl {
 public:
  explicit Impl(LoopbackOptions options);
  ~Impl();

  bool start();
  void stop();

  // --- the transport (loopback_transport.cpp) ---
  void handle(const httplib::Request& request, httplib::Response& response,
              const httplib::ContentReader* reader);
  bool is_stopping();
  // Waits up to `duration`; false when the service stops meanwhile.
  bool wait_unless_stopping(std::chrono::milliseconds duration);

  // --- routes (loopback_routes_*.cpp) ---
  Reply route(Call& call);
  Reply route_sessions(Call& call, std::string_view method, std::string_view path);
  Reply route_account(Call& call, std::string_view method, std::string_view path);
  Reply route_pairings(Call& call, std::string_view method, std::string_view path);
  Reply route_invites(Call& call, std::string_view method, std::string_view path);
  Reply route_storage(Call& call, std::string_view method, std::string_view path);
  Reply route_objects(Call& call, std::string_view method, std::string_view path);

  // Under mu_: checks `state_base64` as the next state of the account's chain
  // and appends it. A first state, or a recovery state, must come with `bind`,
  // whose signature must be made by its new member over the bind message of the
  // call's token; that member becomes the session's device. Members that the new
  // state no longer holds active leave the device list.
  struct BindProof {
    std::string token;
    std::string kind;
    std::string name;
    std::string signature;
  };
  struct Appended {
    std::uint64_t sequence = 0;
    std::string digest;  // StateRef hash, 64 hex
  };
  std::optional<Appended> append_state_locked(AccountRecord& account, const std::string& state_base64,
                                              const BindProof* bind, SessionRecord* session);
  // The fingerprint (64 hex) of an active member of the head whose Ed25519 key
  // made `signature_hex` over the bind message of `token`; nullopt otherwise.
  std::optional<std::string> bound_member_locked(const AccountRecord& account, std::string_view fingerprint,
                                                 std::string_view token, std::string_view signature_hex);

  // Under mu_: the account of the call's token, or null.
  AccountRecord* authenticate_locked(const Call& call, SessionRecord** session = nullptr);
  AccountRecord* account_locked(std::string_view user_id);
  std::string random_hex_locked(std::size_t bytes);
  // The text GET /v1/rules serves under the current offer.
  std::string served_rules_locked() const;
  std::uint64_t now_unix() const { return clock_->unix_seconds(); }

  LoopbackOptions options_;
  Clock* clock_;
  RandomSource* random_;
  SecretKey32 service_seed_;     // Ed25519 seed of the service key
  PublicKey32 service_public_{};
  std::filesystem::path object_dir_;
  bool owns_object_dir_ = false;

  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::map<std::string, AccountRecord, std::less<>> accounts_;        // by user_id
  std::map<std::string, std::string, std::less<>> user_by_email_;
  std::map<std::string, SessionRecord, std::less<>> sessions_;        // by token
  std::vector<SignedRules> rules_history_;  // every accepted version, ascending; never empty
  RulesOffer rules_offer_ = RulesOffer::Current;
  std::optional<std::uint64_t> heartbeat_version_override_;
  std::uint32_t recovery_limit_ = 5;
  ServiceConfig config_;
  bool check_sealed_size_ = false;
  std::size_t state_page_size_ = 4;
  std::size_t expired_page_size_ = 100;
  std::uint64_t object_counter_ = 0;
  std::uint64_t lasting_changes_ = 0;  // see LoopbackService::lasting_changes()

  std::set<int> upload_sockets_;  // connections of uploads in progress

  std::vector<Fault> faults_;
  mutable std::condition_variable log_cv_;
  std::vector<LoggedRequest> log_;
  std::vector<std::uint64_t> log_ids_;  // beside log_: which request each entry is
  std::uint64_t log_sequence_ = 0;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

// The socket of the connection between these two ports on 127.0.0.1, or -1.
[[nodiscard]] int find_connection_socket(int local_port, int remote_port);

// Lower-case hex of bytes, and the check that text is exactly that form.
[[nodiscard]] std::string to_hex(const std::uint8_t* data, std::size_t size);
[[nodiscard]] bool is_lower_hex(std::string_view text, std::size_t chars);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> from_lower_hex(std::string_view text, std::size_t bytes);
// Standard base64 with padding; decoding refuses anything else.
[[nodiscard]] std::string to_base64(const std::vector<std::uint8_t>& bytes);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text);
// Parses a JSON body without exceptions; nullopt when it is not JSON.
[[nodiscard]] std::optional<Json> parse_json(std::string_view text);
// The query parameter's text exactly as sent (no percent-decoding), or nullopt.
[[nodiscard]] std::optional<std::string> query_value(const httplib::Request& request, std::string_view name);
// Plain decimal digits as an unsigned 64-bit number, or nullopt.
[[nodiscard]] std::optional<std::uint64_t> decimal_value(std::string_view text);
// Compact (indent -1) or indented text of a value; never throws.
[[nodiscard]] std::string dump_json(const Json& value, int indent = -1);
// A string member of an object, or nullopt.
[[nodiscard]] std::optional<std::string> string_member(const Json& object, std::string_view name);

}  // namespace sc::testing
