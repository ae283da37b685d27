#pragma once
// The loopback test service with one account whose computer holds a reserve,
// the account's keys, and transfer contexts for two computers of the account
// (each with its own signing key and state folder).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "account/ed25519.h"
#include "core/hex.h"
#include "core/random_source.h"
#include "core/secret.h"
#include "core/sha256.h"
#include "desktop-core/catalog/transfer_context.h"
#include "desktop-core/paths/fault_injecting_file_system.h"
#include "desktop-core/wire/api_client.h"
#include "testing/loopback_service.h"

namespace sc {

// A folder under the system's temporary folder, removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sc-transfer-XXXXXX").string();
    path_ = std::filesystem::canonical(::mkdtemp(pattern.data()));
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One computer of the account: its client, signing key and state folder.
struct TestComputer {
  TestComputer(const std::string& base_url, const std::string& token, const SecretKey32& master, const Id16& account)
      : client(std::move(*new_api_client(base_url))),
        token(token),
        signing_key(random_key()),
        context{.client = client,
                .token = this->token,
                .master_key = master,
                .context_id = account,
                .signing_key = signing_key,
                .state_dir = state.path(),
                .random = system_random()} {}

  static SecretKey32 random_key() {
    SecretKey32 key;
    EXPECT_TRUE(system_random().fill(key.mutable_view()));
    return key;
  }
  [[nodiscard]] PublicKey32 public_key() const { return ed25519_public_key(signing_key); }
  [[nodiscard]] std::string signer_hex() const { return hex_string(public_key()); }

  ApiClient client;
  std::string token;
  SecretKey32 signing_key;
  ScratchFolder state;
  TransferContext context;
};

class TransferTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kDeviceId = "d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1";

  void SetUp() override {
    ASSERT_TRUE(service.start());
    user_id = service.create_account("anna@example.org", "correct horse");
    token = service.create_session(user_id);
    service.set_device_status(user_id, kDeviceId, "active");
    service.set_device_reserve(user_id, kDeviceId, true);
    master = TestComputer::random_key();
    ASSERT_TRUE(system_random().fill(account_id));
    first = std::make_unique<TestComputer>(service.base_url(), token, master, account_id);
    second = std::make_unique<TestComputer>(service.base_url(), token, master, account_id);
  }

  // Requests of one method whose path starts with `prefix`.
  [[nodiscard]] std::vector<testing::LoggedRequest> requests_of(std::string_view method,
                                                                std::string_view prefix) const {
    std::vector<testing::LoggedRequest> found;
    for (auto& request : service.requests()) {
      if (request.method == method && request.path.starts_with(prefix)) found.push_back(request);
    }
    return found;
  }

  testing::LoopbackService service;
  std::string user_id;
  std::string token;
  SecretKey32 master;
  Id16 account_id{};
  std::unique_ptr<TestComputer> first;
  std::unique_ptr<TestComputer> second;
};

// Deterministic content: byte i is a mix of i and `seed`.
inline Bytes pattern_bytes(std::size_t size, std::uint8_t seed = 7) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + seed + (i >> 16)) & 0xFF);
  return bytes;
}

inline void write_file(const std::filesystem::path& path, ByteView bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(wrote, 0);
    done += static_cast<std::size_t>(wrote);
  }
  ::close(fd);
}

inline Bytes read_file(const std::filesystem::path& path) {
  Bytes bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  ::close(fd);
  return bytes;
}

inline std::string sha256_hex(ByteView bytes) { return hex_string(sha256(bytes)); }

// `context` with every file call going through `fs` instead.
inline TransferContext with_file_system(const TransferContext& context, FileSystem& fs) {
  return TransferContext{.client = context.client,
                         .token = context.token,
                         .master_key = context.master_key,
                         .context_id = context.context_id,
                         .signing_key = context.signing_key,
                         .state_dir = context.state_dir,
                         .random = context.random,
                         .fs = fs};
}

// Temporary files of this process in `folder` that are open now, each
// counted once however many descriptors it has (they have no name left).
inline std::size_t temporary_files_open_in(const std::filesystem::path& folder) {
  const std::string prefix = folder.string() + "/";
  std::set<std::string> files;
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code ignored;
    const std::string target = std::filesystem::read_symlink(item.path(), ignored).string();
    if (!ignored && target.starts_with(prefix) && target.ends_with(" (deleted)")) files.insert(target);
  }
  return files.size();
}

// The most temporary files in `folder` found open just before any write
// made through `fs`.
class MostOpenTemporaryFiles {
 public:
  MostOpenTemporaryFiles(testing::FaultInjectingFileSystem& fs, std::filesystem::path folder)
      : folder_(std::move(folder)) {
    fs.before(testing::FsCall::Write, [this] {
      const std::size_t open = temporary_files_open_in(folder_);
      std::size_t seen = most_.load();
      while (open > seen && !most_.compare_exchange_weak(seen, open)) {
      }
    });
  }
  [[nodiscard]] std::size_t most() const { return most_.load(); }

 private:
  std::filesystem::path folder_;
  std::atomic<std::size_t> most_{0};
};

}  // namespace sc
