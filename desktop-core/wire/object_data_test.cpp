/*
 * Checks the upload and download of one object's bytes against a test service, from the descriptor
 * handed in to the bytes stored or written out. A test puts content into a temporary file or
 * straight into the service, runs the transfer, then compares the result code, the file and the
 * service's request log. Uploads meant to succeed reserve the id first, and that helper empties
 * the log so that counts start at the transfer. Faults added to the service alter its reply, and
 * loops over several replies clear the previous fault before adding the next. The codes separate a
 * reply that breaks the rules (Trust) from a transfer that did not finish (Unavailable).
 */
#include "desktop-core/wire/object_data.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "desktop-core/wire/service_routes.h"
#include "desktop-core/wire/service_test_fixture.h"

namespace sc {
namespace {

// A file in a fresh temporary folder, removed at the end of the test.
class TempFile {
 public:
  TempFile() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a string literal.
    char pattern[] = "/tmp/sc-wire-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    path_ = dir_ + "/object";
  }
  // The file goes before the folder, because rmdir removes only an empty folder.
  ~TempFile() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  // Returns an open descriptor rewound to the start, since the write leaves the offset at the end
  // and an upload reading from there would find nothing. The caller passes it on to
  // put_object_data, which closes it. O_TRUNC lets one test call this repeatedly without bytes
  // left from the previous call.
  int write_all(const std::string& bytes) const {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::lseek(fd, 0, SEEK_SET);
    return fd;
  }
  int open_empty() const { return ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }
  std::string read_all() const {
    std::string out;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[65536];
    // Reads through a descriptor of its own, so the offset of the one used for writing does not
    // matter. The loop ends at end of file (0) or on an error (-1).
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return out;
  }

 private:
  std::string dir_;
  std::string path_;
};

// Fills the buffer from a 32-bit xorshift generator with a fixed seed, so a given size gives the
// same bytes on each run and a lost, repeated or swapped piece shows up in a comparison. The state
// must start nonzero, because zero would stay zero. The first step turns the seed into 0x2B1F4D63,
// and its low byte 0x63 becomes the first byte.
std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x);
  }
  return bytes;
}

// Ask right after the call under test: the system reuses descriptor numbers, so a later open could
// make a closed number valid again.
bool is_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

class ObjectData : public ServiceTest {
 protected:
  // Reserves `id` for an upload of `size` bytes.
  void reserve(const std::string& id, std::uint64_t size) {
    json::Value part = json::Value::object();
    part.set("id", json::Value::string(id));
    part.set("size", json::Value::number(size));
    json::Value parts = json::Value::array();
    parts.push(part);
    json::Value body = json::Value::object();
    body.set("parts", parts);
    body.set("class", json::Value::string("always"));
    // The reader runs on the reply's entries and keeps only their status text, so one part gives a
    // list of one string.
    auto reserved = post_object_reservations(*client, token, body, [](const json::Value& v) {
      const json::Value* status = v.find("status");
      return status != nullptr ? json::read_string(*status) : std::unexpected(json::JsonError::Missing);
    });
    // A failed ASSERT here leaves only this helper; the test that called it goes on and then fails
    // at the upload.
    ASSERT_TRUE(reserved.has_value());
    ASSERT_EQ(*reserved, std::vector<std::string>{"reserved"});
    // Drops the reservation request from the log, so the tests can expect exactly one entry for
    // the upload.
    service.clear_requests();
  }

  const std::string id = "0123456789abcdef0123456789abcdef";
  TempFile file;
};

