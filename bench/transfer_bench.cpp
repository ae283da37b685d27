// Uploads and downloads of whole 1 GiB files against the loopback test
// service in this process, each run reported as a ratio to S, one SHA-256
// pass over the same file: the best of the passes this process made, one
// before every timed run of the benchmark that reports it, so no target line
// leans on a benchmark that a filter left out (a line whose baseline did not
// run says "not measured"). Every target line gives the mean that decides,
// min, median and max of at least five runs, and the load average.
//
// The service drops the account's objects before every run, so each run
// stores the same amount anew. It keeps its objects in memory that it
// reuses (as a storage server writes into warm buffers of its own) unless a
// line says "on disk", where it writes files beside the benchmark's own.
//
// - The upload of a new file alone: the content check, the reservation,
//   sealing and sending every part, the receipts and the check of what was
//   sealed.
// - Sync's upload of a new file, the apply step only: the file applied as a
//   change of one new file, as a sync pass applies it (opened from the sync
//   folder, uploaded and checked, its catalogue stored and the head moved);
//   the scan's hash before it is not included. The target is a mean of at
//   most 1.3 times the floor of an upload that hashes each part's container
//   after the whole-file check (that check before the first byte is sent,
//   then the container digest of every later part, one part after the
//   other: 1.94 S), and at most 2.50 S; presealing the parts during the
//   check goes below that floor. The same with the service writing to disk
//   is reported beside it.
// - Download and verify: fetching, verifying and decrypting every part into
//   a new file, the whole-file size and SHA-256 check and the flush. Its
//   floor is the larger of that of a download that hashes each part twice
//   (per part, the digest on arrival, then a second SHA-256 while
//   decrypting: 2.00 S; the same-bytes check in place of the second goes
//   below it) and the disk's own, a plain
//   write of a new 1 GiB file followed by fdatasync, measured before every
//   download in the same run; the target is a mean of at most 1.3 times it.
// - The service's own cost, a PUT of the same sealed parts from files in
//   memory, and raw loopback TCP moving 1 GiB, on lines of their own.
// - Peak resident memory above idle while uploading a 4 GiB file (service
//   on disk, so its objects are not counted): at most 32 MiB.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/ed25519.h"
#include "bench/bench_figures.h"
#include "core/hex.h"
#include "core/object_header.h"
#include "core/random_source.h"
#include "core/secret.h"
#include "core/sha256.h"
#include "desktop-core/catalog/catalog_records.h"
#include "desktop-core/catalog/receipts.h"
#include "desktop-core/catalog/transfer_context.h"
#include "desktop-core/paths/temp_file.h"
#include "desktop-core/sync/apply_operation.h"
#include "desktop-core/sync/sync_pass.h"
#include "desktop-core/sync/sync_root.h"
#include "desktop-core/transfer/object_download.h"
#include "desktop-core/transfer/object_upload.h"
#include "desktop-core/transfer/part_plan.h"
#include "desktop-core/wire/api_client.h"
#include "desktop-core/wire/object_data.h"
#include "desktop-core/wire/service_routes.h"
#include "testing/loopback_service.h"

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

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Outside the timed part: the previous run's files (the service's stored
// objects on disk, the last download) are written back first, so that one
// run does not pay for the disk writes of the one before.
void write_back_everything() { ::sync(); }

// The benchmark's folder, removed at exit.
struct Scratch {
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sc-transfer-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::filesystem::path folder;
};

Scratch& scratch() {
  static Scratch made;
  return made;
}

