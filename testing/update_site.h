#pragma once
// A loopback HTTPS update site for the self-update tests: a test certificate
// authority and a certificate for 127.0.0.1 made with the openssl tool, and
// fixed replies per path (release JSON, installers, redirects) with a request
// log.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace sc::testing {

// Runs a program with its arguments, without a shell; its exit status, or -1
// when it could not be started or did not exit normally.
int run_program(const std::vector<std::string>& argv);

struct SiteReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Non-zero: the body is this many zero bytes, announced in Content-Length
  // and produced only as far as the client reads them.
  std::uint64_t announced_length = 0;
  // Send `body` chunked, without a Content-Length.
  bool chunked = false;
};

struct SiteRequest {
  std::string path;    // without the query
  std::string target;  // with the query
  std::string accept;  // the Accept header ("" when none)
};

class UpdateSite {
 public:
  // Makes the certificates in `dir` (which must exist) and serves on an
  // ephemeral port of 127.0.0.1; null when either fails.
  [[nodiscard]] static std::unique_ptr<UpdateSite> start(const std::filesystem::path& dir);
  ~UpdateSite();
  UpdateSite(const UpdateSite&) = delete;
  UpdateSite& operator=(const UpdateSite&) = delete;

  // "https://127.0.0.1:<port>" followed by the path.
  [[nodiscard]] std::string url(std::string_view path) const;
  // The test authority's certificate (PEM), the only root the client needs.
  [[nodiscard]] const std::string& ca_pem() const { return ca_pem_; }

  // The reply for a path; unknown paths answer 404.
  void set(const std::string& path, SiteReply reply);
  // Forgets every reply (the request log stays).
  void clear();
  [[nodiscard]] std::vector<SiteRequest> requests() const;
  [[nodiscard]] std::size_t count(std::string_view path) const;

 private:
  UpdateSite() = default;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::string ca_pem_;
  mutable std::mutex mutex_;
  std::map<std::string, SiteReply> replies_;
  std::vector<SiteRequest> requests_;
};

}  // namespace sc::testing
