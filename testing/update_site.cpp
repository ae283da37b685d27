#include "testing/update_site.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include <httplib.h>

extern char** environ;

namespace sc::testing {

int run_program(const std::vector<std::string>& argv) {
  // posix_spawnp() wants pointers to non-const characters, so they point into this copy, which
  // must stay unchanged until the spawn. `argv` must hold at least the program's name.
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (auto& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  // The tools' own messages would only fill the test log.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait, so it is repeated until the child has been collected.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool make_certificates(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  {
    std::ofstream ext(dir / "site.ext");
    // Clients check an IP address against the subjectAltName entry. It is given at signing because
    // `x509 -req` does not take extensions over from the request by default.
    ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  const std::string curve = "ec_paramgen_curve:prime256v1";
  // The order matters: the last command signs with the files the first two wrote, and && ends at
  // the first failure. With -nodes the keys have no pass phrase to ask for.
  return run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout",
                      d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=Update Test Authority",
                      "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                      "keyUsage=critical,keyCertSign,cRLSign"}) == 0 &&
         run_program({"openssl", "req", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout",
                      d + "/site.key", "-out", d + "/site.csr", "-subj", "/CN=127.0.0.1"}) == 0 &&
         run_program({"openssl", "x509", "-req", "-in", d + "/site.csr", "-CA", d + "/ca.pem", "-CAkey",
                      d + "/ca.key", "-CAcreateserial", "-out", d + "/site.pem", "-days", "2", "-extfile",
                      d + "/site.ext"}) == 0;
}

}  // namespace

std::unique_ptr<UpdateSite> UpdateSite::start(const std::filesystem::path& dir) {
  if (!make_certificates(dir)) return nullptr;
  std::unique_ptr<UpdateSite> site(new UpdateSite());
  site->ca_pem_ = read_text(dir / "ca.pem");
  site->server_ =
      std::make_unique<httplib::SSLServer>((dir / "site.pem").c_str(), (dir / "site.key").c_str());
  if (!site->server_->is_valid()) return nullptr;
  // The object stays at this address when the unique_ptr is moved, so the handler and the thread
  // can keep the pointer.
  UpdateSite* self = site.get();
  site->server_->Get(".*", [self](const httplib::Request& request, httplib::Response& response) {
    SiteReply reply;
    {
      std::lock_guard lock(self->mutex_);
      // Logged before the lookup, so requests answered with 404 are counted too.
      self->requests_.push_back({request.path, request.target, request.get_header_value("Accept")});
      auto found = self->replies_.find(request.path);
      if (found == self->replies_.end()) {
        response.status = 404;
        return;
      }
      // Copied under the lock, so a later set() or clear() cannot change a reply being built.
      reply = found->second;
    }
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    if (reply.status == 204) return;
    if (reply.announced_length != 0) {
      response.set_content_provider(
          static_cast<std::size_t>(reply.announced_length), reply.content_type,
          [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            static const std::string zeros(64 * 1024, '\0');
            (void)offset;
            // Called again until the announced length is reached: 100,000 bytes go out as 65,536
            // and then 34,464.
            return sink.write(zeros.data(), std::min(length, zeros.size()));
          });
      return;
    }
    if (reply.chunked) {
      // The provider runs after this handler has returned and `reply` is gone, so it shares
      // ownership of the body.
      auto body = std::make_shared<std::string>(reply.body);
      response.set_chunked_content_provider(reply.content_type, [body](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= body->size()) {
          sink.done();
          return true;
        }
        return sink.write(body->data() + offset, std::min<std::size_t>(64 * 1024, body->size() - offset));
      });
      return;
    }
    response.set_content(reply.body, reply.content_type);
  });
  site->port_ = site->server_->bind_to_any_port("127.0.0.1");
  if (site->port_ <= 0) return nullptr;
  site->thread_ = std::thread([self] { self->server_->listen_after_bind(); });
  return site;
}

UpdateSite::~UpdateSite() {
  // The thread exists only once start() has bound a port. Without this check, a site given up
  // earlier would wait forever for a loop that never begins.
  if (server_ && thread_.joinable()) {
    // stop() only reaches a server whose accept loop has begun.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_->stop();
  }
  if (thread_.joinable()) thread_.join();
}

std::string UpdateSite::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void UpdateSite::set(const std::string& path, SiteReply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

void UpdateSite::clear() {
  std::lock_guard lock(mutex_);
  replies_.clear();
}

std::vector<SiteRequest> UpdateSite::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t UpdateSite::count(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // Compares without the query, so "/a?x=1" counts for "/a".
  for (const auto& r : requests_) n += r.path == path ? 1 : 0;
  return n;
}

}  // namespace sc::testing
