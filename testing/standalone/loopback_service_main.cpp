// The loopback test service as a program for manual runs and the demo: it
// prints the base URL, the service key and an account, and serves until it is
// interrupted.
//
//   sc_loopback_service [--data <folder>] [email] [password]
//
// The account is the demo's (demo@example.org, demo-password) unless another
// is named, so a service started by hand on the demo's folder holds the
// account the run command prints.
//
// With --data the service keeps its key, accounts, states, devices and
// objects in that folder ("service_seed", "state.json", "objects/"), so a
// second start finds the first one's account and files; the account is
// created only when the folder does not hold it yet. It also keeps its port
// there ("port", chosen at the first start): a restarted service is found at
// the same address by the programs that were using it. When that port is
// taken, it says so and ends with 1 instead of moving elsewhere.
//
// While it runs it holds the data folder: an exclusive lock on the folder's
// "running" file, which names its address and key (the lines it prints, and
// its process id) once it listens. A second service on the same folder is
// refused, and the run command knows a service of the folder started by hand
// from another program on the kept port: the lock is held for exactly as long
// as the service's process lives, however it ends. The file names the
// account's password, so it is readable by its owner only, whatever mode an
// earlier file of that name had; so are the key's seed, the state (which
// holds the passwords too) and the port it writes there.
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <chrono>
#include <thread>

#include "testing/loopback_service.h"

namespace {

namespace fs = std::filesystem;

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

bool read_text(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Writes all of `text` at the descriptor's start.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Whole-file replacement: a reader sees the old or the new text, never a mix.
// The text is readable by the owner only from its first byte on, even where
// a temporary file of an earlier run was left with another mode.
bool write_text(const fs::path& path, const std::string& text) {
  const fs::path temporary = path.string() + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, text);
  if (::close(fd) != 0 || !written) return false;
  std::error_code ec;
  fs::rename(temporary, path, ec);
  return !ec;
}

// The service key's seed, made once per data folder.
bool load_or_make_seed(const fs::path& file, std::vector<std::uint8_t>& seed) {
  std::string hex;
  if (read_text(file, hex)) {
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    seed.assign(32, 0);
    std::size_t length = 0;
    if (sodium_hex2bin(seed.data(), seed.size(), hex.data(), hex.size(), nullptr, &length, nullptr) != 0 ||
        length != 32) {
      return false;
    }
    return true;
  }
  seed.assign(32, 0);
  randombytes_buf(seed.data(), seed.size());
  std::string text(65, '\0');
  sodium_bin2hex(text.data(), text.size(), seed.data(), seed.size());
  text.resize(64);
  return write_text(file, text + "\n");
}

// The port kept in the data folder: 0 when none is kept yet, nullopt when
// the file holds something else than a port number.
std::optional<std::uint16_t> load_port(const fs::path& file) {
  std::string text;
  if (!read_text(file, text)) return std::uint16_t{0};
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Takes the data folder's "running" file for this process: its descriptor,
// emptied and readable by its owner only, or -1 when it cannot be opened or
// made so, or -2 when another service holds it. The descriptor stays open
// (and the lock held) until the process ends. The lock is on the file that
// stands at the path, the one a second service opens too; so the file is
// kept and its mode set, never replaced.
int hold_data_folder(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -2;
  }
  if (::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Replaces what the held "running" file says, in one write.
bool rewrite_held(int fd, const std::string& text) { return ::ftruncate(fd, 0) == 0 && write_all(fd, text); }

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  fs::path data;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--data" && i + 1 < argc) {
      data = argv[++i];
    } else {
      positional.push_back(arg);
    }
  }
  const std::string email = positional.size() > 0 ? positional[0] : "demo@example.org";
  const std::string password = positional.size() > 1 ? positional[1] : "demo-password";

