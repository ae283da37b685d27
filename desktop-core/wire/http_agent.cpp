#include "desktop-core/wire/http_agent.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace sc {
namespace {

// libcurl's least upload buffer.
constexpr std::uint64_t kLeastUploadBuffer = 16 * 1024;
// libcurl's own default receive buffer.
constexpr std::uint64_t kLeastReceiveBuffer = 16 * 1024;

// libcurl's global state is set up once, before the first handle exists.
bool global_curl_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Follows one exchange through libcurl's callbacks.
struct ExchangeState {
  ReplyHandler* handler = nullptr;
  ExchangeOutcome outcome;
  // Headers of the reply block being read (interim 1xx blocks are dropped).
  int block_status = 0;
  std::optional<std::string> content_length;
  bool content_length_repeated = false;
  // Request body from a file or a source.
  int body_fd = -1;
  BodySource* body_source = nullptr;
};

// The status of a status line "HTTP/1.1 200 OK", or 0 when it is not one.
int status_of_line(std::string_view line) {
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/") return 0;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || space + 4 > line.size()) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    const char c = line[i];
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  if (space + 4 < line.size() && line[space + 4] != ' ' && line[space + 4] != '\r') return 0;
  return status;
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<ExchangeState*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  // Trailers of a chunked body come through here too; the head is done.
  if (state.outcome.head_received) return length;
  if (const int status = status_of_line(line); status != 0) {
    state.block_status = status;
    if (status >= 200) {
      state.outcome.status_received = true;
      state.outcome.status = status;
    }
    state.content_length.reset();
    state.content_length_repeated = false;
    return length;
  }
  if (trim_blanks(line).empty()) {
    // The end of a header block; interim replies are followed by another one.
    if (state.block_status == 0 || state.block_status < 200) return length;
    state.outcome.head_received = true;
    state.outcome.status = state.block_status;
    std::optional<std::string_view> content_length;
    if (state.content_length) content_length = *state.content_length;
    if (!state.handler->on_head(state.block_status, content_length, state.content_length_repeated)) {
      state.outcome.stopped_by_handler = true;
      return 0;
    }
    return length;
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && equals_ignoring_case(line.substr(0, colon), "content-length")) {
    if (state.content_length) state.content_length_repeated = true;
    state.content_length = std::string(trim_blanks(line.substr(colon + 1)));
  }
  return length;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<ExchangeState*>(user);
  const std::size_t length = size * count;
  if (!state.outcome.head_received) return 0;
  if (length == 0) return 0;
  const ByteView chunk(reinterpret_cast<const std::uint8_t*>(data), length);
  if (!state.handler->on_body(chunk)) {
    state.outcome.stopped_by_handler = true;
    return 0;
  }
  return length;
}

std::size_t on_body_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<ExchangeState*>(user);
  const std::size_t capacity = size * count;
  if (state.body_source != nullptr) {
    const auto got =
        state.body_source->read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer), capacity));
    if (got && *got <= capacity) return *got;
    state.outcome.body_read_failed = true;
    return CURL_READFUNC_ABORT;
  }
  for (;;) {
    const ssize_t got = ::read(state.body_fd, buffer, capacity);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    state.outcome.body_read_failed = true;
    return CURL_READFUNC_ABORT;
  }
}

}  // namespace

struct HttpAgent::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

HttpAgent::HttpAgent(std::unique_ptr<Handle> handle, AgentTimeouts timeouts, std::string scheme,
                     std::optional<std::string> pinned_root_pem, AgentBuffers buffers)
    : handle_(std::move(handle)),
      timeouts_(timeouts),
      buffers_(buffers),
      scheme_(std::move(scheme)),
      pinned_root_pem_(std::move(pinned_root_pem)) {}

HttpAgent::HttpAgent(HttpAgent&&) noexcept = default;
HttpAgent& HttpAgent::operator=(HttpAgent&&) noexcept = default;
HttpAgent::~HttpAgent() = default;

