// A first sync of many small files between two computers of one account,
// against the loopback test service in this process: one computer uploads
// a backlog of new files through sync passes, the other downloads them
// through its own passes. Each side is reported as a ratio to a raw
// per-file write+fsync of the same files (open, write, fsync, close into a
// fresh folder): the median of the raw runs of this process, two per run,
// one before the upload and one after the download, so that the disk's
// drift over the runs moves the baseline rather than single ratios. Every
// run uses a new account and new folders, so no run sees another's
// catalogue or objects; the folders of every run are removed together at
// the end.
//
// The upload line also names the floor that the upload's rules leave on
// this machine's disk, measured in the same run after both sides: per file
// its sealed size written into the pass's one temporary file in a state
// folder (emptied again for the next), and one receipt appended and
// flushed.
//
// The service keeps its objects in memory (/dev/shm) when it can: a real
// service stores them on its own machine, not on the disk whose writes and
// flushes the client's figures are measured against.
//
// Beside the targets it reports what one request to the in-process service
// costs at all: the median of a run's trivial requests (GET /v1/storage,
// nothing to store or read), timed after both sides. An upload needs two
// requests per file (the reservation and the part) and a download one.
//
//   SC_BENCH_SMALL_FILES=5000 (default) sets the backlog's size;
//   SC_BENCH_SMALL_RUNS=5 (default) the number of runs;
//   SC_BENCH_SMALL_SERVICE_ON_DISK=1 keeps the service's objects on the
//   benchmark's own disk (the temporary folder) instead.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "account/ed25519.h"
#include "bench/bench_figures.h"
#include "core/random_source.h"
#include "core/secret.h"
#include "desktop-core/catalog/transfer_context.h"
#include "desktop-core/sync/sync_pass.h"
#include "desktop-core/sync/sync_root.h"
#include "desktop-core/wire/service_routes.h"
#include "testing/loopback_service.h"

namespace sc {
namespace {

constexpr std::size_t kMinFileBytes = 1024;
constexpr std::size_t kMaxFileBytes = 16 * 1024;
constexpr std::size_t kFolders = 50;
// Passes a side may take before the run counts as failed.
constexpr int kMaxPasses = 10;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string file_name(std::size_t i) {
  return "d" + std::to_string(i % kFolders) + "/file-" + std::to_string(i) + ".bin";
}

bool write_file_at(const std::filesystem::path& path, const std::string& content, bool flush) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  if (flush && ::fsync(fd) != 0) ok = false;
  return ::close(fd) == 0 && ok;
}

std::size_t count_files(const std::filesystem::path& root) {
  std::size_t files = 0;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file()) ++files;
  }
  return files;
}

// One computer: its own connection, signing key, state folder and sync folder.
struct Computer {
  Computer(const std::string& base_url, std::string_view session, const SecretKey32& master, const Id16& account,
           const std::filesystem::path& home)
      : client(std::move(*new_api_client(base_url))),
        token(session),
        context{.client = client,
                .token = token,
                .master_key = master,
                .context_id = account,
                .signing_key = signing_key,
                .state_dir = home / "state",
                .random = system_random()} {
    (void)system_random().fill(signing_key.mutable_view());
    std::filesystem::create_directories(home / "state");
    auto created = create_sync_root(home / "folder", home / "state");
    if (created) root = *created;
    ok = created.has_value();
  }

  ApiClient client;
  std::string token;
  SecretKey32 signing_key;
  TransferContext context;
  SyncRoot root;
  // Kept from pass to pass, as the shell keeps it.
  PassMemory memory;
  bool ok = false;
};

struct RunFigures {
  double raw_before = 0;
  double raw_after = 0;
  double floor = 0;
  double upload = 0;
  double download = 0;
  // Median seconds of one trivial request to the service.
  double round_trip = 0;
  int upload_passes = 0;
  int download_passes = 0;
};

// Sealed size of a part of up to 1 MiB over its plaintext: header, tag,
// one chunk tag and the signature.
constexpr std::size_t kSealedOverhead = 232 + 16;
// One receipt: a part id and the digest of its plaintext.
constexpr std::size_t kReceiptBytes = 16 + 32;

