/*
 * Moves object bytes to and from the service through the data agent. The upload overloads differ
 * only in the RequestBody they fill; send_object_body then sends it and checks the
 * acknowledgement. A download goes through DownloadHandler, which passes chunks to the caller's
 * writer and records in flags why it stopped. get_object_data reads those flags after the transfer
 * and turns them into one error, so the order of its checks decides what the caller sees.
 */
#include "desktop-core/wire/object_data.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/hex.h"
#include "core/json.h"
#include "desktop-core/wire/api_request.h"

namespace sc {
namespace {

// Closes a handed-over descriptor on every road.
class ClosingFd {
 public:
  explicit ClosingFd(int fd) : fd_(fd) {}
  ~ClosingFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor number twice, and the second close could hit a file
  // opened in between.
  ClosingFd(const ClosingFd&) = delete;
  ClosingFd& operator=(const ClosingFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// An unsigned 64-bit decimal: digits with one optional leading '+', no
// spaces, no overflow.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // A lone "+" ends here as well, since nothing is left after the sign.
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. With n at
    // 1844674407370955161, a next digit 5 gives exactly UINT64_MAX and passes, while 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Streams a 200 reply into the caller's writer within the announced length;
// decodes a refused reply's body for the mapping as it arrives.
class DownloadHandler final : public ReplyHandler {
 public:
  DownloadHandler(ObjectWriter& writer, std::uint64_t maximum) : writer_(writer), maximum_(maximum) {}

  bool on_head(int status, std::optional<std::string_view> content_length, bool repeated) override {
    status_ = status;
    if (status >= 400) {
      error_body_.emplace(kErrorBodyLimit, /*wipe=*/true);
      return true;
    }
    // Other codes below 400, such as 204 or 302, stop the transfer without setting a flag, and the
    // writer is never begun.
    if (status != 200) return false;
    // Two length headers are refused even when they agree. The check runs before begin(), so a
    // refused length leaves the writer untouched.
    const auto length = content_length && !repeated ? parse_length(*content_length) : std::nullopt;
    if (!length || *length > maximum_) {
      refused_length_ = true;
      return false;
    }
    length_ = *length;
    if (!writer_.begin(length_)) {
      writer_failed_ = true;
      return false;
    }
    return true;
  }

  std::optional<std::uint64_t> most_body_bytes() const override { return maximum_; }

  bool on_body(ByteView chunk) override {
    if (status_ != 200) return error_body_ && error_body_->feed(chunk);
    // copied_ never exceeds length_, so the subtraction cannot wrap. With 10 bytes announced and 8
    // copied, a chunk of 3 is refused whole rather than cut to 2.
    if (chunk.size() > length_ - copied_) {
      too_long_ = true;
      return false;
    }
    if (!writer_.write(chunk)) {
      writer_failed_ = true;
      return false;
    }
    copied_ += chunk.size();
    return true;
  }

  // The refused reply's error code, if its body carried one.
  std::optional<std::string> error_code() {
    if (!error_body_) return std::nullopt;
    return server_error_code(error_body_->finish());
  }
  bool refused_length() const { return refused_length_; }
  // The equality also catches a reply that ends early; an announced length of 0 passes with no
  // write at all.
  bool copied_exactly() const { return !too_long_ && !writer_failed_ && copied_ == length_; }
  bool writer_failed() const { return writer_failed_; }

 private:
  ObjectWriter& writer_;
  std::uint64_t maximum_;
  int status_ = 0;
  std::uint64_t length_ = 0;
  std::uint64_t copied_ = 0;
  std::optional<JsonBodyReader> error_body_;
  bool refused_length_ = false;
  bool too_long_ = false;
  bool writer_failed_ = false;
};

}  // namespace

// write() may take only part of the bytes, so the loop goes on from where it stopped. An
// interrupted call is retried, while a result of 0 counts as failure so that the loop cannot spin
// without progress.
bool FileDescriptorWriter::write(ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

Result<std::string> object_data_path(std::string_view id) {
  if (!parse_hex_id(id)) return std::unexpected(ErrorCode::Trust);
  std::string path = "/v1/objects/";
  path.append(id).append("/data");
  return path;
}

namespace {

// Sends `body` as the object's data; the acknowledgement must name exactly
// this id as "protected".
Status send_object_body(ApiClient& client, std::string_view token, std::string_view id, const RequestBody& body) {
  auto path = object_data_path(id);
  if (!path) return std::unexpected(path.error());
  auto request = api_request(client, Agent::Data, "PUT", *path, token);
  if (!request) return std::unexpected(request.error());

  // The acknowledgement is decoded as it arrives.
  JsonReplyReader reader(kUploadAckLimit, /*wipe_success=*/false);
  ExchangeOutcome outcome;
  const Status mapped = send_and_map(*request, body, "application/octet-stream", reader, &outcome);
  // Looked at before the mapped status, since a body that could not be read also breaks the
  // exchange and would otherwise be reported as whatever that maps to.
  if (outcome.body_read_failed) return std::unexpected(ErrorCode::Io);
  if (!mapped) return mapped;
  // An unfinished reply is let through only if the reader itself cut it; the document must still
  // decode below.
  if (!outcome.completed && !reader.cut()) return std::unexpected(ErrorCode::Trust);

  auto document = reader.finish_success();
  if (!document || !document->root().is_object()) return std::unexpected(ErrorCode::Trust);
  const json::Value* ack_id = document->root().find("id");
  const json::Value* status = document->root().find("status");
  if (ack_id == nullptr || !ack_id->is_string() || ack_id->string_value() != id) {
    return std::unexpected(ErrorCode::Trust);
  }
  if (status == nullptr || !status->is_string() || status->string_value() != "protected") {
    return std::unexpected(ErrorCode::Trust);
  }
  return {};
}

}  // namespace

Status put_object_data(ApiClient& client, std::string_view token, std::string_view id, int fd) {
  const ClosingFd file(fd);
  struct stat info{};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(ErrorCode::Io);
  RequestBody body;
  body.kind = RequestBody::Kind::File;
  body.fd = file.get();
  // This is the size of the whole file, not what remains after the current position, so a
  // descriptor standing at byte 100 would announce 100 bytes too many.
  body.length = static_cast<std::uint64_t>(info.st_size);
  return send_object_body(client, token, id, body);
}

Status put_object_data(ApiClient& client, std::string_view token, std::string_view id, BodySource& source,
                       std::uint64_t length) {
  RequestBody body;
  body.kind = RequestBody::Kind::Source;
  // Only a pointer is kept, which is enough because the exchange blocks until the source is no
  // longer read.
  body.source = &source;
  body.length = length;
  return send_object_body(client, token, id, body);
}

Status put_object_data(ApiClient& client, std::string_view token, std::string_view id, ByteView bytes) {
  RequestBody body;
  body.kind = RequestBody::Kind::Memory;
  body.memory = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  body.length = bytes.size();
  return send_object_body(client, token, id, body);
}

Status get_object_data(ApiClient& client, std::string_view token, std::string_view id, ObjectWriter& writer,
                       std::uint64_t maximum) {
  auto path = object_data_path(id);
  if (!path) return std::unexpected(path.error());
  auto request = api_request(client, Agent::Data, "GET", *path, token);
  if (!request) return std::unexpected(request.error());

  DownloadHandler handler(writer, maximum);
  const ExchangeOutcome outcome = request->send(RequestBody{}, {}, handler);
  ApiOutcome mapped;
  mapped.replied = outcome.status_received;
  mapped.status = outcome.status;
  if (outcome.status_received && outcome.status >= 400) mapped.error_code = handler.error_code();
  // An HTTP refusal goes first, so the service's own error wins over the flags of the handler.
  if (auto status = map_api_error(mapped); !status) return status;
  // The HTTP library refuses some malformed lengths itself, before the head
  // is complete; they are malformed lengths all the same.
  if (handler.refused_length() || outcome.malformed_head) return std::unexpected(ErrorCode::Trust);
  // Must precede the completeness test: a refused write stops the transfer too, and a full disk
  // would then show up as Unavailable. A connection lost after 5 of 12 bytes sets no flag and
  // falls through to that test.
  if (handler.writer_failed()) return std::unexpected(writer.failure());
  if (!outcome.completed || !handler.copied_exactly()) return std::unexpected(ErrorCode::Unavailable);
  return {};
}

}  // namespace sc
