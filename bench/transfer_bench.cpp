// Uploads and downloads of whole files against the loopback test service on
// 127.0.0.1, each reported as a ratio to one SHA-256 pass over the same file
// measured in the same run (counter "ratio"; best of the iterations on both
// sides; min, median, mean and max of the iterations are printed). The upload
// of a new file covers what a file's upload does before its catalogue is
// stored: the content check, the reservation, sealing and sending every part,
// the receipts and the check of what was sealed. The sync's upload of a new
// file is the same file applied as a change of one new file, the way a sync
// pass uploads it: opened from the sync folder, uploaded and checked, its
// catalogue stored and the head moved. The download covers fetching,
// verifying and decrypting every part into a new file and the whole-file size
// and SHA-256 check. The memory benchmark uploads a 4 GiB file and reports
// the peak resident memory above the resident memory before it (counter
// "peak_above_idle_MiB").
//
// The targets are printed as `target:` lines: the sync's upload of a new
// 1 GiB file at a mean of at most 1.5 SHA-256 passes, and at most 32 MiB of
// peak resident memory above idle while uploading 4 GiB.
//
// The disk's own floor for a download is a plain write of the same size from
// memory followed by fdatasync, measured in the same run; the download's
// target is the larger of 1.5 SHA-256 passes and that floor plus 10 %. The
// download's line also prints the floor that one part's container on disk at
// a time leaves: two SHA-256 passes over the stored bytes in sequence.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/ed25519.h"
#include "bench/bench_figures.h"
#include "core/hex.h"
#include "core/object_header.h"
#include "core/random_source.h"
#include "core/secret.h"
#include "core/sha256.h"
#include "desktop-core/catalog/transfer_context.h"
#include "desktop-core/sync/apply_operation.h"
#include "desktop-core/sync/sync_pass.h"
#include "desktop-core/sync/sync_root.h"
#include "desktop-core/transfer/object_download.h"
#include "desktop-core/transfer/object_upload.h"
#include "desktop-core/transfer/part_plan.h"
#include "desktop-core/wire/api_client.h"
#include "desktop-core/wire/object_data.h"
#include "desktop-core/wire/service_routes.h"
#include "desktop-core/catalog/catalog_records.h"
#include "testing/loopback_service.h"
#include "desktop-core/catalog/receipts.h"
#include "desktop-core/paths/temp_file.h"

namespace sc {
namespace {

constexpr std::uint64_t kFileBytes = std::uint64_t{1} << 30;
constexpr std::uint64_t kLargeFileBytes = std::uint64_t{4} << 30;
constexpr std::size_t kBlockBytes = 1 << 20;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

using bench::load_average;
using bench::Spread;
using bench::spread_of;

// Writes `size` bytes of a key stream to `path`, one block at a time.
void write_stream_file(const std::filesystem::path& path, std::uint64_t size, std::uint8_t key_byte) {
  std::array<std::uint8_t, crypto_stream_chacha20_KEYBYTES> key{};
  key.fill(key_byte);
  std::array<std::uint8_t, crypto_stream_chacha20_NONCEBYTES> nonce{};
  Bytes block(kBlockBytes);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::uint64_t at = 0; at < size; at += kBlockBytes) {
    std::uint64_t counter = at / 64;
    crypto_stream_chacha20_xor_ic(block.data(), block.data(), block.size(), nonce.data(), counter, key.data());
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
  }
}

// One SHA-256 pass over the file as the engine reads files: 1 MiB reads.
std::string sha256_pass(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Bytes block(kBlockBytes);
  Sha256 digest;
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got <= 0) break;
    digest.update(ByteView(block.data(), static_cast<std::size_t>(got)));
  }
  ::close(fd);
  return hex_string(digest.finish());
}

std::uint64_t status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
  }
  return 0;
}

