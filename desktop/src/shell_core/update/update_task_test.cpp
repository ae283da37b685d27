/*
 * Runs the update task against real loopback servers and checks what it leaves behind. The
 * configuration comes from service_, the release and installer from site_, an HTTPS site whose CA
 * the settings trust; host, clock, idle time and sleeper are fakes. SetUp() starts both servers
 * and publishes a good release. A test then changes one thing, calls run() and reads the host's
 * records, the files under data() and the servers' request lists. The fake sleeper refuses its
 * first wait, so a run covers one pass of the task.
 */
#include "desktop/src/shell_core/update/update_task.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/src/shell_core/update/install_timing.h"
#include "desktop/src/shell_core/update/update_files.h"
#include "desktop/src/shell_core/update/updater.h"
#include "desktop/src/shell_core/update/update_test_support.h"
#include "testing/loopback_service.h"

namespace sc::shell::update {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::FakeHost;
using test::FakeIdle;
using test::FakeSleeper;
using test::MinisignKey;
using test::TempDir;
using sc::testing::SiteReply;

constexpr std::uint64_t kNow = 1'800'000'000;

// Counts the calls and reports success, so the install path can run to its end without restarting
// the test program.
class RecordingRestarter final : public Restarter {
 public:
  int restarts = 0;
  Status restart() override {
    ++restarts;
    return {};
  }
};

// The view fields the tray item follows, written by the host.
class ViewItem final : public UpdateItemHost {
 public:
  explicit ViewItem(const FakeHost& host) : host_(host) {}
  bool enabled = false;
  // Only the last offer counts, and one with an empty version means that nothing is ready.
  bool update_ready() override { return !host_.offers.empty() && !host_.offers.back().version.empty(); }
  void set_update_item_enabled(bool on) override { enabled = on; }

 private:
  const FakeHost& host_;
};

class UpdateTask : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed key generation has to stop the test here: sign_file() returns empty text when the
    // tool fails, and the refusal tests would then pass for the wrong reason.
    ASSERT_TRUE(key_.ok());
    ASSERT_TRUE(other_key_.ok());
    std::filesystem::create_directories(dir_.path() / "site");
    site_ = sc::testing::UpdateSite::start(dir_.path() / "site");
    ASSERT_TRUE(site_);
    ASSERT_TRUE(service_.start());
    // The installer is a real shell script that writes its first argument to the marker file.
    // printf '%s' adds no newline, so the marker can be compared with the flag exactly.
    installer_ = "#!/bin/sh\nprintf '%s' \"$1\" > '" + marker().string() + "'\n";
    serve_defaults();
  }

  // The good release, its installer and a configuration pointing at them.
  void serve_defaults() {
    // Clearing comes first because the calls below fill the site again. Tests that loop over cases
    // call this between them, so that one case's replies do not serve the next.
    site_->clear();
    settings_.running_version = "0.2.0";
    settings_.server_url = service_.base_url();
    settings_.public_key = key_.setting();
    settings_.site_roots_pem = site_->ca_pem();
    set_update_site(site_->url("/release.json?v={{current_version}}&p={{target}}-{{arch}}"));
    serve_release("0.3.0", site_->url("/installer.bin"), key_.sign(installer_));
    site_->set("/installer.bin", SiteReply{200, installer_, "application/octet-stream", {}});
    clock_.now = kNow;
  }

  std::filesystem::path marker() const { return dir_.path() / "marker"; }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  UpdateFiles files() const { return UpdateFiles(data()); }

  // Without a site the task still fetches the configuration but has nowhere to ask for a release.
  // The default of 6 hours differs from the 4-hour retry, so a wait shows which of the two was
  // used.
  void set_update_site(std::optional<std::string> site, std::uint64_t hours = 6) {
    sc::testing::ServiceConfig config;
    config.update_site = std::move(site);
    config.update_hours = hours;
    service_.set_config(config);
  }

  // The extra text lands between the signature's closing quote and the final brace, so it has to
  // start with a comma, as in ,"important":true.
  std::string release_json(std::string_view version, std::string_view url, std::string_view signature,
                           std::string_view extra = "") {
    return std::string(R"({"version":")") + std::string(version) +
           R"(","notes":"Новая версия","pub_date":"2026-12-01T00:00:00Z","url":")" + std::string(url) +
           R"(","signature":")" + std::string(signature) + "\"" + std::string(extra) + "}";
  }
  void serve_release(std::string_view version, std::string_view url, std::string_view signature) {
    site_->set("/release.json", SiteReply{200, release_json(version, url, signature), "application/json", {}});
  }

  // One run of the task: it ends at its first wait.
  FakeSleeper run(FakeHost& host, const UpdateTaskSettings& settings) {
    // Made with no passes, the sleeper answers false to the first wait. Its list therefore holds
    // one duration, or none when the task returned before waiting.
    FakeSleeper sleeper;
    run_update_task(settings, data(), UpdateTaskSeams{&host, &clock_, &idle_, &sleeper});
    return sleeper;
  }
  FakeSleeper run(FakeHost& host) { return run(host, settings_); }

  bool no_pending_files() const {
    return !std::filesystem::exists(files().pending_json) && !std::filesystem::exists(files().pending_bin);
  }
  std::size_t config_fetches() const {
    std::size_t n = 0;
    for (const auto& r : service_.requests()) n += r.path == "/v1/config" ? 1 : 0;
    return n;
  }

  // The folder is declared before the keys because their initializers use its path. Members are
  // destroyed in reverse order, so it is also removed after the site and the service are gone.
  TempDir dir_;
  MinisignKey key_{dir_.path() / "key"};
  MinisignKey other_key_{dir_.path() / "other"};
  std::unique_ptr<sc::testing::UpdateSite> site_;
  sc::testing::LoopbackService service_;
  std::string installer_;
  UpdateTaskSettings settings_;
  FakeClock clock_;
  FakeIdle idle_;
};

