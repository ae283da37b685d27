#pragma once
// The loopback test service: a real HTTP server on 127.0.0.1 that plays the
// coordinator and storage server for integration tests. It keeps its state in
// memory and object data in files under a temporary folder, signs rules and
// witnesses with its own Ed25519 key, and checks account states with the
// account library. Its JSON goes through its own reader and writer (not the
// client's), so a misreading of a record on one side is not mirrored on the
// other.
//
// Tests start it in-process:
//
//   sc::testing::LoopbackService service;
//   ASSERT_TRUE(service.start());
//   auto user = service.create_account("a@example.org", "pw");
//   auto client = new_api_client(service.base_url());   // "http://127.0.0.1:<port>"
//
// Every hook is safe to call from the test thread while requests run.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coordinator/rules.h"
#include "core/clock.h"
#include "core/random_source.h"

namespace sc::testing {

// One request as the service received it. It is logged when it arrives (so a
// request whose answer a fault delays is already there) and its status is
// filled in when it is answered.
struct LoggedRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path with query, exactly as sent ("/v1/account-state?after=3")
  std::string path;    // target without the query
  // Header names and values as received, ordered by name without regard to case
  // (the HTTP library does not keep their order); names keep the client's case.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body; for object data only its first kLoggedBodyLimit bytes are kept.
  std::string body;
  std::uint64_t body_size = 0;  // bytes the service read from the body
  int status = 0;               // the status the service answered (0: none yet, or none sent)

  static constexpr std::size_t kLoggedBodyLimit = 64 * 1024;

  // First header with this name, compared without regard to case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  [[nodiscard]] bool has_header(std::string_view name) const { return header(name).has_value(); }
};

// Holds the answers of the requests its fault matches until the test opens
// it (or the service stops), so a test can look at its client in the middle
// of an exchange without guessing how long that takes.
class FaultGate {
 public:
  void open();
  // Waits until the gate is open, for at most `timeout`; whether it is open.
  [[nodiscard]] bool wait_open_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A fault for the requests that match `method` and `path`. A fault with a
// `status` replaces the route: the request changes nothing and the reply is
// `status` with `body`. Without a `status` the route runs and its own reply is
// altered by the other members. Raw members (content_length, omit_content_length,
// chunked, cut_body_at, body_piece, stall_at_body_byte, drop_connection, drop_after_request)
// make the service write the reply bytes itself, with "Connection: close", and
// close the connection afterwards. The first matching fault is used.
struct Fault {
  std::string method;   // empty: every method
  std::string path;     // path without query, exact; empty: every path
  bool path_is_prefix = false;  // match `path` as a prefix ("/v1/objects/")
  int times = 1;        // how many matching requests it applies to; 0: all of them

  std::chrono::milliseconds delay{0};  // wait before answering (cut short by stop())
  std::shared_ptr<FaultGate> gate;     // wait before answering until it opens (cut short by stop())

  int status = 0;                      // replace the route's reply with this status...
  std::string body;                    // ...and this body
  std::optional<std::string> replace_body;  // keep the route's status, send this body
  std::string append_to_body;          // bytes added after the body (over-size replies)
  std::vector<std::pair<std::string, std::string>> extra_headers;  // e.g. Content-Type