// The service, one account with a reserve, one computer's keys and a folder.
struct Setup {
  Setup() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sc-transfer-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    std::filesystem::create_directory(folder / "state");
    if (!service.start()) std::abort();
    user = service.create_account("bench@example.org", "pw");
    token = service.create_session(user);
    const std::string device(64, 'd');
    service.set_device_status(user, device, "active");
    service.set_device_reserve(user, device, true);
    client.emplace(std::move(*new_api_client(service.base_url())));
    (void)system_random().fill(master.mutable_view());
    (void)system_random().fill(signing.mutable_view());
    (void)system_random().fill(account);
    context.emplace(TransferContext{.client = *client,
                                    .token = token,
                                    .master_key = master,
                                    .context_id = account,
                                    .signing_key = signing,
                                    .state_dir = folder / "state",
                                    .random = system_random()});
  }
  ~Setup() {
    service.stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // Uploads the file as a new entry; gives the entry, or nothing on failure.
  std::optional<Entry> upload_new(const std::filesystem::path& path, std::uint64_t size, const std::string& sha256) {
    auto entry = new_entry_for(path.filename().string(), size, sha256, 1'700'000'000, *context);
    auto catalog_id = new_object_id(system_random());
    auto receipts = open_receipts(folder / "state" / "sync.receipts", *catalog_id);
    if (!entry || !receipts) return std::nullopt;
    const ProgressCallback report = [](const SyncProgress&) {};
    UploadProgress progress{*receipts, 0, report, *entry};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const Status sent =
        upload_object_parts(*context, UploadSource::file(fd, sha256), size, entry->parts, kClassRegular, &progress);
    ::close(fd);
    if (!sent) return std::nullopt;
    return *entry;
  }

  std::filesystem::path folder;
  testing::LoopbackService service;
  std::string user;
  std::string token;
  std::optional<ApiClient> client;
  SecretKey32 master;
  SecretKey32 signing;
  Id16 account{};
  std::optional<TransferContext> context;
};

// Destroyed at exit, which stops the service and removes its objects and
// the benchmark's files.
Setup& setup() {
  static Setup made;
  return made;
}

// The container bytes a SHA-256 must cover for every part of a file of
// `size` bytes but the first: header, header tag and each chunk with its tag.
std::uint64_t sealed_bytes_after_first_part(std::uint64_t size) {
  std::uint64_t total = 0;
  for (std::uint64_t at = kPartBytes; at < size; at += kPartBytes) {
    const std::uint64_t part = std::min<std::uint64_t>(kPartBytes, size - at);
    const std::uint64_t chunks = (part + kObjectChunkBytes - 1) / kObjectChunkBytes;
    total += kObjectHeaderBytes + kObjectHeaderTagBytes + part + chunks * kObjectChunkTagBytes;
  }
  return total;
}

struct OneGiB {
  std::filesystem::path path;
  std::string sha256;
  double best_sha_seconds = 1e9;
  double mean_write_sync_seconds = 0;
  std::optional<Entry> uploaded;
};

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

OneGiB& one_gib() {
  static OneGiB* file = [] {
    auto* made = new OneGiB;
    made->path = setup().folder / "one.bin";
    write_stream_file(made->path, kFileBytes, 1);
    made->sha256 = sha256_pass(made->path);  // warms the page cache
    return made;
  }();
  return *file;
}

// Best of three SHA-256 passes over the 1 GiB file.
void BM_Sha256Pass(benchmark::State& state) {
  OneGiB& file = one_gib();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sha256_pass(file.path));
    const double seconds = seconds_since(start);
    file.best_sha_seconds = std::min(file.best_sha_seconds, seconds);
    state.SetIterationTime(seconds);
  }
  state.counters["GiB_per_s"] = 1.0 / file.best_sha_seconds;
}

// Outside the timed part: the previous iteration's files (the service's
// stored objects, the last download) are written back first, so that one
// iteration does not pay for the disk writes of the one before.
void write_back_everything() { ::sync(); }

