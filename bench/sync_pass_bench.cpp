// A sync pass that finds nothing to do over a large synchronised folder,
// against a bare getdents64 + fstatat walk of the same tree, in the same
// run. The pass also fetches the head and the expired pages from the
// loopback service in this process (the catalogue object only when the head
// moved: as in the worker, the pass's memory is kept from pass to pass),
// opens the journal and compares.
//
// Targets, each printed as one line with its figure and PASS or FAIL:
// - the pass over the walk, walk and pass timed in turn within each run:
//   median over the runs at most 1.5, the slowest run at most 2.0;
// - resident memory of the process after 20 passes at most 150 MiB, and flat
//   from the second pass on. As in the worker, each result is kept until the
//   next pass and return_freed_memory runs after each pass (outside the
//   pass's timing; its own time is printed).
//
//   SC_BENCH_SYNC_FILES=50000 (default) sets the folder's size.
//   SC_BENCH_KEEP_FREED_MEMORY=1 leaves the memory a pass freed with the
//   allocator between passes instead of calling return_freed_memory, to
//   show what that call costs or saves.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "account/ed25519.h"
#include "bench/bench_figures.h"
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

  // Kept from pass to pass, as the worker keeps it.
  sc::PassMemory memory;

  sc::Result<sc::SharedCatalog> pass() {
    return sc::sync_pass(root, *context, members, {}, sc::system_clock(), {}, nullptr, &memory);
  }

  ~World() {
    service.stop();
    std::error_code ignored;
    if (!scratch.empty()) std::filesystem::remove_all(scratch, ignored);
  }
};

World* world = nullptr;

bool keep_freed_memory() { return std::getenv("SC_BENCH_KEEP_FREED_MEMORY") != nullptr; }

// VmRSS and VmHWM of this process in MiB.
struct Resident {
  double now = 0;
  double peak = 0;
};

Resident resident() {
  Resident out;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    const auto kib = [&line] { return std::strtod(line.c_str() + line.find(':') + 1, nullptr) / 1024.0; };
    if (line.starts_with("VmRSS:")) out.now = kib();
    if (line.starts_with("VmHWM:")) out.peak = kib();
  }
  return out;
}

// Starts the peak anew from what is resident now.
void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

constexpr int kMemoryPasses = 20;
constexpr double kMaxResidentMiB = 150;
constexpr double kFlatMiB = 10;

// Processor time (all threads of the process, the loopback service's
// included) and minor page faults, for figures that a loaded machine moves
// less than elapsed time.
struct Usage {
  double cpu_ms = 0;
  double faults = 0;
};

Usage usage_now() {
  struct rusage used {};
  ::getrusage(RUSAGE_SELF, &used);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return Usage{ms(used.ru_utime) + ms(used.ru_stime), static_cast<double>(used.ru_minflt)};
}

Usage operator-(const Usage& a, const Usage& b) { return Usage{a.cpu_ms - b.cpu_ms, a.faults - b.faults}; }

bool memory_target() {
  reset_peak();
  const Resident idle = resident();
  std::vector<double> after;
  std::vector<double> trim_ms;
  std::vector<double> pass_cpu_ms;
  std::vector<double> pass_faults;
  std::vector<double> walk_cpu_ms;
  sc::Result<sc::SharedCatalog> kept = std::unexpected(sc::ErrorCode::Unavailable);
  for (int i = 0; i < kMemoryPasses; ++i) {
    const Usage walk_start = usage_now();
    const int dir = ::open(world->root.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    benchmark::DoNotOptimize(bare_walk(dir));
    ::close(dir);
    const Usage pass_start = usage_now();
    walk_cpu_ms.push_back((pass_start - walk_start).cpu_ms);
    auto catalog = world->pass();
    const Usage pass_used = usage_now() - pass_start;
    pass_cpu_ms.push_back(pass_used.cpu_ms);
    pass_faults.push_back(pass_used.faults);
    if (!catalog || (*catalog)->files.size() != world->files) {
      std::fprintf(stderr, "the pass failed or changed\n");
      return false;
    }
    kept = std::move(catalog);  // the previous result goes now
    world->service.clear_requests();  // the loopback service's own log, not the client's memory
    const auto trim_start = std::chrono::steady_clock::now();
    if (!keep_freed_memory()) sc::return_freed_memory();  // as the worker does after each pass
    trim_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - trim_start).count());
    after.push_back(resident().now);
  }
  const Resident last = resident();
  // Flat: the last five passes hold no more than the five from the second
  // on, within a few MiB (threads of the loopback service free their reply
  // buffers at their own pace, so single figures wander).
  const auto mean = [&](std::size_t from) { return (after[from] + after[from + 1] + after[from + 2] + after[from + 3] + after[from + 4]) / 5; };
  const double growth = mean(after.size() - 5) - mean(1);
  const bool pass = after.back() <= kMaxResidentMiB && growth <= kFlatMiB;
  std::printf("resident MiB after each pass:");
  for (double mib : after) std::printf(" %.0f", mib);
  std::sort(trim_ms.begin(), trim_ms.end());
  // From the second pass on, as the memory target.
  const auto median_from_second = [](std::vector<double> values) {
    values.erase(values.begin());
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  const double pass_cpu = median_from_second(pass_cpu_ms);
  const double walk_cpu = median_from_second(walk_cpu_ms);
  std::printf(
      "processor time of the process, median of passes 2-%d: pass %.0f ms, bare walk %.0f ms (%.2fx); minor page "
      "faults per pass %.0f\n",
      kMemoryPasses, pass_cpu, walk_cpu, walk_cpu > 0 ? pass_cpu / walk_cpu : 0, median_from_second(pass_faults));
  std::printf("\nreturning freed memory after a pass: median %.1f ms (min %.1f, max %.1f)\n", trim_ms[trim_ms.size() / 2],
              trim_ms.front(), trim_ms.back());
  std::printf(
      "target: resident memory after %d no-change passes over %zu files | figure %.1f MiB (idle before %.1f, "
      "after pass 1 %.1f, after pass 2 %.1f, passes 16-20 over passes 2-6 %+.1f, peak %.1f) | target <= %.0f "
      "MiB, flat from pass 2 (within %.0f MiB) | %s\n",
      kMemoryPasses, world->files, after.back(), idle.now, after[0], after[1], growth, last.peak, kMaxResidentMiB,
      kFlatMiB, pass ? "PASS" : "FAIL");
  return pass;
}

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
    if (!catalog || (*catalog)->files.size() != world->files) state.SkipWithError("the pass failed or changed");
    state.PauseTiming();
    catalog = sc::SharedCatalog{};
    state.ResumeTiming();
  }
}