TEST_F(ObjectData, UploadOfSeveralMegabytesStreamsTheFile) {
  // 5,242,897 bytes: the odd 17 keeps the size from being a multiple of a power-of-two buffer, so
  // the last piece is a short one.
  const std::string bytes = pattern_bytes(5 * 1024 * 1024 + 17);
  reserve(id, bytes.size());
  const int fd = file.write_all(bytes);
  ASSERT_TRUE(put_object_data(*client, token, id, fd).has_value());
  // put_object_data takes ownership of the descriptor and closes it on success too, so callers
  // must not close it again.
  EXPECT_TRUE(is_closed(fd));
  EXPECT_EQ(service.object_bytes(user_id, id), bytes);
  EXPECT_EQ(service.object_status(user_id, id), "protected");

  const auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "PUT");
  EXPECT_EQ(log[0].target, "/v1/objects/" + id + "/data");
  EXPECT_EQ(log[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(log[0].header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(log[0].header("Authorization"), "Bearer " + token);
  EXPECT_FALSE(log[0].has_header("Expect"));
  EXPECT_FALSE(log[0].has_header("Accept"));
  // The length is sent up front, which leaves no place for chunked framing.
  EXPECT_FALSE(log[0].has_header("Transfer-Encoding"));
}

TEST_F(ObjectData, UploadOfAnEmptyFileSendsZeroLength) {
  reserve(id, 0);
  ASSERT_TRUE(put_object_data(*client, token, id, file.open_empty()).has_value());
  const auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  // A length of zero must still be stated, not left out.
  EXPECT_EQ(log[0].header("Content-Length"), "0");
  EXPECT_EQ(log[0].body_size, 0u);
}

TEST_F(ObjectData, UploadAcknowledgementMustNameTheIdAsProtected) {
  const std::string upper_id = "0123456789ABCDEF0123456789abcdef";
  const std::string other_id = "ffffffffffffffffffffffffffffffff";
  // In turn: the right id in another letter case, a different id, another status, no status, no
  // id, a status of the wrong type, an array, an empty body, and an object whose closing brace is
  // pushed past kUploadAckLimit by blanks. The last one shows that an acknowledgement not complete
  // within the limit is refused even though its fields are right.
  const std::string wrong_acks[] = {
      R"({"id":")" + upper_id + R"(","status":"protected"})",
      R"({"id":")" + other_id + R"(","status":"protected"})",
      R"({"id":")" + id + R"(","status":"stored"})",
      R"({"id":")" + id + R"("})",
      R"({"status":"protected"})",
      R"({"id":")" + id + R"(","status":["protected"]})",
      "[]",
      "",
      R"({"id":")" + id + R"(","status":"protected")" + std::string(kUploadAckLimit, ' ') + "}",
  };
  reserve(id, 3);
  for (const auto& ack : wrong_acks) {
    service.clear_faults();
    testing::Fault fault;
    fault.method = "PUT";
    fault.path = "/v1/objects/" + id + "/data";
    // The reply replaces the route, so the id stays reserved for the next case.
    fault.status = 200;
    fault.body = ack;
    service.add_fault(fault);
    // A new descriptor is needed for each pass, because the call before it closed the last one.
    auto status = put_object_data(*client, token, id, file.write_all("abc"));
    ASSERT_FALSE(status.has_value()) << ack;
    EXPECT_EQ(status.error(), ErrorCode::Trust) << ack;
  }
  service.clear_faults();
  testing::Fault extra;
  extra.method = "PUT";
  extra.path = "/v1/objects/" + id + "/data";
  // An unknown member and another member order are accepted; only the id and the status decide.
  extra.replace_body = R"({"size":3,"status":"protected","id":")" + id + R"("})";
  service.add_fault(extra);
  EXPECT_TRUE(put_object_data(*client, token, id, file.write_all("abc")).has_value());
}

TEST_F(ObjectData, MalformedIdIsRefusedBeforeAnyRequestAndTheFileIsClosed) {
  // One id with capitals, one of 31 and one of 33 characters, and one of the right length, 28 + 4
  // = 32, whose last four characters would change the request path.
  for (const std::string& bad : {std::string("0123456789ABCDEF0123456789abcdef"), std::string(31, 'a'),
                                std::string(33, 'a'), std::string(28, 'a') + "/../"}) {
    const int fd = file.write_all("abc");
    auto status = put_object_data(*client, token, bad, fd);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), ErrorCode::Trust);
    // The descriptor is closed on refusal as well, so a caller has no error path on which it must
    // close it.
    EXPECT_TRUE(is_closed(fd));
    const int out = file.open_empty();
    FileDescriptorWriter writer(out);
    auto fetched = get_object_data(*client, token, bad, writer, 100);
    ::close(out);
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error(), ErrorCode::Trust);
  }
  // Checked after the loop, so it covers the uploads and downloads of the four ids together.
  EXPECT_TRUE(requests().empty());
}

TEST_F(ObjectData, UnreadableFileIsIoBeforeTheIdIsLookedAt) {
  // Both arguments are bad. Getting Io and not Trust fixes the order: the file is examined before
  // the id.
  auto status = put_object_data(*client, token, "not an id", -1);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), ErrorCode::Io);
  EXPECT_TRUE(requests().empty());
}

TEST_F(ObjectData, UploadOfAnUnreservedIdIsRefused) {
  // No reservation was made. The test fixes only that the upload fails, not with which code.
  auto status = put_object_data(*client, token, id, file.write_all("abc"));
  EXPECT_FALSE(status.has_value());
}

TEST_F(ObjectData, DownloadOfSeveralMegabytesStreamsIntoTheFile) {
  const std::string bytes = pattern_bytes(6 * 1024 * 1024 + 5);
  service.put_object(user_id, id, bytes);
  const int out = file.open_empty();
  FileDescriptorWriter writer(out);
  // The maximum equals the object's size, so the limit is inclusive.
  ASSERT_TRUE(get_object_data(*client, token, id, writer, bytes.size()).has_value());
  ::close(out);
  EXPECT_EQ(file.read_all(), bytes);
  const auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer " + token);
}

