// Routes of the folder head, object reservations, object data, the storage
// figures and the lost part ids.
//
// Use is counted from the objects that accepted folder-head publications
// protect (plaintext sizes given at reservation), by storage class; trashed
// objects count as trash. A reservation or a publication that would take the
// regular or always-available use above its limit is refused, and regular
// uploads need a computer of the account that holds a reserve.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "testing/loopback_service_impl.h"

namespace sc::testing {
namespace {

constexpr std::uint64_t kChunkBytes = 1'048'576;
constexpr std::uint64_t kContainerOverhead = 232;
constexpr std::uint64_t kChunkTagBytes = 16;
// Object bodies are read from the socket in reads of up to this size.
constexpr std::size_t kReceiveBytes = 1 << 20;
// The server's read time-out (set in start()), for the reads made here.
constexpr int kReceiveTimeoutMs = 60'000;

using Use = StorageUse;

Use use_of(const std::map<std::string, ObjectRecord>& objects) {
  Use use;
  for (const auto& [id, object] : objects) {
    if (object.status == "trashed") {
      use.trash += object.size;
      continue;
    }
    if (object.status != "protected" || !object.referenced) continue;
    if (object.storage_class == "regular") use.regular += object.size;
    if (object.storage_class == "always") use.always += object.size;
  }
  return use;
}

// The account's use, counted once and kept until its objects change it.
// Reservations and uploads leave it as it is: the objects they add or
// change are reserved, uploading or not yet referenced, which count nowhere.
const Use& use_of(AccountRecord& account) {
  if (!account.use) account.use = use_of(account.objects);
  return *account.use;
}

bool any_reserve(const AccountRecord& account) {
  return std::any_of(account.devices.begin(), account.devices.end(),
                     [](const DeviceRecord& device) { return device.has_reserve && device.status == "active"; });
}

// The limits refusal, if any, of going from `before` to `after`.
std::optional<Reply> quota_refusal(const StorageFigures& figures, const Use& before, const Use& after) {
  if (after.regular > figures.quota_bytes && after.regular > before.regular) {
    return error_reply(409, "quota_exceeded");
  }
  if (after.always > figures.always_limit_bytes && after.always > before.always) {
    return error_reply(409, "always_quota_exceeded");
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> id_list(const Json& body, std::string_view name, bool required) {
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) {
    if (required) return std::nullopt;
    return std::vector<std::string>{};
  }
  if (!it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& item : *it) {
    if (!item.is_string() || !is_lower_hex(item.get<std::string>(), 32)) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

void remove_object_file(const ObjectRecord& object) {
  std::error_code ignored;
  if (!object.file.empty()) std::filesystem::remove(object.file, ignored);
}

std::uint64_t sealed_size(std::uint64_t plaintext) {
  const std::uint64_t chunks = (plaintext + kChunkBytes - 1) / kChunkBytes;
  return kContainerOverhead + plaintext + kChunkTagBytes * chunks;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// Where an object's body goes as it arrives: a file in the object folder,
// written from a buffer of the sink's own, or memory that the bytes are
// received into directly.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Where up to `left` more bytes may be put now; empty when the sink is full.
  [[nodiscard]] virtual std::span<char> room(std::uint64_t left) = 0;
  // `size` bytes were put at the front of the last room(); false when they
  // cannot be kept.
  [[nodiscard]] virtual bool took(std::size_t size) = 0;
  // Bytes handed over from elsewhere (the HTTP library's buffer).
  [[nodiscard]] bool put(const char* data, std::size_t size) {
    while (size > 0) {
      const std::span<char> into = room(size);
      if (into.empty()) return false;
      const std::size_t count = std::min(size, into.size());
      std::copy(data, data + count, into.data());
      if (!took(count)) return false;
      data += count;
      size -= count;
    }
    return true;
  }
};

class FileSink final : public BodySink {
 public:
  // `length`: the body's announced size, which bounds the buffer: a small
  // object costs no more than its own size in memory to take in.
  FileSink(const std::filesystem::path& path, std::uint64_t length)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)),
        buffer_bytes_(static_cast<std::size_t>(std::clamp<std::uint64_t>(length, 1, kReceiveBytes))) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  std::span<char> room(std::uint64_t left) override {
    if (buffer_.empty()) buffer_.resize(buffer_bytes_);
    return std::span<char>(buffer_).first(static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size())));
  }
  bool took(std::size_t size) override { return write_all(fd_, buffer_.data(), size); }
  // Closes the file; false when that fails.
  [[nodiscard]] bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
  std::size_t buffer_bytes_;
  std::vector<char> buffer_;
};

class MemorySink final : public BodySink {
 public:
  explicit MemorySink(ObjectBytes& bytes) : bytes_(bytes) {}
  std::span<char> room(std::uint64_t left) override {
    const std::uint64_t free = bytes_.capacity - bytes_.size;
    return {bytes_.data + bytes_.size, static_cast<std::size_t>(std::min(left, free))};
  }
  bool took(std::size_t size) override {
    bytes_.size += size;
    return true;
  }