TEST_F(UpdateTask, GoodReleaseIsDownloadedStoredOfferedInstalledAndReported) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    // Both signature formats go through the same steps. Stored files and the marker are removed
    // first, or the second pass could succeed on what the first one left.
    std::filesystem::remove_all(data());
    std::filesystem::remove(marker());
    serve_release("0.3.0", site_->url("/installer.bin"), key_.sign(installer_, legacy));

    FakeHost host;
    // The request makes the install due at once, so the task hands the update over and returns
    // without a wait.
    host.wish.update_requested = true;
    const FakeSleeper sleeper = run(host);
    EXPECT_TRUE(sleeper.waits.empty());

    // Asked with the placeholders filled in and the right Accept headers.
    const auto requests = site_->requests();
    // Requests of both passes add up in the site's list, so the last two are the ones of this run.
    // The size check keeps the subtraction below from wrapping.
    ASSERT_GE(requests.size(), 2u);
    const auto& release = requests[requests.size() - 2];
    EXPECT_EQ(release.target, "/release.json?v=0.2.0&p=" + platform_key(this_platform("0.2.0")));
    EXPECT_EQ(release.accept, "application/json");
    EXPECT_EQ(requests.back().path, "/installer.bin");
    EXPECT_EQ(requests.back().accept, "application/octet-stream");

    // Stored as pending, owner-only.
    EXPECT_EQ(test::read_text(files().pending_bin), installer_);
    auto pending = read_pending(test::read_text(files().pending_json));
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->version, "0.3.0");
    EXPECT_EQ(pending->ready_at, kNow);
    struct stat st {};
    ASSERT_EQ(::stat(files().pending_bin.c_str(), &st), 0);
    // The mask drops the file type bits, leaving only the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Offered in the view and the tray.
    ASSERT_EQ(host.offers.size(), 1u);
    EXPECT_EQ(host.offers[0].version, "0.3.0");
    EXPECT_EQ(host.offers[0].notes, "Новая версия");
    ViewItem item(host);
    FakeSleeper once;
    refresh_update_item(item, once);
    EXPECT_TRUE(item.enabled);

    // Installed on request by the worker.
    ASSERT_EQ(host.sent.size(), 1u);
    MemfdInstallerRunner runner;
    RecordingRestarter restarter;
    auto key = parse_update_public_key(key_.setting());
    ASSERT_TRUE(key);
    // The test plays the worker here: it takes the action kept by the fake host and installs it
    // with the real runner.
    ASSERT_TRUE(install_pending_update(std::move(host.sent[0]), InstallSeams{*key, &runner, &restarter}));
    // The marker holds the script's first argument, so this shows both that the installer ran and
    // that it was given the quiet flag.
    EXPECT_EQ(test::read_text(marker()), kQuietFlag);
    EXPECT_EQ(restarter.restarts, 1);
    EXPECT_EQ(test::read_text(files().installed), "0.3.0");
    EXPECT_TRUE(no_pending_files());

    // The next start, as the new version, reports it once.
    FakeHost next;
    UpdateTaskSettings updated = settings_;
    // The running version now equals the one in the installed file, which is what brings the
    // notice. Removing that file afterwards keeps a later start from repeating it.
    updated.running_version = "0.3.0";
    (void)run(next, updated);
    EXPECT_EQ(next.notices, std::vector<std::string>{"Обновлено до 0.3.0"});
    EXPECT_FALSE(std::filesystem::exists(files().installed));
  }
}