TEST_F(ObjectData, LengthAboveTheMaximumIsRefusedBeforeAnythingIsWritten) {
  service.put_object(user_id, id, pattern_bytes(1000));
  const int out = file.open_empty();
  FileDescriptorWriter writer(out);
  // One byte less than the 1000 stored. The empty file afterwards shows that the announced length
  // is judged before the first write.
  auto status = get_object_data(*client, token, id, writer, 999);
  ::close(out);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), ErrorCode::Trust);
  EXPECT_TRUE(file.read_all().empty());
}

TEST_F(ObjectData, MissingOrMalformedLengthIsTrust) {
  service.put_object(user_id, id, "0123456789");
  // The stored object has 10 bytes and the maximum is 1,048,576, so none of these fails for its
  // size; the length header alone is at fault. The cases are no header, chunked framing, an empty
  // value, a blank between digits, a number above 2^64 - 1, a word and a negative number.
  std::vector<testing::Fault> faults(7);
  faults[0].omit_content_length = true;
  faults[1].chunked = true;
  faults[2].content_length = "";
  faults[3].content_length = "1 0";
  faults[4].content_length = "99999999999999999999";
  faults[5].content_length = "ten";
  faults[6].content_length = "-10";
  for (auto& fault : faults) {
    service.clear_faults();
    fault.method = "GET";
    fault.path = "/v1/objects/" + id + "/data";
    service.add_fault(fault);
    const int out = file.open_empty();
    FileDescriptorWriter writer(out);
    auto status = get_object_data(*client, token, id, writer, 1 << 20);
    ::close(out);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), ErrorCode::Trust) << "[" << fault.content_length.value_or("(none)") << "]";
    EXPECT_TRUE(file.read_all().empty());
  }
}

TEST_F(ObjectData, ShortBodyIsUnavailableAndKeepsWhatArrived) {
  const std::string bytes = pattern_bytes(200'000);
  service.put_object(user_id, id, bytes);
  testing::Fault fault;
  fault.method = "GET";
  fault.path = "/v1/objects/" + id + "/data";
  fault.cut_body_at = 100'000;
  service.add_fault(fault);
  const int out = file.open_empty();
  FileDescriptorWriter writer(out);
  // A failed download does not leave the file as it was: the 100,000 bytes that arrived before the
  // break stay in it. The caller has to discard them.
  auto status = get_object_data(*client, token, id, writer, bytes.size());
  ::close(out);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), ErrorCode::Unavailable);
  EXPECT_EQ(file.read_all(), bytes.substr(0, 100'000));
}

TEST_F(ObjectData, FailingWriterIsUnavailable) {
  service.put_object(user_id, id, pattern_bytes(70'000));
  // Refuses the first piece it is given. The caller sees Unavailable, the same code as for a
  // broken connection, so the code alone does not tell the two apart.
  struct Refusing final : ObjectWriter {
    bool write(ByteView) override { return false; }
  } writer;
  auto status = get_object_data(*client, token, id, writer, 1 << 20);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), ErrorCode::Unavailable);
}

TEST_F(ObjectData, StallPastTheTransferLimitIsUnavailable) {
  ClientTimeouts timeouts;
  timeouts.transfer = std::chrono::seconds(1);
  // A second client with the short limit, so the fixture's own client keeps its timeouts.
  ApiClient quick = client_with(timeouts);
  const std::string bytes = pattern_bytes(50'000);
  service.put_object(user_id, id, bytes);
  testing::Fault fault;
  fault.method = "GET";
  fault.path = "/v1/objects/" + id + "/data";
  // One byte, then nothing: the service's stall is cut short when it stops.
  fault.stall_at_body_byte = 1;
  // Far longer than the client's one second, so it is the client's limit that ends the transfer.
  fault.stall = std::chrono::milliseconds(20'000);
  service.add_fault(fault);
  const int out = file.open_empty();
  FileDescriptorWriter writer(out);
  auto status = get_object_data(quick, token, id, writer, bytes.size());
  ::close(out);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), ErrorCode::Unavailable);
}

TEST_F(ObjectData, UnknownObjectIsUnavailable) {
  const int out = file.open_empty();
  FileDescriptorWriter writer(out);
  // Nothing was stored under this id, so the service refuses the request.
  auto status = get_object_data(*client, token, id, writer, 100);
  ::close(out);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), ErrorCode::Unavailable);
}

}  // namespace
}  // namespace sc
