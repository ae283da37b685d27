/*
 * Asks an update site for a release and fetches its installer. build_updater() checks and fills in
 * the address once, check() turns the reply into a ReleaseUpdate, and download() takes that value
 * and returns bytes only after their signature was verified. Both requests go through get(), where
 * CappedBody limits how much of a reply is kept in memory.
 */
#include "desktop/src/shell_core/update/updater.h"

#include <curl/curl.h>

#include <memory>

namespace sc::shell::update {
namespace {

// Owns the list for the length of one request. libcurl does not copy header lists, so it has to
// outlive the exchange.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool append(const char* line) {
    curl_slist* next = curl_slist_append(list, line);
    // On failure curl returns null and leaves the old list as it was, so list is kept and still
    // freed by the destructor.
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// Collects a reply's body up to a limit; a longer reply (announced or
// arriving) stops the transfer.
class CappedBody final : public ReplyHandler {
 public:
  explicit CappedBody(std::uint64_t limit) : limit_(limit) {}

  bool on_head(int status, std::optional<std::string_view> content_length, bool repeated) override {
    status_ = status;
    if (repeated) return false;
    if (content_length) {
      std::uint64_t announced = 0;
      for (char c : *content_length) {
        // Testing the limit before each further digit keeps the number from overflowing, however
        // many digits arrive.
        if (c < '0' || c > '9' || announced > limit_) return false;
        announced = announced * 10 + static_cast<std::uint64_t>(c - '0');
      }
      // For the installer limit of 1'073'741'824, an announced 1'073'741'825 ends up here, while
      // the limit itself passes.
      if (announced > limit_) {
        over_ = true;
        return false;
      }
      body_.reserve(static_cast<std::size_t>(announced));
    }
    return true;
  }
  bool on_body(ByteView chunk) override {
    // body_ never grows past limit_, so the subtraction cannot wrap. A body of exactly limit_
    // bytes is accepted.
    if (chunk.size() > limit_ - body_.size()) {
      over_ = true;
      return false;
    }
    append_bytes(body_, chunk);
    return true;
  }

  int status() const { return status_; }
  bool over() const { return over_; }
  Bytes& body() { return body_; }

 private:
  std::uint64_t limit_;
  int status_ = 0;
  bool over_ = false;
  Bytes body_;
};

// One GET; the body when the status is 200 to 299 (or 204 as an empty
// success); Unavailable for transport failures and other statuses.
Result<std::optional<Bytes>> get(HttpAgent& agent, const std::string& url, const char* accept,
                                 std::uint64_t limit) {
  HeaderList headers;
  // An empty "Expect:" tells libcurl not to send that header.
  if (!headers.append(accept) || !headers.append("Expect:")) return std::unexpected(ErrorCode::Io);
  CappedBody reply(limit);
  const ExchangeOutcome outcome = agent.exchange("GET", url, headers.list, RequestBody{}, reply);
  // Tested before the outcome so that an over-size reply is reported as Invalid and not as a
  // transport failure.
  if (reply.over()) return std::unexpected(ErrorCode::Invalid);
  if (!outcome.completed) return std::unexpected(ErrorCode::Unavailable);
  // Has to come before the range test, since 204 lies within 200 to 299.
  if (outcome.status == 204) return std::optional<Bytes>();
  if (outcome.status < 200 || outcome.status > 299) return std::unexpected(ErrorCode::Unavailable);
  return std::optional<Bytes>(std::move(reply.body()));
}

}  // namespace

std::optional<Updater> build_updater(const UpdaterSettings& settings, std::string_view site) {
  if (!is_https_endpoint(site)) return std::nullopt;
  std::string endpoint = fill_placeholders(site, settings.platform);
  // Checked again because the filled-in values become part of the address.
  if (!is_https_endpoint(endpoint)) return std::nullopt;
  AgentTimeouts timeouts;
  timeouts.connect = kUpdateRequestTimeout;
  timeouts.idle = kUpdateRequestTimeout;
  timeouts.whole = kUpdateRequestTimeout;
  auto agent = HttpAgent::create(timeouts, "https", settings.site_roots_pem);
  if (!agent) return std::nullopt;
  return Updater(settings, std::move(endpoint), std::move(*agent));
}

Result<std::optional<ReleaseUpdate>> Updater::check() {
  auto body = get(agent_, endpoint_, "Accept: application/json", kReleaseReplyLimit);
  if (!body) return std::unexpected(body.error());
  if (!*body) return std::optional<ReleaseUpdate>();
  auto document = json::parse(ByteView(**body), json::ParseOptions{.max_bytes = kReleaseReplyLimit});
  if (!document) return std::unexpected(ErrorCode::Invalid);
  // The platform values include the running version, against which the release is compared.
  return prepare_update(document->root(), settings_.platform);
}

Result<Bytes> Updater::download(const ReleaseUpdate& update) {
  // The address comes from the site's reply, so it must pass the same rule as the site's own.
  if (!is_https_endpoint(update.url)) return std::unexpected(ErrorCode::Invalid);
  auto body = get(agent_, update.url, "Accept: application/octet-stream", kInstallerLimit);
  if (!body) return std::unexpected(body.error());
  // 204 carries no installer.
  if (!*body) return std::unexpected(ErrorCode::Unavailable);
  if (auto verified = verify_minisign(settings_.key, update.signature, **body); !verified) {
    return std::unexpected(verified.error());
  }
  return std::move(**body);
}

}  // namespace sc::shell::update