TEST_F(UpdateTask, RefusedReleasesLeaveNoPendingFiles) {
  const std::string good_signature = key_.sign(installer_);
  std::string flipped = installer_;
  // The script ends with the marker's path, a quote and a newline, so the third byte from the end
  // is the last letter of "marker": 'r' (0x72) becomes 's' (0x73). The length stays the same.
  flipped[flipped.size() - 3] ^= 0x01;
  std::string edited_file = key_.sign_file(installer_);
  // The leading newline keeps the search from matching inside "untrusted comment: " on the first
  // line. The searched text is 18 characters long, so the insertion lands right before the
  // comment's own words. Only the global signature covers those words; the signature of the
  // installer itself still fits.
  edited_file.insert(edited_file.find("\ntrusted comment: ") + 18, "edited ");
  const std::string edited = base64_encode(as_bytes(edited_file));
  const std::string signature_file = key_.sign_file(installer_);
  // The cut is made before the encoding, so the setting is still valid base64 and it is the
  // signature file inside that is incomplete.
  const std::string truncated = base64_encode(as_bytes(signature_file.substr(0, signature_file.size() - 20)));
  const std::string http_url = service_.base_url() + "/installer.bin";
  const std::string user_url = site_->url("/installer.bin");
  const std::string with_user = "https://user@" + user_url.substr(8);
  const std::string with_fragment = user_url + "#part";
  // The padding alone is 1 MiB, so the whole reply exceeds kReleaseReplyLimit. Version, address
  // and signature are good, which leaves the size as the only reason to refuse it.
  const std::string oversize =
      release_json("0.3.0", user_url, good_signature, std::string(",\"pad\":\"") + std::string(1 << 20, 'x') + "\"");

  struct Case {
    const char* name;
    std::function<void()> serve;
    // True where the release is accepted and the refusal comes during or after the download; false
    // where the installer must not be requested at all.
    bool installer_fetched;
  };
  // The over-size cases cover both checks in CappedBody: an announced length is refused at the
  // head, and a reply without one is stopped while its body arrives.
  const Case cases[] = {
      {"one flipped byte",
       [&] { site_->set("/installer.bin", SiteReply{200, flipped, "application/octet-stream", {}}); }, true},
      {"another key", [&] { serve_release("0.3.0", user_url, other_key_.sign(installer_)); }, true},
      {"edited trusted comment", [&] { serve_release("0.3.0", user_url, edited); }, true},
      {"truncated signature", [&] { serve_release("0.3.0", user_url, truncated); }, true},
      {"redirected release",
       [&] {
         // The target of the redirect is a release the task would accept, so following the
         // redirect would show up as a request and an offer.
         site_->set("/moved.json", SiteReply{200, release_json("0.3.0", user_url, good_signature), "application/json", {}});
         site_->set("/release.json", SiteReply{302, "", "text/plain", {{"Location", "/moved.json"}}});
       },
       false},
      {"redirected installer",
       [&] {
         site_->set("/installer.bin", SiteReply{302, "", "text/plain", {{"Location", "/moved.bin"}}});
         site_->set("/moved.bin", SiteReply{200, installer_, "application/octet-stream", {}});
       },
       true},
      {"http installer URL", [&] { serve_release("0.3.0", http_url, good_signature); }, false},
      {"installer URL with user", [&] { serve_release("0.3.0", with_user, good_signature); }, false},
      {"installer URL with fragment", [&] { serve_release("0.3.0", with_fragment, good_signature); }, false},
      {"over-size release reply",
       [&] { site_->set("/release.json", SiteReply{200, oversize, "application/json", {}}); }, false},
      {"over-size release reply without a length",
       [&] { site_->set("/release.json", SiteReply{200, oversize, "application/json", {}, 0, true}); }, false},
      {"over-size installer",
       [&] { site_->set("/installer.bin", SiteReply{200, "", "application/octet-stream", {}, kInstallerLimit + 1}); },
       true},
      {"equal version", [&] { serve_release("0.2.0", user_url, good_signature); }, false},
      {"older version", [&] { serve_release("0.1.0", user_url, good_signature); }, false},
      {"no update (204)", [&] { site_->set("/release.json", SiteReply{204, "", "application/json", {}}); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data());
    serve_defaults();
    service_.clear_requests();
    // The case runs after the defaults because it replaces just one part of the good setup.
    c.serve();
    const std::size_t before = site_->count("/installer.bin");

    FakeHost host;
    // With the request set, a release accepted by mistake would be sent to the worker as well as
    // offered.
    host.wish.update_requested = true;
    const FakeSleeper sleeper = run(host);

    EXPECT_TRUE(no_pending_files());
    EXPECT_TRUE(host.offers.empty());
    EXPECT_TRUE(host.sent.empty());
    // A refused release leads to the configured interval of 6 hours, not to the shorter wait used
    // when the configuration cannot be fetched.
    EXPECT_EQ(sleeper.waits, std::vector<std::chrono::milliseconds>{6h});
    EXPECT_EQ(site_->count("/installer.bin") - before, c.installer_fetched ? 1u : 0u);
    EXPECT_EQ(site_->count("/moved.json") + site_->count("/moved.bin"), 0u);
    // The plain HTTP installer address points at the service, so a request for it would be seen
    // here and not at the site.
    for (const auto& r : service_.requests()) EXPECT_NE(r.path, "/installer.bin");
  }
}

TEST_F(UpdateTask, RefusedUpdateSitesAreNeverAsked) {
  const std::string base = site_->url("/release.json");
  for (const std::string& site :
       {"http://" + base.substr(8), "https://user@" + base.substr(8), "https://u:p@" + base.substr(8), base + "#x",
        std::string()}) {
    SCOPED_TRACE(site);
    // Five hours is neither the default nor the retry time, so the wait below proves that the
    // configuration was read and only its site was refused.
    set_update_site(site, 5);
    const std::size_t before = site_->requests().size();
    FakeHost host;
    const FakeSleeper sleeper = run(host);
    EXPECT_EQ(site_->requests().size(), before);
    EXPECT_EQ(sleeper.waits, std::vector<std::chrono::milliseconds>{5h});
  }
}

TEST_F(UpdateTask, CheckIntervalFollowsTheConfiguration) {
  struct Case {
    std::optional<std::string> site;
    std::uint64_t hours;
    std::chrono::milliseconds wait;
  };
  // Covers both ends of the clamp: 0 becomes 1 hour and 10'000 becomes 168, while 5, 24 and 168
  // stay as they are.
  const Case cases[] = {
      {std::nullopt, 24, 24h}, {std::nullopt, 0, 1h}, {std::nullopt, 168, 168h}, {std::nullopt, 10'000, 168h},
      {std::nullopt, 5, 5h},
  };
  for (const auto& c : cases) {
    set_update_site(c.site, c.hours);
    const std::size_t before = site_->requests().size();
    FakeHost host;
    EXPECT_EQ(run(host).waits, std::vector<std::chrono::milliseconds>{c.wait}) << c.hours;
    EXPECT_EQ(site_->requests().size(), before);
  }

  // An unreachable service: the next fetch after four hours.
  UpdateTaskSettings unreachable = settings_;
  // The test counts on nothing listening on this port. With no configuration read, the wait is
  // kConfigRetry, 14'400 s.
  unreachable.server_url = "http://127.0.0.1:1";
  FakeHost host;
  EXPECT_EQ(run(host, unreachable).waits, std::vector<std::chrono::milliseconds>{14'400s});
}

TEST_F(UpdateTask, StoredPendingUpdateIsOfferedWithoutAnyCheck) {
  std::filesystem::create_directories(files().folder);
  auto manifest = json::parse(release_json("0.3.0", site_->url("/installer.bin"), key_.sign(installer_),
                                           R"(,"important":true)"));
  ASSERT_TRUE(manifest);
  test::write_text(files().pending_bin, installer_);
  // Ready exactly 86'400 s before the fake clock's time, so the update sits right on the one-day
  // boundary and must already count as due.
  test::write_text(files().pending_json, write_pending(Pending{manifest->root(), "0.3.0", kNow - 86'400}));

  FakeHost host;  // nobody asks: the important rule makes it due after a day
  const std::size_t site_requests = site_->requests().size();
  (void)run(host);
  EXPECT_EQ(config_fetches(), 0u);
  EXPECT_EQ(site_->requests().size(), site_requests);
  ASSERT_EQ(host.offers.size(), 1u);
  EXPECT_TRUE(host.offers[0].important);
  ASSERT_EQ(host.sent.size(), 1u);
  EXPECT_EQ(as_text(host.sent[0].installer), installer_);
}

TEST_F(UpdateTask, UnusablePendingFilesAreRemovedAndTheLoopChecks) {
  auto manifest = json::parse(release_json("0.3.0", site_->url("/installer.bin"), key_.sign(installer_)));
  ASSERT_TRUE(manifest);
  const std::string record = write_pending(Pending{manifest->root(), "0.3.0", kNow});
  struct Case {
    const char* name;
    std::optional<std::string> json;
    std::optional<std::string> bin;
    std::string running;
    // An installer without a record is left in place; in the other cases both files must be gone.
    bool bin_stays;
  };
  const Case cases[] = {
      {"json without installer", record, std::nullopt, "0.2.0", false},
      {"installer without json", std::nullopt, installer_, "0.2.0", true},
      {"not newer any more", record, installer_, "0.3.0", false},
      {"other version in the record",
       write_pending(Pending{manifest->root(), "0.3.1", kNow}), installer_, "0.2.0", false},
      {"installer changed on disk", record, installer_ + " ", "0.2.0", false},
      {"malformed record", std::string("{"), installer_, "0.2.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data());
    std::filesystem::create_directories(files().folder);
    if (c.json) test::write_text(files().pending_json, *c.json);
    if (c.bin) test::write_text(files().pending_bin, *c.bin);
    // A download could write new pending files and hide whether the old ones were removed.
    set_update_site(std::nullopt);  // the loop fetches but does not download
    service_.clear_requests();
    FakeHost host;
    UpdateTaskSettings settings = settings_;
    settings.running_version = c.running;
    (void)run(host, settings);
    EXPECT_TRUE(host.offers.empty());
    // One fetch shows that the task went on to its loop after dropping the files.
    EXPECT_EQ(config_fetches(), 1u);
    EXPECT_FALSE(std::filesystem::exists(files().pending_json));
    EXPECT_EQ(std::filesystem::exists(files().pending_bin), c.bin_stays);
  }
}

TEST_F(UpdateTask, InstalledMarkerMustMatchExactly) {
  std::filesystem::create_directories(files().folder);
  set_update_site(std::nullopt);
  // The text differs from the running version only by the newline. That is enough for no notice,
  // and the file stays.
  test::write_text(files().installed, "0.2.0\n");
  FakeHost host;
  (void)run(host);
  EXPECT_TRUE(host.notices.empty());
  EXPECT_TRUE(std::filesystem::exists(files().installed));
}

TEST_F(UpdateTask, SecondCopyWithoutTheLockDoesNoUpdateWork) {
  std::filesystem::create_directories(files().folder);
  // This matches the running version, so a task that got past the lock would report it and remove
  // the file.
  test::write_text(files().installed, "0.2.0");
  // The lock is held in the same process as the run, so the test relies on a second acquire
  // failing there too.
  auto held = UpdateLock::acquire(files().lock);  // the first copy
  ASSERT_TRUE(held);
  FakeHost host;
  host.wish.update_requested = true;
  const std::size_t site_requests = site_->requests().size();
  const FakeSleeper sleeper = run(host);
  // No wait at all means that the task returned at its start instead of trying again later.
  EXPECT_TRUE(sleeper.waits.empty());
  EXPECT_EQ(config_fetches(), 0u);
  EXPECT_EQ(site_->requests().size(), site_requests);
  EXPECT_TRUE(host.notices.empty());
  EXPECT_TRUE(host.offers.empty());
  EXPECT_TRUE(std::filesystem::exists(files().installed));
  EXPECT_TRUE(no_pending_files());

  // Once the first copy ends, the lock is free again.
  held.reset();
  EXPECT_TRUE(UpdateLock::acquire(files().lock));
}

}  // namespace
}  // namespace sc::shell::update
