#pragma once
// Object data: the raw bytes of encrypted objects, streamed from a file to
// PUT /v1/objects/{id}/data and from GET /v1/objects/{id}/data into a
// writer, on the data agent (no whole-request limit, only the idle limit).
// Objects are never held in memory whole.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error_code.h"
#include "desktop-core/wire/api_client.h"

namespace sc {

// Bytes read of an upload's acknowledgement.
inline constexpr std::size_t kUploadAckLimit = 4096;
// The largest sealed catalogue a download accepts.
inline constexpr std::uint64_t kSealedCatalogMaxBytes = 16'777'704;

// Receives a download's bytes in order. False: the bytes could not be kept.
class ObjectWriter {
 public:
  virtual ~ObjectWriter() = default;
  // The reply announced `length` bytes (at most the download's maximum);
  // called once, before the first write. False refuses the download, with
  // failure() as its error.
  [[nodiscard]] virtual bool begin(std::uint64_t /*length*/) { return true; }
  [[nodiscard]] virtual bool write(ByteView bytes) = 0;
  // What a refused write ends the download with: a writer that keeps the
  // bytes on the local disk tells a full disk (LocalSpace) apart.
  [[nodiscard]] virtual ErrorCode failure() const { return ErrorCode::Unavailable; }
};

// Writes into an open file descriptor that the caller keeps.
class FileDescriptorWriter final : public ObjectWriter {
 public:
  explicit FileDescriptorWriter(int fd) : fd_(fd) {}
  bool write(ByteView bytes) override;

 private:
  int fd_;
};

// "/v1/objects/{id}/data" after the id passed parse_hex_id; else Trust.
[[nodiscard]] Result<std::string> object_data_path(std::string_view id);

// Sends the file (open, readable, positioned at its start) as the object's
// data. The descriptor is handed over and closed whatever the outcome.
// Succeeds only when the service acknowledges exactly this id as "protected".
[[nodiscard]] Status put_object_data(ApiClient& client, std::string_view token, std::string_view id, int fd);

// The same with `length` bytes read from `body` as they are made. A body
// that cuts itself off (its read gives nullopt) ends the request before the
// service has the announced length, so the service stores nothing: Io.
[[nodiscard]] Status put_object_data(ApiClient& client, std::string_view token, std::string_view id,
                                     BodySource& body, std::uint64_t length);

// The same with the whole body in memory, which then leaves with the
// request's head when it is small.
[[nodiscard]] Status put_object_data(ApiClient& client, std::string_view token, std::string_view id,
                                     ByteView body);

// Copies the object's bytes into `writer`. The announced "Content-Length"
// must be present, well-formed and at most `maximum` (else Trust, before any
// byte is written); fewer or more bytes than announced, or a failure of the
// connection, give Unavailable; a refused write gives the writer's failure(). On failure the writer may hold
// part of the object, which the caller discards.
[[nodiscard]] Status get_object_data(ApiClient& client, std::string_view token, std::string_view id,
                                     ObjectWriter& writer, std::uint64_t maximum);

}  // namespace sc
