// The transport of the test service: the HTTP server, the request log, fault
// injection and the replies that the service writes byte by byte itself (cut,
// stalled, chunked, without or with a wrong Content-Length, or dropped).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "testing/loopback_service_impl.h"

namespace sc::testing {
namespace {

constexpr std::size_t kJsonBodyLimit = 32u << 20;  // request bodies of JSON routes
constexpr std::size_t kCopyChunk = 64 * 1024;
// Requests served on one kept-alive connection before the service closes it.
constexpr std::size_t kKeepAliveRequests = 100'000;

// Object data replies are sent in slices of up to this size.
constexpr std::size_t kObjectReplyChunk = 1 << 20;

// A stored object's file, read with positioned reads into one buffer that
// lives as long as the reply.
class ObjectFile {
 public:
  explicit ObjectFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ObjectFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ObjectFile(const ObjectFile&) = delete;
  ObjectFile& operator=(const ObjectFile&) = delete;

  // Up to `size` bytes at `offset`; empty at the end or when reading fails.
  std::string_view read_at(std::uint64_t offset, std::size_t size) {
    if (fd_ < 0) return {};
    if (buffer_.size() < size) buffer_.resize(size);
    for (;;) {
      const ssize_t got = ::pread(fd_, buffer_.data(), size, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return {};
      return {buffer_.data(), static_cast<std::size_t>(got)};
    }
  }

 private:
  int fd_;
  std::vector<char> buffer_;
};

bool is_pseudo_header(const std::string& name) {
  // The HTTP library records the connection's addresses as headers of its own.
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

bool fault_matches(const Fault& fault, std::string_view method, std::string_view path) {
  if (!fault.method.empty() && fault.method != method) return false;
  if (fault.path.empty()) return true;
  if (fault.path_is_prefix) return path.substr(0, fault.path.size()) == fault.path;
  return path == fault.path;
}

bool request_carries_body(const httplib::Request& request) {
  if (request.has_header("Transfer-Encoding")) return true;
  if (!request.has_header("Content-Length")) return false;
  return request.get_header_value("Content-Length") != "0";
}

bool same_header_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Closes the connection without a reply; the HTTP library's own reply then
// finds the socket shut.
void drop_connection(const httplib::Request& request, httplib::Response& response) {
  const int fd = find_connection_socket(request.local_port, request.remote_port);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  response.status = 500;
}

bool is_object_data(std::string_view path) {
  return path.starts_with("/v1/objects/") && path.ends_with("/data");
}

std::string reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

namespace {

// Whether `fd` is the connection between the two ports on 127.0.0.1.
bool is_connection_socket(int fd, int local_port, int remote_port) {
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t local_size = sizeof(local);
  socklen_t peer_size = sizeof(peer);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) return false;
  if (local.sin_family != AF_INET || ntohs(local.sin_port) != local_port) return false;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) return false;
  return ntohs(peer.sin_port) == remote_port;
}

}  // namespace

// The connection's socket, found by its two ports on 127.0.0.1: the HTTP
// library does not hand its socket to handlers.
int find_connection_socket(int local_port, int remote_port) {
  // A worker thread serves one connection for all of its kept-alive
  // requests: the socket it found last is looked at first, and still checked.
  thread_local int last_found = -1;
  if (last_found >= 0 && is_connection_socket(last_found, local_port, remote_port)) return last_found;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    if (!is_connection_socket(static_cast<int>(fd), local_port, remote_port)) continue;
    found = static_cast<int>(fd);
    break;
  }
  closedir(dir);
  if (found >= 0) last_found = found;
  return found;
}

namespace {

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads what the client still sends until it closes, a quiet second passes or
// the service stops, so that closing our side does not turn into a reset that
// eats the reply.
void drain(LoopbackService::Impl& service, int fd) {
  char buffer[16 * 1024];
  for (int rounds = 0; rounds < 20 && !service.is_stopping(); ++rounds) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 50);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got <= 0) return;
    rounds = 0;
  }
}

}  // namespace

