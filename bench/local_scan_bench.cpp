// The local scan against the raw walk it is built on, in the same run:
// - a rescan of an unchanged tree (every fingerprint reused) against a plain
//   openat/readdir/statx walk of the same tree;
// - a first scan (every file hashed) against that walk plus reading and
//   hashing every file.
// Each scan benchmark reports its ratio to its raw counterpart ("ratio").
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/file_hash.h"
#include "desktop-core/sync/local_scan.h"

namespace sc {
namespace {

namespace stdfs = std::filesystem;

constexpr int kFolders = 20;
constexpr int kFilesPerFolder = 100;
constexpr std::size_t kFileBytes = 16 * 1024;

// The benchmark tree, removed when the program ends.
struct ScratchTree {
  stdfs::path root;
  ~ScratchTree() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
};

const stdfs::path& tree() {
  static const ScratchTree scratch{[] {
    char pattern[] = "/tmp/sc-scan-bench-XXXXXX";
    const stdfs::path made = ::mkdtemp(pattern);
    const std::string content(kFileBytes, 'x');
    for (int f = 0; f < kFolders; ++f) {
      const stdfs::path folder = made / ("folder" + std::to_string(f));
      stdfs::create_directories(folder);
      for (int i = 0; i < kFilesPerFolder; ++i)
        std::ofstream(folder / ("file" + std::to_string(i) + ".bin")) << content << f << i;
    }
    return made;
  }()};
  return scratch.root;
}

// The raw walk: every entry's attributes, and with `hash` every file's
// content hashed.
std::size_t raw_walk(int dir, bool hash) {
  std::size_t files = 0;
  DIR* stream = ::fdopendir(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct statx sx {};
    ::statx(dir, entry->d_name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_SIZE | STATX_MTIME, &sx);
    if (S_ISDIR(sx.stx_mode)) {
      const int child = ::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      files += raw_walk(child, hash);
      ::close(child);
    } else {
      ++files;
      if (hash) {
        auto digest = sha256_file_hex(::openat(dir, entry->d_name, O_RDONLY | O_CLOEXEC));
        benchmark::DoNotOptimize(digest);
      }
    }
  }
  ::closedir(stream);
  return files;
}

double time_raw(bool hash) {
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const int root = ::open(tree().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    benchmark::DoNotOptimize(raw_walk(root, hash));
    ::close(root);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

std::map<std::string, Fingerprint> fingerprints() {
  static const auto previous = [] {
    std::map<std::string, Fingerprint> out;
    const LocalScan scan = scan_local_tree(tree(), {}).value();
    for (const auto& [key, file] : scan.files)
      out[key] = Fingerprint{file.path, file.size, file.stamp_seconds, file.stamp_nanoseconds, file.sha256};
    return out;
  }();
  return previous;
}

// Runs `scan` for every iteration and reports its mean time over the raw
// walk's best time.
template <typename Scan>
void run_against(benchmark::State& state, double raw_seconds, Scan scan) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(scan());
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double per_scan = total / static_cast<double>(state.iterations());
  state.counters["files"] = kFolders * kFilesPerFolder;
  state.counters["raw_ms"] = raw_seconds * 1e3;
  state.counters["ratio"] = per_scan / raw_seconds;
}

void BM_RescanUnchanged(benchmark::State& state) {
  const auto previous = fingerprints();
  const double raw = time_raw(false);
  run_against(state, raw, [&] { return scan_local_tree(tree(), previous); });
}
BENCHMARK(BM_RescanUnchanged)->Unit(benchmark::kMillisecond);

void BM_FirstScan(benchmark::State& state) {
  const double raw = time_raw(true);
  run_against(state, raw, [&] { return scan_local_tree(tree(), {}); });
}
BENCHMARK(BM_FirstScan)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sc

BENCHMARK_MAIN();