Result<HttpAgent> HttpAgent::create(const AgentTimeouts& timeouts, std::string_view scheme,
                                    std::optional<std::string> pinned_root_pem, AgentBuffers buffers) {
  if (!global_curl_ready()) return std::unexpected(ErrorCode::Io);
  auto handle = std::make_unique<Handle>();
  handle->curl = curl_easy_init();
  if (handle->curl == nullptr) return std::unexpected(ErrorCode::Io);
  return HttpAgent(std::move(handle), timeouts, std::string(scheme), std::move(pinned_root_pem), buffers);
}

ExchangeOutcome HttpAgent::exchange(std::string_view method, const std::string& url,
                                    const curl_slist* headers, const RequestBody& body,
                                    ReplyHandler& handler) {
  ExchangeState state;
  state.handler = &handler;
  state.body_fd = body.fd;
  if (body.kind == RequestBody::Kind::Source) state.body_source = body.source;
  CURL* curl = handle_->curl;
  // Reset drops the previous request's settings but keeps open connections.
  curl_easy_reset(curl);

  bool ok = true;
  auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, scheme_.c_str()));
  set(curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count())));
  set(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L));
  set(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts_.idle.count())));
  set(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts_.whole.count())));
  // libcurl allocates its buffers for each request and frees them after it.
  // A body from a file is sent through a buffer no larger than the body, and
  // the reply to it (an acknowledgement) needs no large receive buffer; a
  // reply whose most bytes the handler knows is read through a buffer no
  // larger than that. For a small object, a 1 MiB allocation (mapped and
  // unmapped again, with every thread's address space told) costs more
  // than the exchange.
  const bool uploads_file = body.kind == RequestBody::Kind::File || body.kind == RequestBody::Kind::Source;
  if (buffers_.receive != 0 && !uploads_file) {
    const std::optional<std::uint64_t> most = handler.most_body_bytes();
    const std::uint64_t receive =
        most ? std::clamp<std::uint64_t>(*most, kLeastReceiveBuffer, buffers_.receive) : buffers_.receive;
    set(curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(receive)));
  }
  if (buffers_.upload != 0) {
    const std::uint64_t upload_buffer =
        uploads_file ? std::clamp<std::uint64_t>(body.length, kLeastUploadBuffer, buffers_.upload) : buffers_.upload;
    set(curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(upload_buffer)));
  }
  // No compression is asked for, so the body arrives exactly as announced.
  set(curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, static_cast<char*>(nullptr)));
  if (pinned_root_pem_) {
    curl_blob blob{};
    blob.data = pinned_root_pem_->data();
    blob.len = pinned_root_pem_->size();
    blob.flags = CURL_BLOB_NOCOPY;
    set(curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<char*>(nullptr)));
    set(curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr)));
    set(curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob));
  }
  set(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers));
  set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header_line));
  set(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state));
  set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body_bytes));
  set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state));

  const bool sends_body = method == "POST" || method == "PUT";
  switch (body.kind) {
    case RequestBody::Kind::File:
    case RequestBody::Kind::Source:
      set(curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L));
      set(curl_easy_setopt(curl, CURLOPT_READFUNCTION, &on_body_read));
      set(curl_easy_setopt(curl, CURLOPT_READDATA, &state));
      set(curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.length)));
      break;
    case RequestBody::Kind::Memory:
    case RequestBody::Kind::None:
      if (sends_body) {
        // POSTFIELDS keeps a pointer to the caller's bytes: no copy to wipe.
        set(curl_easy_setopt(curl, CURLOPT_POST, 1L));
        set(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.memory.size())));
        set(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.memory.data() != nullptr ? body.memory.data() : ""));
      }
      break;
  }
  if (method != "GET" && method != "POST") {
    const std::string custom(method);
    set(curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, custom.c_str()));
  }
  if (!ok) return state.outcome;

  const CURLcode result = curl_easy_perform(curl);
  state.outcome.completed = result == CURLE_OK && state.outcome.head_received;
  state.outcome.malformed_head = state.outcome.status_received && !state.outcome.head_received &&
                                 (result == CURLE_WEIRD_SERVER_REPLY || result == CURLE_FILESIZE_EXCEEDED);
  // Nothing of this request's settings may point at freed memory later.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
  return state.outcome;
}

}  // namespace sc