bool Call::read_body(std::size_t limit) {
  if (body_read) return !body_failed;
  body_read = true;
  // Without Content-Length or Transfer-Encoding a request has no body.
  if (reader == nullptr || !request_carries_body(request)) return true;
  bool over = false;
  const bool ok = (*reader)([&](const char* data, std::size_t size) {
    body_size += size;
    if (body.size() + size > limit) {
      over = true;
      return false;
    }
    body.append(data, size);
    return true;
  });
  body_failed = !ok || over;
  return !body_failed;
}

bool LoopbackService::Impl::is_stopping() {
  std::lock_guard lock(stop_mu_);
  return stopping_;
}

bool LoopbackService::Impl::wait_unless_stopping(std::chrono::milliseconds duration) {
  std::unique_lock lock(stop_mu_);
  return !stop_cv_.wait_for(lock, duration, [this] { return stopping_; });
}

namespace {

struct RawWriter {
  LoopbackService::Impl& service;
  int fd;
  const Fault& fault;
  std::uint64_t sent_body = 0;
  bool broken = false;
  bool stalled = false;

  // Pauses once, when exactly stall_at_body_byte body bytes are out (0: before the first).
  void stall_if_due() {
    if (stalled || !fault.stall_at_body_byte || sent_body != *fault.stall_at_body_byte) return;
    stalled = true;
    if (fault.stall.count() > 0) service.wait_unless_stopping(fault.stall);
  }

  // Sends body bytes while honouring the cut and the stall; false once cut or broken.
  bool body(std::string_view data, bool chunk_framing) {
    while (!data.empty() && !broken) {
      stall_if_due();
      std::uint64_t allowed = data.size();
      if (fault.cut_body_at) {
        if (sent_body >= *fault.cut_body_at) return false;
        allowed = std::min<std::uint64_t>(allowed, *fault.cut_body_at - sent_body);
      }
      if (fault.body_piece && *fault.body_piece > 0) allowed = std::min<std::uint64_t>(allowed, *fault.body_piece);
      if (fault.stall_at_body_byte && sent_body < *fault.stall_at_body_byte) {
        allowed = std::min<std::uint64_t>(allowed, *fault.stall_at_body_byte - sent_body);
      }
      const std::string_view slice = data.substr(0, static_cast<std::size_t>(allowed));
      if (chunk_framing) {
        char size_line[32];
        std::snprintf(size_line, sizeof(size_line), "%zx\r\n", slice.size());
        broken = !send_all(fd, size_line) || !send_all(fd, slice) || !send_all(fd, "\r\n");
      } else {
        broken = !send_all(fd, slice);
      }
      sent_body += slice.size();
      data.remove_prefix(slice.size());
    }
    return !broken;
  }
};

void write_raw_reply(LoopbackService::Impl& service, int fd, const Reply& reply, const Fault& fault,
                     const std::vector<std::pair<std::string, std::string>>& extra_headers,
                     std::uint64_t body_size) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
  if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
  if (fault.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (fault.content_length) {
    head += "Content-Length: " + *fault.content_length + "\r\n";
  } else if (!fault.omit_content_length) {
    head += "Content-Length: " + std::to_string(body_size) + "\r\n";
  }
  for (const auto& [name, value] : extra_headers) head += name + ": " + value + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (!send_all(fd, head)) return;

  RawWriter writer{service, fd, fault};
  bool whole = true;
  if (reply.memory) {
    whole = writer.body(reply.memory->view().substr(0, static_cast<std::size_t>(reply.data_size)), fault.chunked);
  } else if (!reply.file.empty()) {
    std::ifstream in(reply.file, std::ios::binary);
    std::vector<char> buffer(kCopyChunk);
    std::uint64_t left = reply.data_size;
    while (whole && left > 0 && in) {
      in.read(buffer.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, buffer.size())));
      const auto got = static_cast<std::size_t>(in.gcount());
      if (got == 0) break;
      left -= got;
      whole = writer.body({buffer.data(), got}, fault.chunked);
    }
  }
  if (whole && !reply.body.empty()) whole = writer.body(reply.body, fault.chunked);
  if (whole && !fault.append_to_body.empty()) whole = writer.body(fault.append_to_body, fault.chunked);
  if (whole) writer.stall_if_due();  // a stall placed at the very end of the body
  if (whole && fault.chunked && !writer.broken) send_all(fd, "0\r\n\r\n");
}

}  // namespace