  bool drop_connection = false;        // close before any byte of the reply
  bool drop_after_request = false;     // run the route, then close without a reply
  std::optional<std::string> content_length;  // send this Content-Length text instead
  bool omit_content_length = false;    // no Content-Length; the end is the close
  bool chunked = false;                // Transfer-Encoding: chunked
  std::optional<std::uint64_t> cut_body_at;   // send only this many body bytes, then close
  std::optional<std::size_t> body_piece;      // send the body in slices of at most this many bytes
                                              // (each a chunk of its own when chunked)
  std::optional<std::uint64_t> stall_at_body_byte;  // after this many body bytes...
  std::chrono::milliseconds stall{0};              // ...pause this long (cut short by stop())
};

// Which signed rules GET /v1/rules serves (the heartbeat always names the
// version of the current rules unless overridden).
enum class RulesOffer {
  Current,                // the current rules, signed
  Previous,               // the version accepted before the current one
  SameVersionOtherRules,  // the current version with heartbeat_seconds changed, signed
  BadSignature,           // the current rules with one signature bit flipped
  Spaced,                 // the current rules written with spaces and line breaks
  UpperCaseSignature,     // the current rules with the signature in upper-case hex
};

// Settings of GET /v1/config; an absent member is sent as null.
struct ServiceConfig {
  std::optional<std::string> invite_site = "https://invite.example.org";
  std::optional<std::string> update_site;
  std::uint64_t update_hours = 6;
};

// Figures of GET/PUT /v1/storage that the service does not compute itself.
// used_bytes, always_used_bytes and trash_bytes it computes from the objects that
// folder-head publications protected (plaintext sizes given at reservation).
struct StorageFigures {
  std::uint64_t quota_bytes = 100ull << 30;
  std::uint64_t always_limit_bytes = 10ull << 30;
  std::uint64_t grace_until = 0;
  std::uint64_t trash_days = 30;
  std::uint64_t mass_delete_count = 50;
  std::uint64_t mass_delete_seconds = 600;
  std::uint64_t warn_percent = 90;
  std::uint64_t stop_percent = 100;
};

// A device as GET /v1/devices lists it.
struct DeviceInfo {
  std::string id;    // fingerprint, 64 hex
  std::string name;
  std::string kind;  // "computer"
  std::string status;  // "active", or what set_device_status set
};

struct LoopbackOptions {
  Clock* clock = nullptr;           // the service's time; null: the system clock
  RandomSource* random = nullptr;   // tokens, ids, nonces; null: the system source
  // The service key's 32-byte Ed25519 seed; empty: drawn from `random`.
  std::vector<std::uint8_t> service_seed;
  std::string object_dir;           // empty: a fresh temporary folder, removed with the service
  // Object data is kept in memory instead of in files under object_dir, in
  // buffers that are reused once their objects go (for benchmarks: a real
  // service stores on its own machine, into memory of its own). Such data
  // is not part of the lasting state.
  bool objects_in_memory = false;
  std::uint16_t port = 0;           // the port to listen on; 0: an ephemeral one
  std::size_t worker_threads = 32;  // connections served at once (kept-alive ones hold one)
};

class LoopbackService {
 public:
  LoopbackService();
  explicit LoopbackService(LoopbackOptions options);
  ~LoopbackService();  // stops the service
  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;

  // Binds 127.0.0.1 on the options' port (an ephemeral one when 0) and
  // serves on background threads. False when the port is taken: no second
  // listener ever shares a port with a running one.
  [[nodiscard]] bool start();
  // Ends every wait (delays, stalls), closes the listener and joins the threads.
  void stop();

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::string base_url() const;  // exactly "http://127.0.0.1:<port>"
  // The service's Ed25519 public key as 64 lower-case hex characters.
  [[nodiscard]] std::string service_key_hex() const;
  [[nodiscard]] std::vector<std::uint8_t> service_public_key() const;  // 32 bytes
  [[nodiscard]] std::string object_dir() const;

  // --- accounts and sessions ---
  // A new account with this e-mail and password; gives its user_id (32 hex).
  std::string create_account(std::string_view email, std::string_view password);
  // A session token (64 hex) for the account, as POST /v1/sessions would give.
  std::string create_session(std::string_view user_id);
  void end_sessions(std::string_view user_id);  // every token of the account stops working

  // --- account states ---
  // The states stored for the account, base64 exactly as posted, in sequence order.
  [[nodiscard]] std::vector<std::string> account_states(std::string_view user_id) const;
  // Appends a state without any check (for client tests that need odd chains).
  void inject_account_state(std::string_view user_id, std::string state_base64);
  // Page size of GET /v1/account-state (4 unless changed).
  void set_account_state_page_size(std::size_t revisions);

  // --- devices ---
  [[nodiscard]] std::vector<DeviceInfo> devices(std::string_view user_id) const;
  // Sets a listed device's status ("confirmation_required" makes sign-in confirm again);
  // adds the device when it is not listed yet.
  void set_device_status(std::string_view user_id, std::string_view device_id, std::string_view status);
  // POST /v1/devices/bind answers 403 "device_approval_required" while on.
  void set_bind_requires_approval(std::string_view user_id, bool on);

