#pragma once
// For the test service's own tests: a plain HTTP client (the HTTP library's,
// never the project's service client) and a raw exchange that returns the
// reply bytes exactly as the service wrote them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "testing/loopback_service.h"

namespace sc::testing {

struct TestReply {
  int status = 0;  // 0: no reply
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class TestClient {
 public:
  // The service may be started later; each request opens its own connection.
  explicit TestClient(const LoopbackService& service) : service_(service) {}

  TestReply send(const std::string& method, const std::string& path, const std::string& token = {},
                 const std::optional<std::string>& body = std::nullopt,
                 const std::string& content_type = "application/json") {
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    const std::string text = body.value_or("");
    httplib::Client client(service_.base_url());
    client.set_read_timeout(10, 0);
    const auto reply = [&]() -> httplib::Result {
      if (method == "GET") return client.Get(path, headers);
      if (method == "DELETE") return client.Delete(path, headers);
      if (method == "POST") return client.Post(path, headers, text, content_type);
      return client.Put(path, headers, text, content_type);
    }();
    if (!reply) return {};
    return {reply->status, reply->body};
  }

  TestReply send_json(const std::string& method, const std::string& path, const std::string& token,
                      const nlohmann::json& body) {
    return send(method, path, token, body.dump());
  }

 private:
  const LoopbackService& service_;
};

// A connection that sends what it is told and closes when it is destroyed:
// for requests that stop half-way.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) close();
  }
  ~RawConnection() { close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(const std::string& bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Sends nothing more but keeps reading (a half-close): the service meets
  // the end of the request where the bytes sent so far end.
  void finish_sending() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }

  // What arrives within `wait_ms`, stopping early once `until` was seen or the
  // service closed; a negative wait reads until the close.
  std::string receive(int wait_ms, const std::string& until = {}) {
    std::string got;
    char buffer[16 * 1024];
    while (fd_ >= 0 && (until.empty() || got.find(until) == std::string::npos)) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, wait_ms < 0 ? 10'000 : wait_ms) <= 0) break;
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
};

// Sends `request` as it is on a new connection and reads until the service closes it.
inline std::string raw_exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    char buffer[16 * 1024];
    for (;;) {
      const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return reply;
}

// A GET request text that closes the connection after the reply.
inline std::string raw_get(const std::string& path, const std::string& token = {}) {
  std::string text = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!token.empty()) text += "Authorization: Bearer " + token + "\r\n";
  return text + "\r\n";
}

}  // namespace sc::testing