void LoopbackService::Impl::handle(const httplib::Request& request, httplib::Response& response,
                                   const httplib::ContentReader* reader) {
  Call call{request, reader};
  const std::string authorization = request.get_header_value("Authorization");
  if (authorization.starts_with("Bearer ")) call.token = authorization.substr(7);

  LoggedRequest entry;
  entry.method = request.method;
  entry.target = request.target;
  entry.path = request.path;
  for (const auto& [name, value] : request.headers) {
    if (!is_pseudo_header(name)) entry.headers.emplace_back(name, value);
  }

  std::optional<Fault> fault;
  {
    std::lock_guard lock(mu_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (!fault_matches(*it, request.method, request.path)) continue;
      fault = *it;
      if (it->times > 0 && --it->times == 0) faults_.erase(it);
      break;
    }
  }

  // A JSON route's body is read at once, so that the log holds it even while a
  // fault delays the answer; object data is read by its route.
  const bool body_complete = is_object_data(request.path) || call.read_body(kJsonBodyLimit);

  // The request is logged when it arrives and its status filled in when answered.
  std::uint64_t log_id = 0;
  const auto copy_body = [&](LoggedRequest& logged) {
    logged.body = call.body.substr(0, std::min(call.body.size(), LoggedRequest::kLoggedBodyLimit));
    logged.body_size = call.body_size;
  };
  {
    copy_body(entry);
    std::lock_guard lock(mu_);
    log_id = ++log_sequence_;
    log_.push_back(entry);
    log_ids_.push_back(log_id);
    log_cv_.notify_all();
  }
  const auto log_request = [&](int status) {
    std::lock_guard lock(mu_);
    for (std::size_t i = log_ids_.size(); i-- > 0;) {
      if (log_ids_[i] != log_id) continue;
      copy_body(log_[i]);
      log_[i].status = status;
      break;
    }
  };

  if (fault && fault->delay.count() > 0) wait_unless_stopping(fault->delay);
  if (fault && fault->gate) {
    while (!fault->gate->wait_open_for(std::chrono::milliseconds(50)) && !is_stopping()) {
    }
  }

  if (fault && fault->drop_connection) {
    log_request(0);
    drop_connection(request, response);
    return;
  }

  Reply reply;
  if (fault && fault->status != 0) {
    reply.status = fault->status;
    reply.body = fault->body;
  } else if (!body_complete) {
    reply = error_reply(413);
  } else {
    reply = route(call);
    if (request.method != "GET" && request.method != "HEAD" && !call.changed_nothing) {
      std::lock_guard lock(mu_);
      ++lasting_changes_;
    }
  }
  if (fault && fault->replace_body) {
    reply.file.clear();
    reply.memory.reset();
    reply.data_size = 0;
    reply.body = *fault->replace_body;
  }
  // A Content-Type among the extra headers replaces the route's, rather than
  // being sent twice.
  std::vector<std::pair<std::string, std::string>> extra_headers;
  if (fault) {
    for (const auto& [name, value] : fault->extra_headers) {
      if (same_header_name(name, "Content-Type")) {
        reply.content_type = value;
      } else {
        extra_headers.emplace_back(name, value);
      }
    }
  }

  const std::uint64_t body_size =
      (reply.has_data() ? reply.data_size : 0) + reply.body.size() + (fault ? fault->append_to_body.size() : 0);
  const bool raw = (fault && (fault->drop_after_request || fault->content_length || fault->omit_content_length ||
                              fault->chunked || fault->cut_body_at || fault->body_piece || fault->stall_at_body_byte)) ||
                   (request_carries_body(request) && !call.body_read);

  if (fault && fault->drop_after_request) {
    log_request(0);
    drop_connection(request, response);
    return;
  }
  log_request(reply.status);

  if (raw) {
    const Fault plain;
    const int fd = find_connection_socket(request.local_port, request.remote_port);
    if (fd >= 0) {
      write_raw_reply(*this, fd, reply, fault ? *fault : plain, extra_headers, body_size);
      ::shutdown(fd, SHUT_WR);
      drain(*this, fd);
      ::shutdown(fd, SHUT_RD);
    }
    response.status = 500;
    return;
  }

  response.status = reply.status;
  for (const auto& [name, value] : extra_headers) response.set_header(name, value);
  if (reply.has_data()) {
    std::string tail = fault ? fault->append_to_body : std::string();
    const std::uint64_t data_size = reply.data_size;
    // The object's bytes in slices, then the tail a fault adds.
    const auto send_tail = [tail, data_size](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
      const std::size_t at = offset - static_cast<std::size_t>(data_size);
      const std::size_t count = std::min(length, tail.size() - at);
      return sink.write(tail.data() + at, count);
    };
    if (reply.memory) {
      // Sent from memory as it is, without a copy of its own.
      response.set_content_provider(
          static_cast<std::size_t>(body_size), reply.content_type,
          [memory = reply.memory, data_size, send_tail](std::size_t offset, std::size_t length,
                                                         httplib::DataSink& sink) {
            if (offset >= data_size) return send_tail(offset, length, sink);
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>({length, kObjectReplyChunk, data_size - offset}));
            return sink.write(memory->data + offset, want);
          });
      return;
    }
    auto in = std::make_shared<ObjectFile>(reply.file);
    response.set_content_provider(
        static_cast<std::size_t>(body_size), reply.content_type,
        [in, data_size, send_tail](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (offset >= data_size) return send_tail(offset, length, sink);
          const std::size_t want = static_cast<std::size_t>(
              std::min<std::uint64_t>({length, kObjectReplyChunk, data_size - offset}));
          const auto got = in->read_at(offset, want);
          if (got.empty()) return false;
          return sink.write(got.data(), got.size());
        });
    return;
  }
  std::string body = reply.body;
  if (fault) body += fault->append_to_body;
  response.set_content(body, reply.content_type);
}