// The disk's floor: 1 GiB written from memory into a new file, 1 MiB at a
// time, then fdatasync.
void BM_WriteAndSync(benchmark::State& state) {
  OneGiB& file = one_gib();
  const auto target = setup().folder / "written.bin";
  Bytes block(kBlockBytes);
  (void)system_random().fill(block);
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    std::filesystem::remove(target);
    write_back_everything();
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    for (std::uint64_t at = 0; ok && at < kFileBytes; at += kBlockBytes) {
      ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    }
    ok = ok && ::fdatasync(fd) == 0;
    if (fd >= 0) ::close(fd);
    const double seconds = seconds_since(start);
    if (!ok) {
      state.SkipWithError("write failed");
      return;
    }
    total += seconds;
    ++runs;
    state.SetIterationTime(seconds);
  }
  std::filesystem::remove(target);
  file.mean_write_sync_seconds = total / runs;
  state.counters["ratio"] = file.mean_write_sync_seconds / file.best_sha_seconds;
  std::printf("write and fdatasync of 1 GiB: mean %.3f s, %.2fx the SHA-256 pass\n", file.mean_write_sync_seconds,
              file.mean_write_sync_seconds / file.best_sha_seconds);
}

void BM_UploadNewFile(benchmark::State& state) {
  OneGiB& file = one_gib();
  std::vector<double> ratios;
  for (auto _ : state) {
    write_back_everything();
    const auto start = std::chrono::steady_clock::now();
    auto entry = setup().upload_new(file.path, kFileBytes, file.sha256);
    const double seconds = seconds_since(start);
    if (!entry) {
      state.SkipWithError("upload failed");
      return;
    }
    file.uploaded = *entry;
    ratios.push_back(seconds / file.best_sha_seconds);
    state.SetIterationTime(seconds);
  }
  const Spread ratio = spread_of(ratios);
  state.counters["ratio"] = ratio.min;
  std::printf("upload of a new 1 GiB file alone: SHA-256 pass %.3f s, ratio mean %.2f (min %.2f, median %.2f, "
              "max %.2f; %zu runs; load %.1f)\n",
              file.best_sha_seconds, ratio.mean, ratio.min, ratio.median, ratio.max, ratios.size(), load_average());
}

// The 1 GiB file applied as a change of one new file, as a sync pass applies
// it: the file (a hard link in the sync folder) opened, uploaded and checked,
// the one-entry catalogue stored and the head moved on.
void BM_SyncUploadOfNewFile(benchmark::State& state) {
  OneGiB& file = one_gib();
  Setup& world = setup();
  std::filesystem::create_directories(world.folder / "sync");
  auto root = open_sync_root(world.folder / "sync", world.folder / "state");
  std::error_code ignored;
  std::filesystem::create_hard_link(file.path, world.folder / "sync" / "one.bin", ignored);
  if (!root || ignored) {
    state.SkipWithError("no sync folder");
    return;
  }
  std::vector<double> ratios;
  double cpu_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto entry = new_entry_for("one.bin", kFileBytes, file.sha256, 1'700'000'000, *world.context);
    auto catalog_id = new_object_id(system_random());
    if (!entry || !catalog_id) {
      state.SkipWithError("no entry");
      return;
    }
    const std::uint64_t head = world.service.folder_head(world.user).first;
    Operation operation{.previous = head,
                        .catalog_id = *catalog_id,
                        .catalog = Catalog{.format = 1, .version = head + 1, .files = {*entry}, .trash = {}},
                        .uploads = {*entry},
                        .trash = {},
                        .purge = {},
                        .marks = {},
                        .moves = {}};
    write_back_everything();
    state.ResumeTiming();
    const double cpu_start = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const Status applied = apply_operation(*root, *world.context, operation, {});
    const double seconds = seconds_since(start);
    cpu_total += process_cpu_seconds() - cpu_start;
    if (!applied) {
      state.SkipWithError("apply failed");
      return;
    }
    ratios.push_back(seconds / file.best_sha_seconds);
    state.SetIterationTime(seconds);
  }
  const Spread ratio = spread_of(ratios);
  state.counters["ratio"] = ratio.mean;
  state.counters["cpu_s"] = cpu_total / static_cast<double>(ratios.size());
  // Nothing is sent before the whole file was hashed once, and only one
  // sealed part may wait on disk, so only part 0 can be sealed during that
  // pass; every later part's container digest is a serial SHA-256 over its
  // sealed bytes after it. The floor is that pass plus those digests.
  const double floor = 1.0 + static_cast<double>(sealed_bytes_after_first_part(kFileBytes)) /
                                 static_cast<double>(kFileBytes);
  std::printf("sync's upload of a new 1 GiB file: process CPU %.2f s per upload (%.2f SHA-256 passes)\n",
              cpu_total / static_cast<double>(ratios.size()),
              cpu_total / static_cast<double>(ratios.size()) / file.best_sha_seconds);
  std::printf("target: sync's upload of a new 1 GiB file, mean over SHA-256 pass | figure %.2fx (min %.2f, median "
              "%.2f, max %.2f; %zu runs; load %.1f) | target <= 1.50x, floor under one temporary file %.2fx | %s\n",
              ratio.mean, ratio.min, ratio.median, ratio.max, ratios.size(), load_average(), floor,
              ratio.mean <= 1.5 ? "PASS" : "FAIL");
}

