#pragma once
// One HTTP agent: a libcurl easy handle with fixed settings, used by one
// thread, blocking. It keeps connections open for reuse between requests.
//
// Every exchange is HTTP/1.1, follows no redirect, verifies the peer's
// certificate and host name, sets no User-Agent and asks for no compression;
// the caller's header list carries everything else (and the empty lines
// that keep libcurl from adding "Accept", "Expect" or a form content type).
// A reply is handed to a ReplyHandler: first its status and
// "Content-Length" once every header of the final reply has arrived, then the
// body chunk by chunk; either call can stop the transfer.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error_code.h"

struct curl_slist;

namespace sc {

struct AgentTimeouts {
  // Establishing the connection (TCP and TLS).
  std::chrono::milliseconds connect{5000};
  // No byte moving in either direction for this long ends the transfer.
  std::chrono::seconds idle{25};
  // The whole request, reply included; zero means no limit.
  std::chrono::milliseconds whole{0};
};

// libcurl's buffer sizes for one agent; 0 keeps libcurl's default. Larger
// buffers move object data in fewer, larger reads and writes.
struct AgentBuffers {
  // The most of a reply read from the connection at once (at most 10 MiB).
  std::size_t receive = 0;
  // The most of a request body read from its file and sent at once (at most
  // 2 MiB).
  std::size_t upload = 0;
};

class ReplyHandler {
 public:
  virtual ~ReplyHandler() = default;
  // Every header of the final reply has arrived. `content_length` is the
  // header's value with the surrounding blanks removed, or absent when the
  // reply has none; a reply with two such headers gives `content_length_repeated`.
  // False stops the transfer.
  [[nodiscard]] virtual bool on_head(int status, std::optional<std::string_view> content_length,
                                     bool content_length_repeated) = 0;
  // A chunk of the reply's body. False stops the transfer.
  [[nodiscard]] virtual bool on_body(ByteView chunk) = 0;
  // The most body bytes the handler takes, when it knows: the agent then
  // reads the reply through a buffer no larger than that.
  [[nodiscard]] virtual std::optional<std::uint64_t> most_body_bytes() const { return std::nullopt; }
};

// A request body that is still being made while it is sent: read front to
// back from the agent's thread, `length` bytes in all (RequestBody::length).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Fills the front of `out` with the next bytes of the body and gives how
  // many, waiting for them if need be; 0 only once every byte was given.
  // nullopt cuts the request off: the agent closes the connection with the
  // body incomplete, so the server never receives the length it was told.
  [[nodiscard]] virtual std::optional<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// What a request body is made of.
struct RequestBody {
  enum class Kind : std::uint8_t { None, Memory, File, Source };
  Kind kind = Kind::None;
  // Kind::Memory: the bytes, sent as they are, never copied by the agent.
  std::string_view memory;
  // Kind::File: read from the descriptor's current position, `length` bytes.
  int fd = -1;
  // Kind::Source: read from the source, `length` bytes.
  BodySource* source = nullptr;
  std::uint64_t length = 0;
};

struct ExchangeOutcome {
  // The status line of the final reply (not 1xx) arrived; `status` is its code.
  bool status_received = false;
  int status = 0;
  // Every header of the final reply arrived too.
  bool head_received = false;
  // The reply's head broke a rule of the protocol (such as a malformed
  // "Content-Length"), so the HTTP library refused it after its status line.
  bool malformed_head = false;
  // The reply was read to its end without any failure.
  bool completed = false;
  // A ReplyHandler call answered false.
  bool stopped_by_handler = false;
  // Reading the request body failed: its file could not be read, or its
  // source cut the request off.
  bool body_read_failed = false;
};

class HttpAgent {
 public:
  // `pinned_root_pem` set: trust that one certificate instead of the
  // system's roots. `scheme` is "http" or "https", the only one allowed.
  [[nodiscard]] static Result<HttpAgent> create(const AgentTimeouts& timeouts, std::string_view scheme,
                                                std::optional<std::string> pinned_root_pem,
                                                AgentBuffers buffers = {});

  HttpAgent(HttpAgent&&) noexcept;
  HttpAgent& operator=(HttpAgent&&) noexcept;
  ~HttpAgent();

  // One request with the given method ("GET", "POST", "PUT", "DELETE"), a
  // full URL, extra header lines ("Name: value") and a body. A bodiless
  // POST or PUT is sent with "Content-Length: 0".
  [[nodiscard]] ExchangeOutcome exchange(std::string_view method, const std::string& url,
                                         const curl_slist* headers, const RequestBody& body,
                                         ReplyHandler& handler);

  const AgentTimeouts& timeouts() const { return timeouts_; }

 private:
  struct Handle;
  HttpAgent(std::unique_ptr<Handle> handle, AgentTimeouts timeouts, std::string scheme,
            std::optional<std::string> pinned_root_pem, AgentBuffers buffers);
  std::unique_ptr<Handle> handle_;
  AgentTimeouts timeouts_;
  AgentBuffers buffers_;
  std::string scheme_;
  std::optional<std::string> pinned_root_pem_;
};

}  // namespace sc
