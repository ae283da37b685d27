#include "account/state_chain_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

namespace sc {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirectoryMode = 0700;

AccountError file_failure() { return AccountError::Expired; }

// An owned file descriptor, closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports whether the close succeeded (it may report a
  // delayed write error).
  [[nodiscard]] bool close_checked() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// The store's directory, opened without following a link in its last component;
// every later access is relative to this handle.
AccountResult<Fd> open_directory(const std::filesystem::path& directory) {
  Fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(file_failure());
  return fd;
}

bool sync_directory(int dir_fd) { return ::fsync(dir_fd) == 0; }

bool remove_if_present(int dir_fd, std::string_view name) {
  const std::string owned(name);
  return ::unlinkat(dir_fd, owned.c_str(), 0) == 0 || errno == ENOENT;
}

// Holds "commit.lock" for the length of one operation. Only a holder that
// created the file removes it, so a refused operation never takes away
// another holder's lock.
class CommitLock {
 public:
  static AccountResult<CommitLock> take(int dir_fd) {
    const std::string name(kCommitLockName);
    Fd lock(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!lock.valid()) return std::unexpected(file_failure());
    if (!lock.close_checked()) {
      ::unlinkat(dir_fd, name.c_str(), 0);
      return std::unexpected(file_failure());
    }
    return CommitLock(dir_fd);
  }
  ~CommitLock() {
    // The operation's result is already decided here. When the removal fails,
    // the lock file stays and the next operation is refused with Expired.
    if (dir_fd_ >= 0) {
      const std::string name(kCommitLockName);
      ::unlinkat(dir_fd_, name.c_str(), 0);
    }
  }
  CommitLock(CommitLock&& other) noexcept : dir_fd_(other.dir_fd_) { other.dir_fd_ = -1; }
  CommitLock& operator=(CommitLock&&) = delete;
  CommitLock(const CommitLock&) = delete;
  CommitLock& operator=(const CommitLock&) = delete;

 private:
  explicit CommitLock(int dir_fd) : dir_fd_(dir_fd) {}
  int dir_fd_;
};

bool ends_with_state_suffix(std::string_view name) {
  return name.ends_with(kStateFileSuffix);
}

AccountResult<std::vector<std::string>> list_state_names(int dir_fd) {
  const int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return std::unexpected(file_failure());
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return std::unexpected(file_failure());
  }
  ::rewinddir(listing);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (ends_with_state_suffix(name)) names.emplace_back(name);
  }
  const bool listed = errno == 0;
  ::closedir(listing);
  if (!listed) return std::unexpected(file_failure());
  std::sort(names.begin(), names.end());
  return names;
}

// Reads a whole state file, refusing anything that is not a regular file or
// that is larger than one state record may be. The file is opened without
// following a link and without blocking, so a planted link or pipe can neither
// redirect nor stall the read.
AccountResult<Bytes> read_state_file(int dir_fd, const std::string& name) {
  Fd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ELOOP) return std::unexpected(AccountError::Malformed);
    return std::unexpected(file_failure());
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(file_failure());
  if (!S_ISREG(info.st_mode)) return std::unexpected(AccountError::Malformed);

  Bytes content(kMaxAccountStateBytes + 1);
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t got = ::read(file.get(), content.data() + filled, content.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_failure());
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kMaxAccountStateBytes) return std::unexpected(AccountError::Malformed);
  content.resize(filled);
  return content;
}

AccountResult<std::vector<AccountState>> load_states(int dir_fd) {
  auto names = list_state_names(dir_fd);
  if (!names) return std::unexpected(names.error());
  if (names->size() > kMaxChainStates) return std::unexpected(AccountError::Limit);
  for (std::size_t i = 0; i < names->size(); ++i) {
    if ((*names)[i] != state_file_name(i)) return std::unexpected(AccountError::Stale);
  }

  std::uint64_t total = 0;
  for (const std::string& name : *names) {
    struct stat info {};
    if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(file_failure());
    total += static_cast<std::uint64_t>(info.st_size);
    if (total > kMaxChainBytes) return std::unexpected(AccountError::Limit);
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxAccountStateBytes) {
      return std::unexpected(AccountError::Malformed);
    }
  }

  std::vector<AccountState> states;
  states.reserve(names->size());
  for (const std::string& name : *names) {
    auto content = read_state_file(dir_fd, name);
    if (!content) return std::unexpected(content.error());
    auto state = parse_account_state(*content);
    if (!state) return std::unexpected(state.error());
    states.push_back(std::move(*state));
  }
  return states;
}

bool write_all(int fd, ByteView bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(put);
  }
  return true;
}