// The per-file disk work of the upload's rules: the sealed size written
// into one unnamed temporary file in `state` and emptied again, and a
// receipt appended to one file and flushed. Seconds, or nothing on failure.
std::optional<double> floor_seconds(const std::filesystem::path& state, const std::vector<std::string>& contents) {
  std::error_code error;
  std::filesystem::create_directories(state, error);
  if (error) return std::nullopt;
  const int receipts = ::open((state / "receipts").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (receipts < 0) return std::nullopt;
  const std::string padding(kSealedOverhead, '\0');
  const std::string receipt(kReceiptBytes, 'r');
  bool ok = true;
  const auto start = std::chrono::steady_clock::now();
  const int temp = ::open(state.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  ok = temp >= 0;
  for (const std::string& content : contents) {
    if (!ok) break;
    ok = ::write(temp, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
         ::write(temp, padding.data(), padding.size()) == static_cast<ssize_t>(padding.size()) &&
         ::ftruncate(temp, 0) == 0 && ::lseek(temp, 0, SEEK_SET) == 0;
    ok = ok && ::write(receipts, receipt.data(), receipt.size()) == static_cast<ssize_t>(receipt.size()) &&
         ::fsync(receipts) == 0;
  }
  if (temp >= 0) ok = ::close(temp) == 0 && ok;
  const double seconds = seconds_since(start);
  ok = ::close(receipts) == 0 && ok;
  if (!ok) return std::nullopt;
  return seconds;
}

std::vector<RunFigures> figures;
std::size_t backlog = 5000;
// Where the service stores its objects: a folder of this benchmark's (in
// /dev/shm unless told otherwise), removed at the end.
std::filesystem::path service_dir;
bool service_in_memory = false;

std::filesystem::path make_service_dir() {
  const char* on_disk = std::getenv("SC_BENCH_SMALL_SERVICE_ON_DISK");
  const std::filesystem::path shm = "/dev/shm";
  std::error_code error;
  const bool use_shm = (on_disk == nullptr || std::string(on_disk) != "1") && std::filesystem::is_directory(shm, error);
  std::string pattern = ((use_shm ? shm : std::filesystem::temp_directory_path()) / "sc-small-service-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  service_in_memory = use_shm;
  return pattern;
}

// The raw floor: every file written and flushed on its own into a fresh
// folder `raw`. Seconds, or nothing on failure.
std::optional<double> raw_seconds(const std::filesystem::path& raw, const std::vector<std::string>& contents) {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t f = 0; f < kFolders; ++f) std::filesystem::create_directories(raw / ("d" + std::to_string(f)));
  for (std::size_t i = 0; i < contents.size(); ++i) {
    if (!write_file_at(raw / file_name(i), contents[i], true)) return std::nullopt;
  }
  return seconds_since(start);
}

// The median seconds of one of `count` trivial requests through `client`, or
// nothing when one failed.
std::optional<double> round_trip_seconds(ApiClient& client, std::string_view token, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!get_storage(client, token)) return std::nullopt;
    times.push_back(seconds_since(start));
  }
  return bench::spread_of(std::move(times)).median;
}

// Runs passes on `computer` until `done` holds after one (checked outside
// the timing); the seconds spent in the passes, or nothing on failure.
template <typename Done>
std::optional<double> timed_passes(Computer& computer, std::span<const PublicKey32> members, Done done,
                                   int& passes) {
  double seconds = 0;
  for (passes = 1; passes <= kMaxPasses; ++passes) {
    const auto start = std::chrono::steady_clock::now();
    auto catalog = sync_pass(computer.root, computer.context, members, {}, system_clock(), {}, nullptr,
                             &computer.memory);
    seconds += seconds_since(start);
    if (!catalog) {
      std::fprintf(stderr, "a pass failed: %s\n", std::string(error_message(catalog.error())).c_str());
      return std::nullopt;
    }
    if (done(**catalog)) return seconds;
  }
  return std::nullopt;
}

void BM_SmallFilesFirstSync(benchmark::State& state) {
  service_dir = make_service_dir();
  if (service_dir.empty()) {
    state.SkipWithError("no folder for the service's objects");
    return;
  }
  testing::LoopbackService service(testing::LoopbackOptions{.object_dir = service_dir.string()});
  if (!service.start()) {
    state.SkipWithError("the service did not start");
    return;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "sc-small-bench-XXXXXX").string();
  const std::filesystem::path scratch = ::mkdtemp(pattern.data());
  std::mt19937_64 generator(24);
  int run = 0;
  for (auto _ : state) {
    ++run;
    const std::filesystem::path base = scratch / ("run-" + std::to_string(run));
    std::vector<std::string> contents(backlog);
    std::uniform_int_distribution<std::size_t> sizes(kMinFileBytes, kMaxFileBytes);
    for (std::string& content : contents) {
      content.resize(sizes(generator));
      for (char& c : content) c = static_cast<char>(generator());
    }

    // The raw floor: every file written and flushed on its own.
    ::sync();
    RunFigures result;
    auto raw_before = raw_seconds(base / "raw-before", contents);
    if (!raw_before) {
      state.SkipWithError("raw write failed");
      return;
    }
    result.raw_before = *raw_before;

    const std::string user = service.create_account("bench-" + std::to_string(run) + "@example.org", "pw");
    const std::string token = service.create_session(user);
    const std::string device(64, 'd');
    service.set_device_status(user, device, "active");
    service.set_device_reserve(user, device, true);
    SecretKey32 master;
    Id16 account{};
    (void)system_random().fill(master.mutable_view());
    (void)system_random().fill(account);
    Computer a(service.base_url(), token, master, account, base / "a");
    Computer b(service.base_url(), token, master, account, base / "b");
    if (!a.ok || !b.ok) {
      state.SkipWithError("could not create the sync folders");
      return;
    }
    const std::vector<PublicKey32> members = {ed25519_public_key(a.signing_key), ed25519_public_key(b.signing_key)};
    for (std::size_t f = 0; f < kFolders; ++f) std::filesystem::create_directories(a.root.root / ("d" + std::to_string(f)));
    for (std::size_t i = 0; i < backlog; ++i) {
      if (!write_file_at(a.root.root / file_name(i), contents[i], false)) {
        state.SkipWithError("could not write the backlog");
        return;
      }
    }
    ::sync();

    const auto all_published = [&](const Catalog& catalog) { return catalog.files.size() >= backlog; };
    auto upload = timed_passes(a, members, all_published, result.upload_passes);
    if (!upload) {
      state.SkipWithError("the upload passes failed");
      return;
    }
    result.upload = *upload;
    ::sync();
    const auto all_here = [&](const Catalog&) { return count_files(b.root.root) >= backlog; };
    auto download = timed_passes(b, members, all_here, result.download_passes);
    if (!download) {
      state.SkipWithError("the download passes failed");
      return;
    }
    result.download = *download;
    ::sync();
    auto floor = floor_seconds(base / "floor", contents);
    if (!floor) {
      state.SkipWithError("the floor's files could not be written");
      return;
    }
    result.floor = *floor;
    auto round_trip = round_trip_seconds(a.client, a.token, 1000);
    if (!round_trip) {
      state.SkipWithError("a request to the service failed");
      return;
    }
    result.round_trip = *round_trip;
    ::sync();
    auto raw_after = raw_seconds(base / "raw-after", contents);
    if (!raw_after) {
      state.SkipWithError("raw write failed");
      return;
    }
    result.raw_after = *raw_after;

    // Outside the timing: what arrived is what was written.
    for (std::size_t i = 0; i < backlog; ++i) {
      const auto path = b.root.root / file_name(i);
      std::string got(contents[i].size() + 1, '\0');
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const ssize_t read = fd >= 0 ? ::read(fd, got.data(), got.size()) : -1;
      if (fd >= 0) ::close(fd);
      if (read != static_cast<ssize_t>(contents[i].size()) || got.compare(0, contents[i].size(), contents[i]) != 0) {
        state.SkipWithError("a downloaded file differs");
        return;
      }
    }
    state.SetIterationTime(result.upload + result.download);
    figures.push_back(result);
    std::printf("run %d: raw write+fsync %.3f s before, %.3f s after (%.3f and %.3f ms/file); upload %.3f s in %d "
                "passes; download %.3f s in %d passes; upload's floor %.3f s; a trivial request %.3f ms\n",
                run, result.raw_before, result.raw_after, result.raw_before * 1000 / static_cast<double>(backlog),
                result.raw_after * 1000 / static_cast<double>(backlog), result.upload, result.upload_passes,
                result.download, result.download_passes, result.floor, result.round_trip * 1000);
    std::fflush(stdout);
    // The run's folders stay until the end: removing some 20,000 files here
    // would slow every file the next runs create, as ext4 without a journal
    // steps over recently freed inodes one by one when it allocates one.
  }
  service.stop();
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  std::filesystem::remove_all(service_dir, ignored);
}

using bench::load_average;
using bench::Spread;
using bench::spread_of;

// One `target:` line: min, median and max of the per-run ratios, and the
// mean time per file of the side and the baseline's time per file; the mean
// ratio decides. `floor`, when given, is the per-run ratio of the floor that
// the side's rules leave; it is named on the line after the verdict.
void print_target(const std::string& what, const std::vector<double>& ratios, double side_ms, double raw_ms,
                  double limit, const std::vector<double>* floor = nullptr) {
  if (ratios.size() < 5) {
    bench::print_not_measured(what.c_str(), "fewer than 5 runs");
    return;
  }
  const Spread figure = spread_of(ratios);
  const double mean = figure.mean;
  std::string floor_text;
  if (floor != nullptr && !floor->empty()) {
    const Spread f = spread_of(*floor);
    char text[160];
    std::snprintf(text, sizeof(text),
                  " | floor under a part written and one receipt flushed per file %.2fx (min %.2f, max %.2f)",
                  f.mean, f.min, f.max);
    floor_text = text;
  }
  std::printf("target: %s | figure %.2fx (min %.2f, median %.2f, max %.2f; %.2f ms per file against the median raw "
              "%.2f ms; %zu runs; load %.1f; service objects %s) | target <= %.2fx | %s%s\n",
              what.c_str(), mean, figure.min, figure.median, figure.max, side_ms, raw_ms, ratios.size(),
              load_average(), service_in_memory ? "in memory" : "on disk", limit, mean <= limit ? "PASS" : "FAIL",
              floor_text.c_str());
}

}  // namespace
}  // namespace sc

