#pragma once
// Test doubles of the update seams, a temporary folder, and keys and
// signatures made with the minisign tool.
#include <stdlib.h>

#include <deque>
#include <functional>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/base64.h"
#include "desktop/src/shell_core/update/installer.h"
#include "desktop/src/shell_core/update/update_seams.h"
#include "testing/update_site.h"

namespace sc::shell::update::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sc_update_XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A minisign key pair without a password, made by the minisign tool.
class MinisignKey {
 public:
  explicit MinisignKey(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    ok_ = sc::testing::run_program({"minisign", "-G", "-W", "-f", "-p", (dir_ / "key.pub").string(), "-s",
                                    (dir_ / "key.sec").string()}) == 0;
  }
  bool ok() const { return ok_; }
  // The key setting: the base64 of the public-key file.
  std::string setting() const { return base64_encode(as_bytes(read_text(dir_ / "key.pub"))); }

  // The signature file's text for these bytes.
  std::string sign_file(std::string_view bytes, bool legacy = false,
                        std::string_view trusted_comment = "release of the test") const {
    const auto message = dir_ / "message";
    const auto signature = dir_ / "message.minisig";
    write_text(message, bytes);
    std::filesystem::remove(signature);
    std::vector<std::string> args{"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m", message.string(),
                                  "-x", signature.string(), "-t", std::string(trusted_comment)};
    if (legacy) args.push_back("-l");
    if (sc::testing::run_program(args) != 0) return {};
    return read_text(signature);
  }
  // The release's `signature`: the base64 of the signature file.
  std::string sign(std::string_view bytes, bool legacy = false) const {
    return base64_encode(as_bytes(sign_file(bytes, legacy)));
  }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

class FakeClock final : public WallClock {
 public:
  std::optional<std::uint64_t> now = 1'800'000'000;
  LocalTime local{12, 0, 0};
  int unix_reads = 0;
  int local_reads = 0;
  std::optional<std::uint64_t> unix_seconds() override {
    ++unix_reads;
    return now;
  }
  LocalTime local_time() override {
    ++local_reads;
    return local;
  }
};

class FakeIdle final : public IdleTimeSource {
 public:
  std::optional<std::uint64_t> idle;
  int reads = 0;
  std::optional<std::uint64_t> idle_milliseconds() override {
    ++reads;
    return idle;
  }
};

// Answers each wait from a script: true (the wait passed) while `passes`
// lasts, then false (the program ends). Every asked duration is kept.
class FakeSleeper final : public Sleeper {
 public:
  explicit FakeSleeper(int passes = 0) : passes_(passes) {}
  std::vector<std::chrono::milliseconds> waits;
  std::function<void()> on_wait;  // runs at every wait before it answers
  bool sleep_for(std::chrono::milliseconds duration) override {
    waits.push_back(duration);
    if (on_wait) on_wait();
    if (passes_ <= 0) return false;
    --passes_;
    return true;
  }

 private:
  int passes_;
};

class FakeHost final : public UpdateHost {
 public:
  std::vector<std::string> notices;
  std::vector<ReadyOffer> offers;
  InstallWish wish;
  int wish_reads = 0;
  bool channel_open = true;
  std::vector<InstallUpdate> sent;

  void show_update_notice(std::string text) override { notices.push_back(std::move(text)); }
  void show_ready_update(const ReadyOffer& offer) override { offers.push_back(offer); }
  InstallWish read_install_wish() override {
    ++wish_reads;
    return wish;
  }
  bool send_install(InstallUpdate action) override {
    if (!channel_open) return false;
    sent.push_back(std::move(action));
    return true;
  }
};

}  // namespace sc::shell::update::test