void BM_DownloadAndVerify(benchmark::State& state) {
  OneGiB& file = one_gib();
  // Run on its own (--benchmark_filter=Download), the SHA-256 pass is
  // measured and the file uploaded once first, outside the timing.
  if (file.best_sha_seconds > 1e8) {
    for (int round = 0; round < 3; ++round) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(sha256_pass(file.path));
      file.best_sha_seconds = std::min(file.best_sha_seconds, seconds_since(start));
    }
  }
  if (!file.uploaded) file.uploaded = setup().upload_new(file.path, kFileBytes, file.sha256);
  if (!file.uploaded) {
    state.SkipWithError("no uploaded file");
    return;
  }
  const std::vector<PublicKey32> members = {ed25519_public_key(setup().signing)};
  const auto target = setup().folder / "downloaded.bin";
  std::vector<double> seconds_each;
  double cpu_total = 0;
  for (auto _ : state) {
    std::filesystem::remove(target);
    write_back_everything();
    const double cpu_start = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const Status got = download_object_parts(*setup().context, *file.uploaded, members, target);
    const double seconds = seconds_since(start);
    cpu_total += process_cpu_seconds() - cpu_start;
    if (!got) {
      state.SkipWithError("download failed");
      return;
    }
    seconds_each.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  std::filesystem::remove(target);
  std::vector<double> ratios;
  for (double seconds : seconds_each) ratios.push_back(seconds / file.best_sha_seconds);
  const Spread r = spread_of(ratios);
  state.counters["ratio"] = r.min;
  state.counters["mean_ratio"] = r.mean;
  state.counters["cpu_s"] = cpu_total / static_cast<double>(seconds_each.size());
  // The larger of 1.5 SHA-256 passes and the disk's floor plus 10 %.
  const double floor_ratio = file.mean_write_sync_seconds / file.best_sha_seconds;
  const double limit = std::max(1.5, 1.1 * floor_ratio);
  std::printf(
      "download and verify of the 1 GiB file: best %.3f s, SHA-256 pass %.3f s, write+fdatasync %.3f s "
      "(%.2fx), process CPU %.2f s per download\n",
      r.min * file.best_sha_seconds, file.best_sha_seconds, file.mean_write_sync_seconds, floor_ratio,
      cpu_total / static_cast<double>(seconds_each.size()));
  // Only one part's container may be on disk at a time, so a part is fetched
  // (its digest taken as it arrives) only after the previous part was opened
  // (its container hashed a second time while it is decrypted): two SHA-256
  // passes over the stored bytes, one after the other, whatever runs beside
  // them. The stored bytes are the plaintext plus 16 bytes per MiB.
  const double stored_ratio = 1.0 + 16.0 / 1'048'576.0;
  const double rule_floor = 2.0 * stored_ratio;
  std::printf(
      "target: download and verify of a 1 GiB file, mean over SHA-256 pass | figure %.2fx (min %.2f, median %.2f, "
      "max %.2f of %zu; load %.1f) | target <= %.2fx (max of 1.50x and 1.1 x write+fdatasync %.2fx) | %s | floor "
      "under one part's container on disk %.2fx (two SHA-256 passes in sequence)\n",
      r.mean, r.min, r.median, r.max, ratios.size(), load_average(), limit, floor_ratio,
      r.mean <= limit ? "PASS" : "FAIL", rule_floor);
  std::fflush(stdout);
}