int main(int argc, char** argv) {
  if (const char* configured = std::getenv("SC_BENCH_SMALL_FILES")) {
    sc::backlog = std::strtoull(configured, nullptr, 10);
  }
  int runs = 5;
  if (const char* configured = std::getenv("SC_BENCH_SMALL_RUNS")) runs = std::atoi(configured);
  benchmark::RegisterBenchmark("BM_SmallFilesFirstSync", sc::BM_SmallFilesFirstSync)
      ->Iterations(std::max(runs, 1))
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // The baseline: the median of every raw run of this process.
  std::vector<double> raws;
  for (const auto& run : sc::figures) {
    raws.push_back(run.raw_before);
    raws.push_back(run.raw_after);
  }
  const sc::bench::Spread raw = sc::bench::spread_of(raws);
  std::vector<double> upload;
  std::vector<double> download;
  std::vector<double> floor;
  double upload_seconds = 0;
  double download_seconds = 0;
  for (const auto& run : sc::figures) {
    upload.push_back(run.upload / raw.median);
    download.push_back(run.download / raw.median);
    floor.push_back(run.floor / raw.median);
    upload_seconds += run.upload;
    download_seconds += run.download;
  }
  const double per_file = 1000.0 / static_cast<double>(sc::backlog);
  if (!raws.empty()) {
    std::printf("raw write+fsync baseline: median %.3f ms per file of %zu raw runs (min %.3f, max %.3f)\n",
                raw.median * per_file, raws.size(), raw.min * per_file, raw.max * per_file);
  }
  std::vector<double> round_trips;
  for (const auto& run : sc::figures) round_trips.push_back(run.round_trip);
  if (!round_trips.empty() && raw.median > 0) {
    const sc::bench::Spread trip = sc::bench::spread_of(round_trips);
    const double raw_per_file = raw.median / static_cast<double>(sc::backlog);
    std::printf("service round trip: median %.3f ms per trivial request (min %.3f, max %.3f over the runs); the "
                "upload's two requests per file alone are %.2fx the median raw write+fsync, the download's one %.2fx\n",
                trip.median * 1000, trip.min * 1000, trip.max * 1000, 2 * trip.median / raw_per_file,
                trip.median / raw_per_file);
  }
  const double measured_runs = static_cast<double>(std::max<std::size_t>(sc::figures.size(), 1));
  const std::string size = std::to_string(sc::backlog);
  sc::print_target("first sync of " + size + " files of 1-16 KiB, upload side, over raw write+fsync", upload,
                   upload_seconds / measured_runs * per_file, raw.median * per_file, 2.5, &floor);
  sc::print_target("first sync of " + size + " files of 1-16 KiB, download side, over raw write+fsync", download,
                   download_seconds / measured_runs * per_file, raw.median * per_file, 2.5);
  benchmark::Shutdown();
  return 0;
}
