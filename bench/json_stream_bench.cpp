// Decoding a JSON reply as it arrives against gathering it whole first and
// then parsing it: a reply just under the 4 MiB limit, in the 16 KiB pieces
// the HTTP library hands over, read with wipe on as the service client reads
// its replies. The gathering side does what the client did before: it copies
// each piece into one growing text (wiping each outgrown buffer), parses the
// text and wipes it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_figures.h"
#include "core/json.h"
#include "core/secret.h"

namespace {

namespace json = sc::json;

constexpr std::size_t kLimit = 4'194'304;
constexpr std::size_t kPiece = 16'384;

// Records of the kinds the service sends: hex digests, numbers, names with
// escapes and non-ASCII letters, base64 blobs, nested lists.
std::string make_reply() {
  std::string out = "[";
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string blob(200, 'Q');
  for (std::size_t i = 0;; ++i) {
    std::string record = R"({"sequence":)" + std::to_string(1'000'000 + i) + R"(,"state":")" + hex +
                         R"(","device":"Anna\u2019s laptop \")" + std::to_string(i % 97) +
                         "\\\" \xD1\x91\",\"blob\":\"" + blob + R"(","flags":[true,false,null],"size":)" +
                         std::to_string(i * 4096) + R"(,"parts":[{"id":")" + hex.substr(0, 32) +
                         R"(","size":1048576},{"id":")" + hex.substr(32) + R"(","size":12}]})";
    if (out.size() + record.size() + 2 > kLimit) break;
    if (i != 0) out += ",";
    out += record;
  }
  out += "]";
  return out;
}

const json::ParseOptions kOptions{.max_bytes = kLimit, .max_depth = 64, .wipe = true};


// The former way: gather every piece, then parse.
bool gather_then_parse(const std::string& reply) {
  std::string body;
  for (std::size_t at = 0; at < reply.size(); at += kPiece) {
    const std::string_view piece = std::string_view(reply).substr(at, kPiece);
    if (body.capacity() < body.size() + piece.size()) {
      std::string bigger;
      bigger.reserve(std::max(body.size() + piece.size(), std::min(kLimit, body.capacity() * 2 + 4096)));
      bigger.append(body);
      sc::wipe_string(body);
      body = std::move(bigger);
    }
    body.append(piece);
  }
  auto document = json::parse(body, kOptions);
  sc::wipe_string(body);
  return document.has_value() && !document->root().items().empty();
}

// Each piece into the parser as it arrives.
bool stream_parse(const std::string& reply) {
  json::StreamParser parser(kOptions);
  for (std::size_t at = 0; at < reply.size(); at += kPiece) {
    if (!parser.feed(std::string_view(reply).substr(at, kPiece))) return false;
  }
  auto document = parser.finish();
  return document.has_value() && !document->root().items().empty();
}

const std::string& reply() {
  static const std::string text = make_reply();
  return text;
}

void BM_GatherThenParse(benchmark::State& state) {
  for (auto _ : state) {
    if (!gather_then_parse(reply())) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply().size()));
}

void BM_StreamParse(benchmark::State& state) {
  for (auto _ : state) {
    if (!stream_parse(reply())) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply().size()));
}

BENCHMARK(BM_GatherThenParse)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_StreamParse)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Processor time of this thread, so that time spent waiting for a processor
// on a loaded machine is not counted.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double seconds_of(bool (*run)(const std::string&)) {
  const double start = thread_seconds();
  if (!run(reply())) std::abort();
  return thread_seconds() - start;
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

using sc::bench::load_average;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Rounds of both ways taken in turn, so both meet the same load; each
  // round gives the ratio of their median times.
  constexpr int kRounds = 9;
  constexpr int kTimes = 9;
  std::vector<double> ratios;
  double gather_best = 1e9;
  double stream_best = 1e9;
  for (int i = 0; i < 2; ++i) {
    (void)seconds_of(gather_then_parse);
    (void)seconds_of(stream_parse);
  }
  for (int round = 0; round < kRounds; ++round) {
    std::vector<double> gather;
    std::vector<double> stream;
    for (int i = 0; i < kTimes; ++i) {
      gather.push_back(seconds_of(gather_then_parse));
      stream.push_back(seconds_of(stream_parse));
    }
    gather_best = std::min(gather_best, *std::min_element(gather.begin(), gather.end()));
    stream_best = std::min(stream_best, *std::min_element(stream.begin(), stream.end()));
    ratios.push_back(median_of(stream) / median_of(gather));
  }
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios[ratios.size() / 2];
  std::printf("reply of %zu bytes in %zu-byte pieces: gather then parse %.2f ms, decode as it arrives %.2f ms "
              "(best processor time of %d)\n",
              reply().size(), kPiece, gather_best * 1e3, stream_best * 1e3, kRounds * kTimes);
  std::printf(
      "target: decoding a 4 MiB reply as it arrives, median over gathering it then parsing | figure %.2fx (min %.2f, "
      "median %.2f, max %.2f; load %.1f) | target <= 1.00x | %s\n",
      median, ratios.front(), median, ratios.back(), load_average(), median <= 1.00 ? "PASS" : "FAIL");
  return 0;
}