void BM_UploadPeakMemory(benchmark::State& state) {
  const auto path = setup().folder / "four.bin";
  write_stream_file(path, kLargeFileBytes, 2);
  const std::string sha256 = sha256_pass(path);
  for (auto _ : state) {
    // All memory earlier benchmarks freed goes back first, so the upload
    // cannot hide in it; then the peak is reset to the current resident size.
    map_large_blocks_apart();
    ::malloc_trim(0);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const std::uint64_t idle_kib = status_kib("VmRSS:");
    auto entry = setup().upload_new(path, kLargeFileBytes, sha256);
    const std::uint64_t peak_kib = status_kib("VmHWM:");
    if (!entry) {
      state.SkipWithError("upload failed");
      return;
    }
    const double above = static_cast<double>(peak_kib - std::min(peak_kib, idle_kib)) / 1024.0;
    state.counters["peak_above_idle_MiB"] = above;
    std::printf("target: peak resident memory while uploading a 4 GiB file, above idle | figure %.1f MiB (load %.1f) | "
                "target <= 32 MiB | %s\n",
                above, load_average(), above <= 32 ? "PASS" : "FAIL");
  }
  std::filesystem::remove(path);
}

// The transport alone: the parts of the uploaded file fetched into temporary
// files and sent again as fresh objects, without any sealing or checking.
void BM_TransportOnly(benchmark::State& state) {
  OneGiB& file = one_gib();
  if (!file.uploaded) {
    state.SkipWithError("no uploaded file");
    return;
  }
  TransferContext& context = *setup().context;
  double best_get = 1e9;
  double best_put = 1e9;
  for (auto _ : state) {
    std::vector<TempFile> parts;
    auto start = std::chrono::steady_clock::now();
    for (const Part& part : file.uploaded->parts) {
      auto temp = create_temp_file(context.state_dir, context.random);
      FileDescriptorWriter writer(temp->fd());
      if (!get_object_data(context.client, context.token, part.id, writer, part_download_limit(part.size))) {
        state.SkipWithError("get failed");
        return;
      }
      parts.push_back(std::move(*temp));
    }
    best_get = std::min(best_get, seconds_since(start));
    std::vector<Part> fresh;
    json::Value list = json::Value::array();
    for (TempFile& temp : parts) {
      const std::uint64_t length = static_cast<std::uint64_t>(::lseek(temp.fd(), 0, SEEK_END));
      fresh.push_back(Part{*new_object_id(system_random()), length});
      json::Value item = json::Value::object();
      item.set("id", json::Value::string(fresh.back().id));
      item.set("size", json::Value::number(length));
      list.push(std::move(item));
    }
    json::Value body = json::Value::object();
    body.set("parts", std::move(list));
    body.set("class", json::Value::string("regular"));
    if (!post_object_reservations(context.client, context.token, body, read_reserved)) {
      state.SkipWithError("reservation failed");
      return;
    }
    start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < parts.size(); ++i) {
      ::lseek(parts[i].fd(), 0, SEEK_SET);
      if (!put_object_data(context.client, context.token, fresh[i].id, ::dup(parts[i].fd()))) {
        state.SkipWithError("put failed");
        return;
      }
    }
    best_put = std::min(best_put, seconds_since(start));
    state.SetIterationTime(best_get + best_put);
  }
  state.counters["get_ratio"] = best_get / file.best_sha_seconds;
  state.counters["put_ratio"] = best_put / file.best_sha_seconds;
  std::printf("transport alone: get %.3f s, put %.3f s (SHA-256 pass %.3f s)\n", best_get, best_put,
              file.best_sha_seconds);
}

}  // namespace

BENCHMARK(BM_Sha256Pass)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadNewFile)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncUploadOfNewFile)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteAndSync)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadAndVerify)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransportOnly)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace sc

BENCHMARK_MAIN();