bool LoopbackService::Impl::start() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = false;
  }
  server_ = std::make_unique<httplib::Server>();
  const std::size_t threads = std::max<std::size_t>(options_.worker_threads, 2);
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server_->set_keep_alive_timeout(5);
  // A client keeps its connection for as many requests as it makes, as a
  // real server lets it; a new connection every few requests cost more than
  // the requests themselves.
  server_->set_keep_alive_max_count(kKeepAliveRequests);
  server_->set_read_timeout(60);
  server_->set_write_timeout(60);
  server_->set_tcp_nodelay(true);
  server_->set_payload_max_length(std::numeric_limits<std::size_t>::max());
  const auto plain = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response, nullptr);
  };
  const auto with_body = [this](const httplib::Request& request, httplib::Response& response,
                                const httplib::ContentReader& reader) { handle(request, response, &reader); };
  server_->Get(".*", plain);
  server_->Delete(".*", plain);
  server_->Post(".*", with_body);
  server_->Put(".*", with_body);

  // SO_REUSEADDR alone: a port whose last connections still wait out their
  // close can be taken again at once, but never one that another listener
  // holds (the library's default, SO_REUSEPORT, would let two services share
  // a kept port and split its requests between them).
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) {
    port_ = 0;
    server_.reset();
    return false;
  }
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 2000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return server_->is_running();
}

void LoopbackService::Impl::stop() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  {
    // Uploads wait for their client's bytes; end them so the workers can be joined.
    std::lock_guard lock(mu_);
    for (const int fd : upload_sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  if (server_) server_->stop();
  if (listener_.joinable()) listener_.join();
  server_.reset();
}

}  // namespace sc::testing