  // --- rules ---
  // Makes these rules current under this version; the service signs them. Refused
  // (false) for version 0, rules out of bounds, or a version lower than the current
  // one: the rules the service offers never go down in version. The service starts
  // with version 1 of default_rules().
  [[nodiscard]] bool set_rules(std::uint64_t version, const Rules& rules);
  [[nodiscard]] std::uint64_t rules_version() const;
  [[nodiscard]] static Rules default_rules();  // heartbeat every 60 s
  void set_rules_offer(RulesOffer offer);
  // POST /v1/heartbeat names this version instead of the current one.
  void set_heartbeat_version_override(std::optional<std::uint64_t> version);
  // The exact text GET /v1/rules would send now (after the offer switch).
  [[nodiscard]] std::string served_rules_text() const;

  // --- recovery ---
  // Attempts of POST /v1/recovery-attempts allowed per account within one hour
  // of the service clock; more give 429 "recovery_limited". Default 5.
  void set_recovery_limit(std::uint32_t attempts_per_hour);

  // --- configuration, invitations ---
  void set_config(ServiceConfig config);
  // Marks an invitation used by this name (as the web site would on registration).
  void use_invite(std::string_view user_id, std::string_view invite_id, std::string_view used_by);

  // --- storage, objects, folder head ---
  void set_storage_figures(std::string_view user_id, StorageFigures figures);
  // Marks part ids as lost; GET /v1/storage/expired lists them in ascending order.
  void expire_parts(std::string_view user_id, std::vector<std::string> part_ids);
  void set_expired_page_size(std::size_t ids);  // 100 unless changed
  // Sets whether a device holds a reserve (as PUT /v1/storage from it would).
  void set_device_reserve(std::string_view user_id, std::string_view device_id, bool has_reserve);
  // PUT /v1/objects/{id}/data refuses a body whose length is not the sealed size of
  // the reserved plaintext size (232 + n + 16 per started MiB) while on. Off unless set.
  void set_check_sealed_size(bool on);
  // Places an object as stored (status "protected") without an upload; the id must
  // be 32 lower-case hex characters (others are ignored).
  void put_object(std::string_view user_id, std::string_view object_id, std::string_view bytes,
                  std::string_view storage_class = "regular");
  [[nodiscard]] std::optional<std::string> object_bytes(std::string_view user_id,
                                                        std::string_view object_id) const;
  // Forgets every object of the account with its data, whatever its status,
  // and leaves the folder head as it is (it may then name a catalogue that
  // is gone): a benchmark stores the same objects anew in every round.
  void drop_objects(std::string_view user_id);
  // "reserved", "uploading", "protected", "trashed" or "" for an unknown id.
  [[nodiscard]] std::string object_status(std::string_view user_id, std::string_view object_id) const;
  // The folder head: version and catalogue object id ("" when none).
  [[nodiscard]] std::pair<std::uint64_t, std::string> folder_head(std::string_view user_id) const;
  // Moves the folder head without a publication (as another computer's would).
  void set_folder_head(std::string_view user_id, std::uint64_t version, std::string_view object_id);

  // --- lasting state (the demo service keeps it in its data folder) ---
  // Accounts, states, devices, folder heads, objects, figures, expired parts
  // and invitations as JSON text; object data stays in object_dir().
  [[nodiscard]] std::string saved_state() const;
  // Replaces those records with the saved ones; false (nothing changed) when
  // the text is not such a document.
  [[nodiscard]] bool restore_state(std::string_view text);
  [[nodiscard]] std::optional<std::string> account_by_email(std::string_view email) const;
  // How many answered requests may have changed the lasting state: every
  // request other than GET, except a storage report that repeats what the
  // service holds and a heartbeat (which only moves the device's last-seen
  // time). The demo service saves its state when this moves; changes made
  // through the hooks above are not counted.
  [[nodiscard]] std::uint64_t lasting_changes() const;

  // --- faults and the request log ---
  void add_fault(Fault fault);
  void clear_faults();
  // Removes the faults still waiting for a request and gives them (with what
  // is left of their counts), so that a test can ask the service without
  // meeting them and add them again afterwards.
  [[nodiscard]] std::vector<Fault> take_faults();
  [[nodiscard]] std::vector<LoggedRequest> requests() const;
  void clear_requests();
  // Blocks until `count` requests were logged or the time-out passes; gives whether they were.
  [[nodiscard]] bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sc::testing