 private:
  ObjectBytes& bytes_;
};

// Reads exactly `left` more body bytes from the connection's socket straight
// into the sink's room, as much at once as it offers, counting each read
// with `count`. False when the client closes or goes quiet for the server's
// read time-out, the service stops (which shuts the socket) or the sink
// refuses.
template <typename Count>
bool receive_rest(int socket, std::uint64_t left, BodySink& sink, Count&& count) {
  while (left > 0) {
    const std::span<char> into = sink.room(left);
    if (into.empty()) return false;
    // What is already waiting is taken without a poll; only an empty socket
    // waits, for at most the time-out.
    const ssize_t got = ::recv(socket, into.data(), into.size(), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{socket, POLLIN, 0};
      const int ready = ::poll(&p, 1, kReceiveTimeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      continue;
    }
    if (got <= 0) return false;
    count(into.data(), static_cast<std::size_t>(got));
    if (!sink.took(static_cast<std::size_t>(got))) return false;
    left -= static_cast<std::uint64_t>(got);
  }
  return true;
}

// Whether the HTTP library hands the body over as it came, byte for byte:
// only then may the rest of it be read from the socket directly.
bool plain_body(const httplib::Request& request) {
  return !request.has_header("Transfer-Encoding") && !request.has_header("Content-Encoding");
}

// Streams an object's body of `length` bytes into `sink`, logging its first
// bytes and counting all of them in `call`. The HTTP library gives the
// first bytes (what it had buffered with the head); the rest is read from
// the connection's socket in large reads, which is what makes large uploads
// fast. Without the socket the library reads all of it. True when exactly
// `length` bytes arrived and were kept: a body that ends short of its
// announced length (the client cut it off) is never stored.
bool receive_object_body(Call& call, int socket, std::uint64_t length, BodySink& sink) {
  call.body_read = true;
  const auto count = [&call](const char* data, std::size_t size) {
    if (call.body.size() < LoggedRequest::kLoggedBodyLimit) {
      call.body.append(data, std::min(size, LoggedRequest::kLoggedBodyLimit - call.body.size()));
    }
    call.body_size += size;
  };
  const bool direct = socket >= 0 && plain_body(call.request);
  bool handed_over = false;
  bool complete = (*call.reader)([&](const char* data, std::size_t size) {
    count(data, size);
    if (call.body_size > length || !sink.put(data, size)) return false;
    if (direct && call.body_size < length) {
      // The library's buffer is empty now; the rest is still in the socket.
      handed_over = true;
      return false;
    }
    return true;
  });
  if (handed_over) complete = receive_rest(socket, length - call.body_size, sink, count);
  return complete && call.body_size == length;
}

Json storage_json(AccountRecord& account, const SessionRecord& session) {
  const Use use = use_of(account);
  const StorageFigures& f = account.figures;
  bool has_reserve = false;
  for (const DeviceRecord& device : account.devices) {
    if (device.id == session.device_id) has_reserve = device.has_reserve;
  }
  return Json{{"used_bytes", use.regular},
              {"quota_bytes", f.quota_bytes},
              {"always_used_bytes", use.always},
              {"always_limit_bytes", f.always_limit_bytes},
              {"grace_until", f.grace_until},
              {"trash_bytes", use.trash},
              {"trash_days", f.trash_days},
              {"mass_delete_count", f.mass_delete_count},
              {"mass_delete_seconds", f.mass_delete_seconds},
              {"warn_percent", f.warn_percent},
              {"stop_percent", f.stop_percent},
              {"has_reserve", has_reserve}};
}

}  // namespace

Reply LoopbackService::Impl::route_storage(Call& call, std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  SessionRecord* session = nullptr;
  AccountRecord* account = authenticate_locked(call, &session);
  if (account == nullptr) return error_reply(401);

  if (path == "/v1/storage") {
    if (method == "PUT") {
      const auto body = parse_json(call.body);
      if (!body || !body->is_object()) return error_reply(400);
      const auto flag = body->find("has_reserve");
      if (flag == body->end() || !flag->is_boolean()) return error_reply(400);
      // Every sync cycle reports the reserve; most often nothing changes.
      call.changed_nothing = true;
      for (DeviceRecord& device : account->devices) {
        if (device.id != session->device_id || device.has_reserve == flag->get<bool>()) continue;
        device.has_reserve = flag->get<bool>();
        call.changed_nothing = false;
      }
    } else if (method != "GET") {
      return error_reply(405);
    }
    return json_reply(storage_json(*account, *session));
  }

  if (path == "/v1/storage/expired") {
    if (method != "GET") return error_reply(405);
    const std::string cursor = query_value(call.request, "after").value_or("");
    Json page = Json::array();
    for (auto it = account->expired.upper_bound(cursor);
         it != account->expired.end() && page.size() < expired_page_size_; ++it) {
      page.push_back(*it);
    }
    return json_reply(page);
  }

  if (path == "/v1/folder-head") {
    const auto head_json = [&] {
      return Json{{"version", account->head_version},
                  {"object", account->head_object.empty() ? Json(nullptr) : Json(account->head_object)}};
    };
    if (method == "GET") return json_reply(head_json());
    if (method != "PUT") return error_reply(405);

    const auto body = parse_json(call.body);
    if (!body || !body->is_object()) return error_reply(400);
    const auto previous = body->find("previous");
    const auto object = string_member(*body, "object");
    const auto protect = id_list(*body, "protect", true);
    const auto trash = id_list(*body, "trash", true);
    const auto purge = id_list(*body, "purge", true);
    const auto restore = id_list(*body, "restore", false);
    const auto purge_trash = id_list(*body, "purge_trash", false);
    const auto reclassify = body->find("reclassify");
    if (previous == body->end() || !previous->is_number_unsigned() || !object || !is_lower_hex(*object, 32) ||
        !protect || !trash || !purge || !restore || !purge_trash || reclassify == body->end() ||
        !reclassify->is_array()) {
      return error_reply(400);
    }
    // Compare and swap: only a publication made on the current head moves it.
    if (previous->get<std::uint64_t>() != account->head_version) return error_reply(409);

    std::map<std::string, ObjectRecord> next = account->objects;
    const auto stored = [&](const std::string& id) {
      const auto it = next.find(id);
      return it != next.end() && it->second.status == "protected";
    };
    if (!stored(*object)) return error_reply(409);
    bool protects_regular = false;
    for (const std::string& id : *protect) {
      if (!stored(id)) return error_reply(409);
      ObjectRecord& record = next[id];
      if (!record.referenced && record.storage_class == "regular") protects_regular = true;
      record.referenced = true;
    }
    next[*object].referenced = true;
    for (const Json& mark : *reclassify) {
      if (!mark.is_object()) return error_reply(400);
      const auto id = string_member(mark, "id");
      const auto always = mark.find("always");
      if (!id || !is_lower_hex(*id, 32) || always == mark.end() || !always->is_boolean()) return error_reply(400);
      const auto it = next.find(*id);
      if (it == next.end()) continue;
      const bool to_always = always->get<bool>();
      if (!to_always && it->second.storage_class != "regular" && it->second.referenced) protects_regular = true;
      it->second.storage_class = to_always ? "always" : "regular";
    }
    for (const std::string& id : *trash) {
      const auto it = next.find(id);
      if (it != next.end() && it->second.status == "protected") it->second.status = "trashed";
    }
    for (const std::string& id : *restore) {
      const auto it = next.find(id);
      if (it == next.end() || it->second.status != "trashed") continue;
      it->second.status = "protected";
      it->second.referenced = true;
      if (it->second.storage_class == "regular") protects_regular = true;
    }
    std::vector<ObjectRecord> dropped;
    for (const auto* list : {&*purge, &*purge_trash}) {
      for (const std::string& id : *list) {
        const auto it = next.find(id);
        if (it == next.end()) continue;
        if (list == &*purge_trash && it->second.status != "trashed") continue;
        dropped.push_back(it->second);
        next.erase(it);
      }
    }
    if (protects_regular && !any_reserve(*account)) return error_reply(403, "computer_reserve_required");
    const Use next_use = use_of(next);
    if (auto refusal = quota_refusal(account->figures, use_of(*account), next_use)) return *refusal;

    account->objects = std::move(next);
    account->use = next_use;
    for (const ObjectRecord& gone : dropped) remove_object_file(gone);
    account->head_version += 1;
    account->head_object = *object;
    return json_reply(head_json());
  }

  if (path == "/v1/object-reservations") {
    if (method != "POST") return error_reply(405);
    const auto body = parse_json(call.body);
    if (!body || !body->is_object()) return error_reply(400);
    const auto storage_class = string_member(*body, "class");
    const auto parts = body->find("parts");
    if (!storage_class || (*storage_class != "regular" && *storage_class != "always" && *storage_class != "catalog") ||
        parts == body->end() || !parts->is_array() || parts->empty()) {
      return error_reply(400);
    }
    std::vector<std::pair<std::string, std::uint64_t>> wanted;
    std::set<std::string> seen;
    for (const Json& part : *parts) {
      const auto id = string_member(part, "id");
      const auto size = part.is_object() ? part.find("size") : part.end();
      if (!id || !is_lower_hex(*id, 32) || size == part.end() || !size->is_number_unsigned()) {
        return error_reply(400);
      }
      if (!seen.insert(*id).second) return error_reply(400);
      wanted.emplace_back(*id, size->get<std::uint64_t>());
    }
    if (*storage_class == "regular" && !any_reserve(*account)) return error_reply(403, "computer_reserve_required");
    const Use before = use_of(*account);
    Use after = before;
    for (const auto& [id, size] : wanted) {
      const auto it = account->objects.find(id);
      if (it != account->objects.end() && it->second.status != "reserved") continue;
      if (*storage_class == "regular") after.regular += size;
      if (*storage_class == "always") after.always += size;
    }
    if (auto refusal = quota_refusal(account->figures, before, after)) return *refusal;

    Json reply = Json::array();
    for (const auto& [id, size] : wanted) {
      ObjectRecord& record = account->objects[id];
      if (record.status.empty() || record.status == "reserved") {
        record.status = "reserved";
        record.storage_class = *storage_class;
        record.size = size;
      }
      const std::string status = record.status == "trashed" ? "protected" : record.status;
      reply.push_back(Json{{"id", id}, {"status", status}});
    }
    return json_reply(reply);
  }

  return error_reply(404);
}

Reply LoopbackService::Impl::route_objects(Call& call, std::string_view method, std::string_view path) {
  constexpr std::string_view kPrefix = "/v1/objects/";
  constexpr std::string_view kSuffix = "/data";
  if (!path.ends_with(kSuffix) || path.size() != kPrefix.size() + 32 + kSuffix.size()) return error_reply(404);
  const std::string id(path.substr(kPrefix.size(), 32));
  if (!is_lower_hex(id, 32)) return error_reply(404);

  std::unique_lock lock(mu_);
  AccountRecord* account = authenticate_locked(call);
  if (account == nullptr) return error_reply(401);
  const std::string user_id = account->user_id;

  if (method == "GET") {
    const auto it = account->objects.find(id);
    if (it == account->objects.end() || (it->second.status != "protected" && it->second.status != "trashed")) {
      return error_reply(404);
    }
    Reply reply;
    reply.content_type = "application/octet-stream";
    reply.file = it->second.file;
    reply.memory = it->second.memory;
    reply.data_size = it->second.stored_bytes;
    return reply;
  }
  if (method != "PUT") return error_reply(405);

  const auto it = account->objects.find(id);
  if (it == account->objects.end() || it->second.status != "reserved") return error_reply(409);
  if (!call.request.has_header("Content-Length")) return error_reply(411);
  const auto length = decimal_value(call.request.get_header_value("Content-Length"));
  if (!length) return error_reply(400);
  if (check_sealed_size_ && *length != sealed_size(it->second.size)) return error_reply(400, "size_mismatch");
  it->second.status = "uploading";
  const bool in_memory = options_.objects_in_memory;
  const std::filesystem::path part_file =
      in_memory ? std::filesystem::path()
                : object_dir_ / (user_id + "-" + id + ".upload-" + std::to_string(++object_counter_));
  const int socket = find_connection_socket(call.request.local_port, call.request.remote_port);
  if (socket >= 0) upload_sockets_.insert(socket);
  lock.unlock();

  // The body streams into its own file, or into memory; the object is
  // "uploading" meanwhile.
  std::shared_ptr<ObjectBytes> memory;
  bool written = false;
  if (in_memory) {
    memory = object_memory_.take(*length);
    MemorySink sink(*memory);
    written = receive_object_body(call, socket, *length, sink);
  } else {
    FileSink sink(part_file, *length);
    if (sink.is_open()) {
      written = receive_object_body(call, socket, *length, sink);
      written = sink.close() && written;
    } else {
      // The body must still leave the connection; it is refused afterwards.
      (void)(*call.reader)([](const char*, std::size_t) { return true; });
    }
  }
  call.body_failed = !written;
  const auto discard = [&] {
    std::error_code ignored;
    if (!part_file.empty()) std::filesystem::remove(part_file, ignored);
  };

  lock.lock();
  if (socket >= 0) upload_sockets_.erase(socket);
  account = account_locked(user_id);
  const auto after = account == nullptr ? decltype(it){} : account->objects.find(id);
  if (account == nullptr || after == account->objects.end() || after->second.status != "uploading") {
    discard();
    return error_reply(409);
  }
  if (!written) {
    // A broken upload leaves the part reserved, to be sent again.
    after->second.status = "reserved";
    discard();
    return error_reply(400);
  }
  if (in_memory) {
    after->second.memory = std::move(memory);
    after->second.file.clear();
  } else {
    const std::filesystem::path final_file = object_dir_ / (user_id + "-" + id);
    std::error_code rename_error;
    std::filesystem::rename(part_file, final_file, rename_error);
    if (rename_error) {
      after->second.status = "reserved";
      return error_reply(500);
    }
    after->second.file = final_file;
    after->second.memory.reset();
  }
  after->second.status = "protected";
  after->second.stored_bytes = *length;
  return json_reply(Json{{"id", id}, {"status", "protected"}});
}

}  // namespace sc::testing
