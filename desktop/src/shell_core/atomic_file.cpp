/*
 * Replaces a file by writing the new content beside it and renaming that over the target.
 * write_file_atomic runs the steps in order: create under a free random name, write, flush,
 * rename, flush the folder. The fault hook is asked before each step and can fail it. Up to the
 * rename, an error closes and deletes the temporary file; after it, the new content stays in
 * place.
 */
#include "desktop/src/shell_core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>

#include "core/random_source.h"

namespace sc::shell {
namespace {

constexpr std::string_view kNameCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kMaxNameAttempts = 65'536;
constexpr std::size_t kReseedAfterCollisions = 3;

std::uint64_t system_seed() {
  std::array<std::uint8_t, 8> bytes{};
  if (!system_random().fill(bytes)) {
    return static_cast<std::uint64_t>(::getpid()) ^ static_cast<std::uint64_t>(::time(nullptr));
  }
  std::uint64_t seed = 0;
  for (auto b : bytes) seed = (seed << 8) | b;
  return seed;
}

std::mt19937_64& name_generator() {
  // Each thread has its own generator, so drawing names needs no lock.
  thread_local std::mt19937_64 generator{system_seed()};
  return generator;
}

std::string temporary_name() {
  std::uniform_int_distribution<std::size_t> pick(0, kNameCharacters.size() - 1);
  std::string name = ".tmp";
  // Six draws from 62 characters give about 57 billion names, so collisions are rare.
  for (int i = 0; i < 6; ++i) name.push_back(kNameCharacters[pick(name_generator())]);
  return name;
}

std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code injected(const AtomicWriteFault& fault, AtomicWriteStep step) {
  return fault ? fault(step) : std::error_code{};
}

class TooManyTemporaryFiles final : public std::error_category {
 public:
  const char* name() const noexcept override { return "atomic write"; }
  std::string message(int) const override { return "too many temporary files exist"; }
  // Makes this error compare equal to errc::file_exists, so callers can test for it like a plain
  // collision.
  bool equivalent(int, const std::error_condition& condition) const noexcept override {
    return condition == std::errc::file_exists;
  }
};

const std::error_category& too_many_category() {
  static const TooManyTemporaryFiles category;
  return category;
}

bool write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part: if 4 of 10 bytes go out, the next round starts at offset 4 with
    // 6 left. An interrupted call is repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       ByteView bytes,
                                                       const AtomicWriteFault& fault) {
  if (!target.has_parent_path()) std::abort();  // every caller passes a file inside a folder
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(target.parent_path(), ec);
  if (ec) return std::unexpected(ec);

  int fd = -1;
  std::filesystem::path temporary;
  std::size_t collisions = 0;
  for (std::size_t attempt = 0;; ++attempt) {
    if (attempt == kMaxNameAttempts) return std::unexpected(std::error_code{1, too_many_category()});
    temporary = folder / temporary_name();
    std::error_code e = injected(fault, AtomicWriteStep::Create);
    if (!e) {
      // O_EXCL makes open fail if the name exists, so an existing file is never opened here.
      fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) break;
      e = last_error();
    }
    // Only a taken name is worth another try; other errors end here, with no temporary file to
    // remove.
    if (e != std::errc::file_exists && e != std::errc::address_in_use) return std::unexpected(e);
    // The test is for equality, so the reseed happens once, at the third collision, and not on
    // later ones.
    if (++collisions == kReseedAfterCollisions) name_generator().seed(system_seed());
  }

  auto fail = [&](std::error_code e) -> std::expected<void, std::error_code> {
    ::unlink(temporary.c_str());
    ::close(fd);
    return std::unexpected(e);
  };
  if (auto e = injected(fault, AtomicWriteStep::Write)) return fail(e);
  // last_error() is evaluated before fail runs, so unlink and close cannot replace the errno being
  // reported.
  if (!write_all(fd, bytes)) return fail(last_error());
  if (auto e = injected(fault, AtomicWriteStep::Flush)) return fail(e);
  // The content must reach the disk before the rename, or a crash afterwards could leave the
  // target incomplete.
  if (::fsync(fd) != 0) return fail(last_error());
  if (auto e = injected(fault, AtomicWriteStep::Rename)) return fail(e);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(last_error());
  ::close(fd);

  // The rename is only durable once the folder itself is flushed. The target
  // already holds the new content, so a failure here is reported but nothing
  // is undone.
  if (auto e = injected(fault, AtomicWriteStep::FlushFolder)) return std::unexpected(e);
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return std::unexpected(last_error());
  const bool flushed = ::fsync(folder_fd) == 0;
  // Saved before close, which could change errno.
  const std::error_code flush_error = flushed ? std::error_code{} : last_error();
  ::close(folder_fd);
  if (!flushed) return std::unexpected(flush_error);
  return {};
}

}  // namespace sc::shell
