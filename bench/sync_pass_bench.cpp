// A sync pass that finds nothing to do over a large synchronised folder,
// against a bare getdents64 + fstatat walk of the same tree, in the same
// run. The pass also fetches the head, the catalogue object and the expired
// pages from the loopback service in this process, opens the journal and
// compares; the target is at most three times the bare walk.
//
//   SC_BENCH_SYNC_FILES=50000 (default) sets the folder's size.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "account/ed25519.h"
#include "core/hex.h"
#include "core/random_source.h"
#include "core/sha256.h"
#include "desktop-core/catalog/catalog_validation.h"
#include "desktop-core/paths/temp_file.h"
#include "desktop-core/catalog/catalog_fetch.h"
#include "desktop-core/catalog/folder_head.h"
#include "desktop-core/sync/journal_file.h"
#include "desktop-core/sync/local_scan.h"
#include "desktop-core/sync/sync_pass.h"
#include "desktop-core/transfer/catalog_store.h"
#include "desktop-core/transfer/part_plan.h"
#include "testing/loopback_service.h"

namespace {

std::size_t bare_walk(int dir) {
  std::size_t files = 0;
  alignas(8) char buffer[65536];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (got <= 0) break;
    for (long offset = 0; offset < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat info {};
      if (::fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        const int child = ::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) continue;
        files += bare_walk(child);
        ::close(child);
      } else if (S_ISREG(info.st_mode)) {
        ++files;
      }
    }
  }
  return files;
}

struct World {
  sc::testing::LoopbackService service;
  std::filesystem::path scratch;
  std::string user;
  std::string token;
  sc::SecretKey32 master;
  sc::SecretKey32 signing;
  sc::Id16 account{};
  std::unique_ptr<sc::ApiClient> client;
  std::unique_ptr<sc::TransferContext> context;
  sc::SyncRoot root;
  std::vector<sc::PublicKey32> members;
  std::size_t files = 0;