void BM_NoChangePassAndFreeingItsResult(benchmark::State& state) {
  for (auto _ : state) {
    auto catalog = world->pass();
    if (!catalog || (*catalog)->files.size() != world->files) state.SkipWithError("the pass failed or changed");
  }
}

// The pass and the bare walk timed in turn, so both meet the same load; the
// iteration time is the pass's, and "ratio" is the pass over the walk.
void BM_NoChangePassOverWalk(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  double walk_seconds = 0;
  double pass_seconds = 0;
  for (auto _ : state) {
    const auto walk_start = Clock::now();
    const int dir = ::open(world->root.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    benchmark::DoNotOptimize(bare_walk(dir));
    ::close(dir);
    const auto pass_start = Clock::now();
    auto catalog = world->pass();
    const auto pass_end = Clock::now();
    if (!catalog || (*catalog)->files.size() != world->files) state.SkipWithError("the pass failed or changed");
    catalog = sc::SharedCatalog{};
    if (!keep_freed_memory()) sc::return_freed_memory();  // as the worker does after each pass
    walk_seconds += std::chrono::duration<double>(pass_start - walk_start).count();
    pass_seconds += std::chrono::duration<double>(pass_end - pass_start).count();
    state.SetIterationTime(std::chrono::duration<double>(pass_end - pass_start).count());
  }
  state.counters["ratio"] = walk_seconds > 0 ? pass_seconds / walk_seconds : 0;
  state.counters["walk_ms"] = state.iterations() > 0 ? walk_seconds * 1000 / state.iterations() : 0;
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

BENCHMARK(BM_NoChangePassOverWalk)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(2.0)
    ->Repetitions(7)
    ->ReportAggregatesOnly(false)
    ->DisplayAggregatesOnly(false);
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
      if (run.benchmark_name().starts_with("BM_NoChangePassOverWalk") && run.run_type == Run::RT_Iteration &&
          !run.error_occurred) {
        if (auto it = run.counters.find("ratio"); it != run.counters.end()) ratios.push_back(it->second.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double walk = 0;
  double pass = 0;
  double pass_and_free = 0;
  std::vector<double> ratios;  // one per run of the pass over the walk
};

using sc::bench::load_average;

}  // namespace

int main(int argc, char** argv) {
  sc::map_large_blocks_apart();  // as the worker does when it starts
  const char* configured = std::getenv("SC_BENCH_SYNC_FILES");
  const std::size_t files = configured ? std::strtoull(configured, nullptr, 10) : 50'000;
  World built;
  if (!built.build(files)) {
    std::fprintf(stderr, "could not build the synchronised folder\n");
    return 1;
  }
  world = &built;
  benchmark::Initialize(&argc, argv);
  // First, while the process has run nothing but the folder's first pass.
  const double memory_load = load_average();
  const bool memory = memory_target();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.walk > 0) {
    std::printf("files: %zu  no-change pass / bare walk = %.2f; with freeing its result %.2f\n", files,
                reporter.pass / reporter.walk, reporter.pass_and_free / reporter.walk);
  }
  bool speed = true;
  if (reporter.ratios.size() >= 5) {
    const sc::bench::Spread r = sc::bench::spread_of(reporter.ratios);
    speed = r.median <= 1.5 && r.max <= 2.0;
    std::printf(
        "target: no-change pass over %zu files, over a bare getdents+fstatat walk | figure median %.2fx (min %.2f, "
        "max %.2f over %zu runs; load %.1f) | target median <= 1.50x, max <= 2.00x | %s\n",
        files, r.median, r.min, r.max, reporter.ratios.size(), load_average(), speed ? "PASS" : "FAIL");
  }
  std::printf("(memory measured at load %.1f)\n", memory_load);
  benchmark::Shutdown();
  return memory && speed ? 0 : 1;
}