// Writes the state's signed encoding to "commit.pending", flushed to disk,
// then gives it the state's name with a hard link (which fails if the name
// exists), flushes the directory and removes the pending name.
AccountStatus write_state(int dir_fd, const AccountState& state) {
  const std::string pending(kCommitPendingName);
  if (!remove_if_present(dir_fd, pending)) return std::unexpected(file_failure());

  const Bytes record = encode_signed_account_state(state);
  {
    Fd file(::openat(dir_fd, pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!file.valid()) return std::unexpected(file_failure());
    if (!write_all(file.get(), record) || ::fsync(file.get()) != 0 || !file.close_checked()) {
      return std::unexpected(file_failure());
    }
  }
  const std::string name = state_file_name(state.sequence);
  if (::linkat(dir_fd, pending.c_str(), dir_fd, name.c_str(), 0) != 0) return std::unexpected(file_failure());
  if (!sync_directory(dir_fd)) return std::unexpected(file_failure());
  if (::unlinkat(dir_fd, pending.c_str(), 0) != 0) return std::unexpected(file_failure());
  if (!sync_directory(dir_fd)) return std::unexpected(file_failure());
  return {};
}

}  // namespace

std::string state_file_name(std::uint64_t sequence) {
  char digits[32];
  const int length = std::snprintf(digits, sizeof digits, "%08llu", static_cast<unsigned long long>(sequence));
  std::string name(digits, static_cast<std::size_t>(length));
  name += kStateFileSuffix;
  return name;
}

AccountResult<StateChain> open_state_chain(const std::filesystem::path& directory, const SecretKey32& service_seed,
                                           const AccountIdentity& identity) {
  if (directory.empty()) return std::unexpected(AccountError::Malformed);

  // Every existing prefix of the path is looked at without following links;
  // a link anywhere on it could move the store somewhere else.
  std::vector<std::filesystem::path> prefixes;
  std::filesystem::path prefix;
  for (const auto& part : directory) {
    if (part.empty()) continue;
    prefix /= part;
    prefixes.push_back(prefix);
  }
  std::size_t missing_from = prefixes.size();
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    struct stat info {};
    if (::lstat(prefixes[i].c_str(), &info) != 0) {
      if (errno != ENOENT) return std::unexpected(file_failure());
      missing_from = i;
      break;
    }
    if (S_ISLNK(info.st_mode)) return std::unexpected(AccountError::Malformed);
  }
  for (std::size_t i = missing_from; i < prefixes.size(); ++i) {
    if (::mkdir(prefixes[i].c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
      return std::unexpected(file_failure());
    }
  }
  // The directory must now be a real directory reached without a final link.
  if (auto opened = open_directory(directory); !opened) return std::unexpected(opened.error());

  return StateChain{.directory = directory, .service_seed = service_seed.clone(), .identity = identity};
}

AccountResult<std::vector<AccountState>> load_state_chain(const std::filesystem::path& directory) {
  auto dir = open_directory(directory);
  if (!dir) return std::unexpected(dir.error());
  return load_states(dir->get());
}

AccountResult<AccountChain> load_verified_chain(const StateChain& store) {
  auto dir = open_directory(store.directory);
  if (!dir) return std::unexpected(dir.error());
  auto lock = CommitLock::take(dir->get());
  if (!lock) return std::unexpected(lock.error());
  auto states = load_states(dir->get());
  if (!states) return std::unexpected(states.error());
  return verify_state_chain(std::move(*states), store.identity);
}

AccountResult<StateRef> commit_state(const StateChain& store, const AccountState& state) {
  auto dir = open_directory(store.directory);
  if (!dir) return std::unexpected(dir.error());
  auto lock = CommitLock::take(dir->get());
  if (!lock) return std::unexpected(lock.error());

  auto states = load_states(dir->get());
  if (!states) return std::unexpected(states.error());

  const StateRef ref = account_state_ref(state);
  std::optional<AccountChain> chain;
  if (!states->empty()) {
    auto verified = verify_state_chain(std::move(*states), store.identity);
    if (!verified) return std::unexpected(verified.error());
    chain.emplace(std::move(*verified));
    const AccountState& head = chain_head(*chain);
    if (state.sequence == head.sequence && ref == account_state_ref(head)) return ref;
  }

  const AccountState* predecessor = chain ? &chain_head(*chain) : nullptr;
  if (auto successor = verify_state_successor(state, store.identity, predecessor); !successor) {
    return std::unexpected(successor.error());
  }
  if (chain) {
    if (auto extended = append_state(*chain, state); !extended) return std::unexpected(extended.error());
  } else {
    if (auto first = verify_state_chain({state}, store.identity); !first) return std::unexpected(first.error());
  }

  if (auto written = write_state(dir->get(), state); !written) return std::unexpected(written.error());
  return ref;
}

AccountResult<Witness> issue_witness(const StateChain& store, const SecretKey32& service_seed,
                                     const WitnessNonce& nonce) {
  auto chain = load_verified_chain(store);
  if (!chain) return std::unexpected(chain.error());
  return sign_witness(account_state_ref(chain_head(*chain)), nonce, service_seed);
}

}  // namespace sc