// A service, one account with a reserve, one computer's keys and its state
// folder. `in_memory`: the service keeps its objects in memory it reuses;
// otherwise in files in the benchmark's folder.
struct Setup {
  explicit Setup(bool in_memory)
      : folder(scratch().folder / (in_memory ? "memory" : "disk")),
        service(testing::LoopbackOptions{.object_dir = (folder / "service").string(),
                                         .objects_in_memory = in_memory}) {
    std::filesystem::create_directories(folder / "state");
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
  ~Setup() { service.stop(); }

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

Setup& memory_setup() {
  static Setup made(true);
  return made;
}

Setup& disk_setup() {
  static Setup made(false);
  return made;
}

// The 1 GiB file and the baseline S of this process.
struct OneGiB {
  std::filesystem::path path;
  std::string sha256;
  std::vector<double> sha_seconds;

  // One more SHA-256 pass, outside any timed run.
  void measure_sha() {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sha256_pass(path));
    sha_seconds.push_back(seconds_since(start));
  }
  [[nodiscard]] bool measured() const { return !sha_seconds.empty(); }
  [[nodiscard]] double best_sha() const { return *std::min_element(sha_seconds.begin(), sha_seconds.end()); }
};

OneGiB& one_gib() {
  static OneGiB* file = [] {
    auto* made = new OneGiB;
    made->path = scratch().folder / "one.bin";
    write_stream_file(made->path, kFileBytes, 1);
    made->sha256 = sha256_pass(made->path);  // warms the page cache
    return made;
  }();
  return *file;
}

std::vector<double> ratios_of(const std::vector<double>& seconds, double unit) {
  std::vector<double> ratios;
  for (double s : seconds) ratios.push_back(s / unit);
  return ratios;
}

// "min a, median b, max c; n runs; load l"
std::string spread_text(const Spread& s, std::size_t runs) {
  char text[160];
  std::snprintf(text, sizeof(text), "min %.2f, median %.2f, max %.2f; %zu runs; load %.1f", s.min, s.median, s.max,
                runs, load_average());
  return text;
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

// The floor in S of an upload that hashes each part's container after the
// check: the whole-file check before the first byte is sent (part 0 is
// sealed beside it), then, one part after the other, the container digest
// over every later part's sealed bytes.
double hashed_parts_upload_floor() {
  return 1.0 + static_cast<double>(sealed_bytes_after_first_part(kFileBytes)) / static_cast<double>(kFileBytes);
}

// The floor in S of a download that hashes each part twice: per part, the
// digest on arrival and then a second SHA-256 while decrypting, over the
// stored bytes (the plaintext and 16 bytes per MiB).
double twice_hashed_download_floor() { return 2.0 * (1.0 + 16.0 / 1'048'576.0); }

void BM_UploadNewFile(benchmark::State& state) {
  OneGiB& file = one_gib();
  Setup& world = memory_setup();
  std::vector<double> seconds_each;
  for (auto _ : state) {
    state.PauseTiming();
    file.measure_sha();
    world.service.drop_objects(world.user);
    write_back_everything();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto entry = world.upload_new(file.path, kFileBytes, file.sha256);
    const double seconds = seconds_since(start);
    if (!entry) {
      state.SkipWithError("upload failed");
      return;
    }
    seconds_each.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  const Spread ratio = spread_of(ratios_of(seconds_each, file.best_sha()));
  state.counters["ratio"] = ratio.mean;
  std::printf("upload of a new 1 GiB file alone (service objects in memory): mean %.2fx S (%s), S %.3f s\n", ratio.mean,
              spread_text(ratio, seconds_each.size()).c_str(), file.best_sha());
}

// Runs of the sync's upload of a new 1 GiB file through `world`: seconds and
// process CPU seconds per run.
struct SyncUploadRuns {
  std::vector<double> seconds;
  double cpu_seconds = 0;
};

std::optional<SyncUploadRuns> run_sync_uploads(benchmark::State& state, Setup& world) {
  OneGiB& file = one_gib();
  const std::filesystem::path sync_folder = world.folder / "sync";
  std::filesystem::create_directories(sync_folder);
  auto root = open_sync_root(sync_folder, world.folder / "state");
  std::error_code ignored;
  std::filesystem::create_hard_link(file.path, sync_folder / "one.bin", ignored);
  if (!root || ignored) {
    state.SkipWithError("no sync folder");
    return std::nullopt;
  }
  SyncUploadRuns runs;
  for (auto _ : state) {
    state.PauseTiming();
    file.measure_sha();
    world.service.drop_objects(world.user);
    auto entry = new_entry_for("one.bin", kFileBytes, file.sha256, 1'700'000'000, *world.context);
    auto catalog_id = new_object_id(system_random());
    if (!entry || !catalog_id) {
      state.SkipWithError("no entry");
      return std::nullopt;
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
    runs.cpu_seconds += process_cpu_seconds() - cpu_start;
    if (!applied) {
      state.SkipWithError("apply failed");
      return std::nullopt;
    }
    runs.seconds.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  runs.cpu_seconds /= static_cast<double>(std::max<std::size_t>(runs.seconds.size(), 1));
  return runs;
}

constexpr char kSyncUploadLine[] =
    "sync's upload of a new 1 GiB file, the apply step only (the scan's hash not included), mean over S";

void BM_SyncUploadOfNewFile(benchmark::State& state) {
  OneGiB& file = one_gib();
  auto runs = run_sync_uploads(state, memory_setup());
  if (!runs) return;
  if (!file.measured() || runs->seconds.size() < 5) {
    bench::print_not_measured(kSyncUploadLine, "fewer than 5 runs, or no SHA-256 pass in this process");
    return;
  }
  const Spread ratio = spread_of(ratios_of(runs->seconds, file.best_sha()));
  state.counters["ratio"] = ratio.mean;
  state.counters["cpu_s"] = runs->cpu_seconds;
  const double floor = hashed_parts_upload_floor();
  const double limit = std::min(2.5, 1.3 * floor);
  std::printf("sync's upload of a new 1 GiB file: process CPU %.2f s per upload (%.2f S), S %.3f s\n",
              runs->cpu_seconds, runs->cpu_seconds / file.best_sha(), file.best_sha());
  std::printf("target: %s, service objects in memory it reuses | figure %.2fx (%s) | target <= %.2fx (1.3 x the "
              "floor %.2fx of hashing each part's container after the check, at most 2.50x) | %s\n",
              kSyncUploadLine, ratio.mean, spread_text(ratio, runs->seconds.size()).c_str(), limit, floor,
              ratio.mean <= limit ? "PASS" : "FAIL");
  std::fflush(stdout);
}

// The same through the service writing its objects to disk, beside the target.
void BM_SyncUploadOfNewFileServiceOnDisk(benchmark::State& state) {
  OneGiB& file = one_gib();
  auto runs = run_sync_uploads(state, disk_setup());
  if (!runs || !file.measured()) return;
  const Spread ratio = spread_of(ratios_of(runs->seconds, file.best_sha()));
  state.counters["ratio"] = ratio.mean;
  std::printf("beside: %s, service objects on disk | figure %.2fx (%s) | no target of its own\n", kSyncUploadLine,
              ratio.mean, spread_text(ratio, runs->seconds.size()).c_str());
  std::fflush(stdout);
}

// The disk's floor for a download: a new file of `size` bytes written 1 MiB
// at a time from memory into fresh pages, then fdatasync. Seconds, or
// nothing on failure.
std::optional<double> write_and_sync_new_file(const std::filesystem::path& target, std::uint64_t size) {
  static const Bytes block = [] {
    Bytes made(kBlockBytes);
    (void)system_random().fill(made);
    return made;
  }();
  std::error_code ignored;
  std::filesystem::remove(target, ignored);
  write_back_everything();
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (std::uint64_t at = 0; ok && at < size; at += kBlockBytes) {
    ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  }
  ok = ok && ::fdatasync(fd) == 0;
  if (fd >= 0) ::close(fd);
  const double seconds = seconds_since(start);
  std::filesystem::remove(target, ignored);
  if (!ok) return std::nullopt;
  return seconds;
}

constexpr char kDownloadLine[] = "download and verify of a 1 GiB file, mean over S";

void BM_DownloadAndVerify(benchmark::State& state) {
  OneGiB& file = one_gib();
  Setup& world = memory_setup();
  // The file's parts are stored once, outside the timing.
  world.service.drop_objects(world.user);
  const auto uploaded = world.upload_new(file.path, kFileBytes, file.sha256);
  if (!uploaded) {
    state.SkipWithError("no uploaded file");
    return;
  }
  const std::vector<PublicKey32> members = {ed25519_public_key(world.signing)};
  const auto target = world.folder / "downloaded.bin";
  std::vector<double> seconds_each;
  std::vector<double> disk_floor_each;
  double cpu_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    file.measure_sha();
    auto disk_floor = write_and_sync_new_file(world.folder / "floor.bin", kFileBytes);
    if (!disk_floor) {
      state.SkipWithError("the disk's floor could not be written");
      return;
    }
    disk_floor_each.push_back(*disk_floor);
    std::filesystem::remove(target);
    write_back_everything();
    state.ResumeTiming();
    const double cpu_start = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const Status got = download_object_parts(*world.context, *uploaded, members, target);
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
  if (!file.measured() || seconds_each.size() < 5) {
    bench::print_not_measured(kDownloadLine, "fewer than 5 runs, or no SHA-256 pass in this process");
    return;
  }
  const double unit = file.best_sha();
  const Spread r = spread_of(ratios_of(seconds_each, unit));
  const Spread disk = spread_of(ratios_of(disk_floor_each, unit));
  state.counters["ratio"] = r.mean;
  state.counters["cpu_s"] = cpu_total / static_cast<double>(seconds_each.size());
  const double hashing_floor = twice_hashed_download_floor();
  const double floor = std::max(hashing_floor, disk.mean);
  const double limit = 1.3 * floor;
  std::printf("download and verify of the 1 GiB file: mean %.3f s, S %.3f s, write+fdatasync of a new 1 GiB file "
              "mean %.3f s (%.2f S; min %.2f, max %.2f), process CPU %.2f s per download\n",
              r.mean * unit, unit, disk.mean * unit, disk.mean, disk.min, disk.max,
              cpu_total / static_cast<double>(seconds_each.size()));
  std::printf("target: %s, service objects in memory it reuses | figure %.2fx (%s) | target <= %.2fx (1.3 x the "
              "larger of the floor %.2fx of hashing each part twice and write+fdatasync %.2fx, both in this run) "
              "| %s\n",
              kDownloadLine, r.mean, spread_text(r, seconds_each.size()).c_str(), limit, hashing_floor, disk.mean,
              r.mean <= limit ? "PASS" : "FAIL");
  std::fflush(stdout);
}

// The service's own cost: the sealed parts of the file, fetched once into
// temporary files (which stay in memory), sent again as fresh objects with
// nothing sealed or checked; and fetched again. Per run the account's
// objects are dropped first.
void service_cost(benchmark::State& state, Setup& world, const char* where) {
  OneGiB& file = one_gib();
  world.service.drop_objects(world.user);
  const auto uploaded = world.upload_new(file.path, kFileBytes, file.sha256);
  if (!uploaded) {
    state.SkipWithError("no uploaded file");
    return;
  }
  TransferContext& context = *world.context;
  std::vector<TempFile> parts;
  for (const Part& part : uploaded->parts) {
    auto temp = create_temp_file(context.state_dir, context.random);
    if (!temp) {
      state.SkipWithError("no temporary file");
      return;
    }
    FileDescriptorWriter writer(temp->fd());
    if (!get_object_data(context.client, context.token, part.id, writer, part_download_limit(part.size))) {
      state.SkipWithError("get failed");
      return;
    }
    parts.push_back(std::move(*temp));
  }
  std::vector<double> put_seconds;
  std::vector<double> get_seconds;
  for (auto _ : state) {
    state.PauseTiming();
    file.measure_sha();
    world.service.drop_objects(world.user);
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
    write_back_everything();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < parts.size(); ++i) {
      ::lseek(parts[i].fd(), 0, SEEK_SET);
      if (!put_object_data(context.client, context.token, fresh[i].id, ::dup(parts[i].fd()))) {
        state.SkipWithError("put failed");
        return;
      }
    }
    put_seconds.push_back(seconds_since(start));
    start = std::chrono::steady_clock::now();
    for (const Part& part : fresh) {
      struct Discard final : ObjectWriter {
        bool write(ByteView) override { return true; }
      } discard;
      if (!get_object_data(context.client, context.token, part.id, discard, part.size)) {
        state.SkipWithError("get failed");
        return;
      }
    }
    get_seconds.push_back(seconds_since(start));
    state.SetIterationTime(put_seconds.back() + get_seconds.back());
  }
  const double unit = file.best_sha();
  const Spread put = spread_of(ratios_of(put_seconds, unit));
  const Spread get = spread_of(ratios_of(get_seconds, unit));
  std::printf("service alone, objects %s: PUT of the 1 GiB file's sealed parts mean %.3f s = %.2f S (%s); GET of "
              "them into nothing mean %.3f s = %.2f S; S %.3f s\n",
              where, put.mean * unit, put.mean, spread_text(put, put_seconds.size()).c_str(), get.mean * unit,
              get.mean, unit);
  std::fflush(stdout);
}

void BM_ServiceAloneInMemory(benchmark::State& state) { service_cost(state, memory_setup(), "in memory"); }
void BM_ServiceAloneOnDisk(benchmark::State& state) { service_cost(state, disk_setup(), "on disk"); }

// Raw loopback TCP: 1 GiB sent from one 1 MiB buffer by one thread and
// received into another by a second, over 127.0.0.1.
void BM_LoopbackTcp(benchmark::State& state) {
  OneGiB& file = one_gib();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    state.SkipWithError("no listener");
    return;
  }
  std::vector<double> seconds_each;
  for (auto _ : state) {
    state.PauseTiming();
    file.measure_sha();
    const int sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      state.SkipWithError("no connection");
      return;
    }
    const int receiver = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t received = 0;
    std::thread reading([&] {
      Bytes buffer(kBlockBytes);
      for (;;) {
        const ssize_t got = ::recv(receiver, buffer.data(), buffer.size(), 0);
        if (got <= 0) return;
        received += static_cast<std::uint64_t>(got);
      }
    });
    const Bytes block(kBlockBytes, 7);
    for (std::uint64_t at = 0; at < kFileBytes;) {
      const ssize_t sent = ::send(sender, block.data(), block.size(), MSG_NOSIGNAL);
      if (sent <= 0) break;
      at += static_cast<std::uint64_t>(sent);
    }
    ::shutdown(sender, SHUT_WR);
    reading.join();
    const double seconds = seconds_since(start);
    ::close(sender);
    ::close(receiver);
    if (received != kFileBytes) {
      state.SkipWithError("short transfer");
      return;
    }
    seconds_each.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  ::close(listener);
  const double unit = file.best_sha();
  const Spread r = spread_of(ratios_of(seconds_each, unit));
  std::printf("raw loopback TCP, 1 GiB in 1 MiB sends: mean %.3f s = %.2f S (%s); S %.3f s\n", r.mean * unit, r.mean,
              spread_text(r, seconds_each.size()).c_str(), unit);
  std::fflush(stdout);
}

void BM_UploadPeakMemory(benchmark::State& state) {
  Setup& world = disk_setup();
  const auto path = world.folder / "four.bin";
  write_stream_file(path, kLargeFileBytes, 2);
  const std::string sha256 = sha256_pass(path);
  for (auto _ : state) {
    world.service.drop_objects(world.user);
    // All memory earlier benchmarks freed goes back first, so the upload
    // cannot hide in it; then the peak is reset to the current resident size.
    map_large_blocks_apart();
    ::malloc_trim(0);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const std::uint64_t idle_kib = status_kib("VmRSS:");
    auto entry = world.upload_new(path, kLargeFileBytes, sha256);
    const std::uint64_t peak_kib = status_kib("VmHWM:");
    if (!entry) {
      state.SkipWithError("upload failed");
      return;
    }
    const double above = static_cast<double>(peak_kib - std::min(peak_kib, idle_kib)) / 1024.0;
    state.counters["peak_above_idle_MiB"] = above;
    std::printf("target: peak resident memory while uploading a 4 GiB file, above idle, service objects on disk | "
                "figure %.1f MiB (load %.1f) | target <= 32 MiB | %s\n",
                above, load_average(), above <= 32 ? "PASS" : "FAIL");
  }
  world.service.drop_objects(world.user);
  std::filesystem::remove(path);
}

}  // namespace

BENCHMARK(BM_UploadNewFile)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncUploadOfNewFile)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncUploadOfNewFileServiceOnDisk)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadAndVerify)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceAloneInMemory)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceAloneOnDisk)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopbackTcp)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace sc

BENCHMARK_MAIN();