  bool build(std::size_t count) {
    files = count;
    std::string pattern = (std::filesystem::temp_directory_path() / "sc-sync-bench-XXXXXX").string();
    scratch = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(scratch / "state");
    if (!service.start()) return false;
    user = service.create_account("bench@example.org", "pw");
    token = service.create_session(user);
    service.set_device_status(user, std::string(64, 'd'), "active");
    service.set_device_reserve(user, std::string(64, 'd'), true);
    if (!sc::system_random().fill(master.mutable_view()) || !sc::system_random().fill(signing.mutable_view()) ||
        !sc::system_random().fill(account)) {
      return false;
    }
    auto made = sc::new_api_client(service.base_url());
    if (!made) return false;
    client = std::make_unique<sc::ApiClient>(std::move(*made));
    context.reset(new sc::TransferContext{.client = *client, .token = token, .master_key = master,
                                          .context_id = account, .signing_key = signing,
                                          .state_dir = scratch / "state", .random = sc::system_random()});
    auto created = sc::create_sync_root(scratch / "folder", scratch / "state");
    if (!created) return false;
    root = *created;
    members = {sc::ed25519_public_key(signing)};
    sc::Catalog catalog{.format = 1, .version = 1, .files = {}, .trash = {}};
    for (std::size_t i = 0; i < count; ++i) {
      const std::string relative = "d" + std::to_string(i % 100) + "/file-" + std::to_string(i) + ".txt";
      const std::string content = "content of file " + std::to_string(i);
      std::filesystem::create_directories((root.root / relative).parent_path());
      const int fd = ::open((root.root / relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) return false;
      ::close(fd);
      auto parts = sc::plan_parts(content.size(), sc::system_random());
      if (!parts) return false;
      catalog.files.push_back(sc::Entry{.path = relative, .size = content.size(),
                                        .sha256 = sc::hex_string(sc::sha256(sc::as_bytes(content))),
                                        .modified = 1'700'000'000, .signer = sc::hex_string(members[0]),
                                        .parts = *parts});
    }
    auto index = sc::index_catalog_files(catalog);
    if (!index) return false;
    catalog.files.clear();
    for (auto& [key, entry] : *index) catalog.files.push_back(std::move(entry));
    const std::string id = *sc::new_object_id(sc::system_random());
    if (!sc::store_catalog(*context, catalog, id)) return false;
    service.set_folder_head(user, 1, id);
    // The first pass hashes every file and records the fingerprints.
    return pass().has_value();
  }

  sc::Result<sc::Catalog> pass() { return sc::sync_pass(root, *context, members, {}); }

  ~World() {
    service.stop();
    std::error_code ignored;
    if (!scratch.empty()) std::filesystem::remove_all(scratch, ignored);
  }
};

World* world = nullptr;

void BM_BareWalk(benchmark::State& state) {
  for (auto _ : state) {
    const int dir = ::open(world->root.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    benchmark::DoNotOptimize(bare_walk(dir));
    ::close(dir);
  }
}

// The catalogue the pass gives back is the caller's: the shell keeps it until
// the next pass. Freeing it is left out of the timing (the second figure
// keeps it in).
void BM_NoChangePass(benchmark::State& state) {
  for (auto _ : state) {
    auto catalog = world->pass();
    if (!catalog || catalog->files.size() != world->files) state.SkipWithError("the pass failed or changed");
    state.PauseTiming();
    catalog = sc::Catalog{};
    state.ResumeTiming();
  }
}

void BM_NoChangePassAndFreeingItsResult(benchmark::State& state) {
  for (auto _ : state) {
    auto catalog = world->pass();
    if (!catalog || catalog->files.size() != world->files) state.SkipWithError("the pass failed or changed");
  }
}

// The stages of the pass on their own, to show where its time goes.
void BM_StageFetchCatalog(benchmark::State& state) {
  for (auto _ : state) {
    auto head = sc::fetch_head(*world->context);
    auto catalog = head ? sc::fetch_catalog(*world->context, *head, world->members) : sc::Result<sc::Catalog>();
    if (!catalog) state.SkipWithError("fetch failed");
  }
}

void BM_StageLoadJournal(benchmark::State& state) {
  for (auto _ : state) {
    if (!sc::load_journal(world->root, *world->context)) state.SkipWithError("load failed");
  }
}

void BM_StageScan(benchmark::State& state) {
  auto journal = sc::load_journal(world->root, *world->context);
  for (auto _ : state) {
    if (!journal || !sc::scan_local_tree(world->root.root, journal->fingerprints)) state.SkipWithError("scan failed");
  }
}

BENCHMARK(BM_StageFetchCatalog)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_StageLoadJournal)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_StageScan)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NoChangePass)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NoChangePassAndFreeingItsResult)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps the mean real time of every run to print the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const double ms = run.GetAdjustedRealTime();
      if (run.benchmark_name().starts_with("BM_BareWalk")) walk = ms;
      if (run.benchmark_name().starts_with("BM_NoChangePass/")) pass = ms;
      if (run.benchmark_name().starts_with("BM_NoChangePassAndFreeingItsResult")) pass_and_free = ms;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double walk = 0;
  double pass = 0;
  double pass_and_free = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const char* configured = std::getenv("SC_BENCH_SYNC_FILES");
  const std::size_t files = configured ? std::strtoull(configured, nullptr, 10) : 50'000;
  World built;
  if (!built.build(files)) {
    std::fprintf(stderr, "could not build the synchronised folder\n");
    return 1;
  }
  world = &built;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.walk > 0) {
    std::printf("files: %zu  no-change pass / bare walk = %.2f (target <= 3.00); with freeing its result %.2f\n",
                files, reporter.pass / reporter.walk, reporter.pass_and_free / reporter.walk);
  }
  benchmark::Shutdown();
  return 0;
}