  sc::testing::LoopbackOptions options;
  int held = -1;
  if (!data.empty()) {
    std::error_code ec;
    fs::create_directories(data / "objects", ec);
    if (!ec) held = hold_data_folder(data / "running");
    if (held == -2) {
      std::fprintf(stderr,
                   "another service runs on the data folder %s (its address and process id are in %s): end it "
                   "first\n",
                   data.c_str(), (data / "running").c_str());
      return 1;
    }
    if (ec || held < 0 || !load_or_make_seed(data / "service_seed", options.service_seed)) {
      std::fprintf(stderr, "cannot use the data folder %s\n", data.c_str());
      return 1;
    }
    options.object_dir = (data / "objects").string();
    const auto port = load_port(data / "port");
    if (!port) {
      std::fprintf(stderr, "%s does not hold a port number; delete it to choose a new port\n",
                   (data / "port").c_str());
      return 1;
    }
    options.port = *port;
  }
  const std::uint16_t kept_port = options.port;
  sc::testing::LoopbackService service(std::move(options));
  if (!data.empty()) {
    std::string saved;
    if (read_text(data / "state.json", saved) && !service.restore_state(saved)) {
      std::fprintf(stderr, "the saved state in %s cannot be read\n", data.c_str());
      return 1;
    }
  }
  // The demo's rules: the reserve grows with the files kept instead of being
  // taken up front, so a computer without the quota's size free can be set up.
  if (service.rules_version() < 2) {
    sc::Rules rules = sc::testing::LoopbackService::default_rules();
    rules.reserve_mode = sc::Reserve::AsUsed;
    (void)service.set_rules(2, rules);
  }
  if (!service.start()) {
    if (kept_port != 0) {
      std::fprintf(stderr,
                   "cannot listen on 127.0.0.1:%u, the port kept in %s: another program holds it (end that "
                   "program, or delete the file to choose a new port)\n",
                   static_cast<unsigned>(kept_port), (data / "port").c_str());
    } else {
      std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    }
    return 1;
  }
  if (!data.empty() && kept_port == 0 && !write_text(data / "port", std::to_string(service.port()) + "\n")) {
    std::fprintf(stderr, "cannot keep the port in %s\n", data.c_str());
    return 1;
  }
  const auto existing = service.account_by_email(email);
  const std::string user_id = existing ? *existing : service.create_account(email, password);
  const auto save = [&] {
    if (!data.empty() && !write_text(data / "state.json", service.saved_state())) {
      std::fprintf(stderr, "cannot save the state in %s\n", data.c_str());
    }
  };
  save();
  const std::string lines = "base_url=" + service.base_url() + "\nservice_key=" + service.service_key_hex() +
                            "\nemail=" + email + "\npassword=" + password + "\nuser_id=" + user_id +
                            "\nobject_dir=" + service.object_dir() + "\naccount=" + (existing ? "found" : "created") +
                            "\n";
  if (held >= 0 && !rewrite_held(held, lines + "pid=" + std::to_string(::getpid()) + "\n")) {
    std::fprintf(stderr, "cannot write %s\n", (data / "running").c_str());
    return 1;
  }
  std::fputs(lines.c_str(), stdout);
  std::fflush(stdout);
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  // Saves once requests have changed the lasting state: a program at rest
  // only reads (and repeats its reserve report), and the state, which holds
  // every stored object, is not written again for that. While changes keep
  // coming (an upload of many files) it is written at most every two
  // seconds, and once more at the end. The count is taken before the state,
  // so a change that lands in between is saved again on a later round. The
  // log is emptied each round so it does not grow.
  constexpr auto kSaveInterval = std::chrono::seconds(2);
  std::uint64_t saved_changes = service.lasting_changes();
  auto saved_at = std::chrono::steady_clock::now() - kSaveInterval;
  while (g_stop == 0) {
    if (service.wait_for_requests(1, std::chrono::milliseconds(200))) service.clear_requests();
    const std::uint64_t changes = service.lasting_changes();
    if (changes == saved_changes || std::chrono::steady_clock::now() - saved_at < kSaveInterval) continue;
    saved_changes = changes;
    saved_at = std::chrono::steady_clock::now();
    save();
  }
  service.stop();
  save();
  // What the file said no longer holds; the lock goes with the process.
  if (held >= 0) (void)rewrite_held(held, "");
  return 0;
}
