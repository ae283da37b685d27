// One computer's cycles at random, on the test's clock: edits the folder
// watch reports (writes, deletions) and edits it cannot (through a hard link
// outside the folder, same size and second), spells without the service
// (unreachable, or refusing every request), single requests refused or left
// unanswered after they ran, and jumps of the clock. After every cycle:
//  - a cycle that ended well has published every change the watch reported
//    before it and every other edit made five minutes or more before it: the
//    service holds that version of the file or a later one. One cycle is let
//    off: a pass that finishes a change an earlier pass left pending (it
//    failed while publishing it) does that and nothing else, so the good
//    cycle after a cycle that failed while publishing may have published
//    only that change; the next good cycle is held to everything;
//  - while the service is away, the folder is walked no more often than at
//    rest: at most once per five minutes of the spell, besides one walk per
//    change the watch reported.
//
// SC_WORKER_RANDOM_SEEDS sets how many seeds run (default 6) and
// SC_WORKER_RANDOM_FIRST_SEED the first one (default 1), for example
//   SC_WORKER_RANDOM_SEEDS=500 sc_shell_core_tests --gtest_filter='*RandomCycles*'
// A failing seed prints its steps as SC_WORKER_RANDOM_STEPS='...', which
// runs that list alone (it may be shortened by hand).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/src/shell_core/worker_quiet_cycles_fixture.h"
#include "testing/environment_number.h"

namespace sc::shell {
namespace {

using sc::testing::FsCall;
using std::chrono::seconds;

using sc::testing::environment_number;

const std::vector<std::string> kNames = {"a.txt", "b.txt", "Папка/c.txt"};

// The requests a cycle may make, as "METHOD PATH"; a path ending in '/'
// stands for every path it begins.
const std::vector<std::string> kRequests = {
    "GET /v1/account-state", "GET /v1/devices",       "GET /v1/storage",
    "PUT /v1/storage",       "GET /v1/folder-head",   "PUT /v1/folder-head",
    "GET /v1/objects/",      "PUT /v1/objects/",      "POST /v1/object-reservations",
    "GET /v1/storage/expired",
};

// How far the clock moves before a cycle, and in a jump between cycles.
const std::vector<std::int64_t> kCycleSeconds = {3, 30, 30, 50, 120, 299, 300, 301};
const std::vector<std::int64_t> kJumpSeconds = {240, 300, 420, 900, 3600};

struct Step {
  enum class Kind : std::uint8_t { Cycle, Jump, Write, Unseen, Delete, Offline, Online, Refuse, Lose };
  Kind kind = Kind::Cycle;
  std::int64_t seconds = 0;  // Cycle, Jump: how far the clock moves first
  std::string name;          // Write, Unseen, Delete: the file; Refuse, Lose: "METHOD PATH"
  std::size_t size = 0;      // Write
  bool unreachable = false;  // Offline: connections dropped, else every request refused
};

std::string text_of(const Step& step) {
  switch (step.kind) {
    case Step::Kind::Cycle: return "cycle " + std::to_string(step.seconds);
    case Step::Kind::Jump: return "jump " + std::to_string(step.seconds);
    case Step::Kind::Write: return "write " + step.name + " " + std::to_string(step.size);
    case Step::Kind::Unseen: return "unseen " + step.name;
    case Step::Kind::Delete: return "delete " + step.name;
    case Step::Kind::Offline: return step.unreachable ? "offline unreachable" : "offline refusing";
    case Step::Kind::Online: return "online";
    case Step::Kind::Refuse: return "refuse " + step.name;
    case Step::Kind::Lose: return "lose " + step.name;
  }
  return "?";
}

std::string text_of(const std::vector<Step>& steps) {
  std::string text;
  for (const Step& step : steps) text += (text.empty() ? "" : "; ") + text_of(step);
  return text;
}

// The steps of a list as text_of writes it; nothing when a step cannot be
// read.
std::optional<std::vector<Step>> parse_steps(std::string_view text) {
  std::vector<Step> steps;
  std::istringstream list{std::string(text)};
  std::string item;
  while (std::getline(list, item, ';')) {
    std::istringstream words(item);
    std::string kind;
    if (!(words >> kind)) continue;
    Step step;
    if (kind == "cycle" || kind == "jump") {
      step.kind = kind == "cycle" ? Step::Kind::Cycle : Step::Kind::Jump;
      if (!(words >> step.seconds)) return std::nullopt;
    } else if (kind == "write") {
      step.kind = Step::Kind::Write;
      if (!(words >> step.name >> step.size)) return std::nullopt;
    } else if (kind == "unseen" || kind == "delete") {
      step.kind = kind == "unseen" ? Step::Kind::Unseen : Step::Kind::Delete;
      if (!(words >> step.name)) return std::nullopt;
    } else if (kind == "offline") {
      step.kind = Step::Kind::Offline;
      std::string how;
      if (!(words >> how) || (how != "unreachable" && how != "refusing")) return std::nullopt;
      step.unreachable = how == "unreachable";
    } else if (kind == "online") {
      step.kind = Step::Kind::Online;
    } else if (kind == "refuse" || kind == "lose") {
      step.kind = kind == "refuse" ? Step::Kind::Refuse : Step::Kind::Lose;
      std::string method;
      std::string path;
      if (!(words >> method >> path)) return std::nullopt;
      step.name = method + " " + path;
    } else {
      return std::nullopt;
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

std::vector<Step> random_steps(std::uint64_t seed) {
  std::mt19937_64 random(seed);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  std::vector<Step> steps;
  bool offline = false;
  for (int i = 0; i < 40; ++i) {
    Step step;
    const std::size_t what = pick(20);
    if (what < 8) {
      step.kind = Step::Kind::Cycle;
      step.seconds = kCycleSeconds[pick(kCycleSeconds.size())];
    } else if (what < 10) {
      step.kind = Step::Kind::Write;
      step.name = kNames[pick(kNames.size())];
      step.size = 8 + pick(24);
    } else if (what < 13) {
      step.kind = Step::Kind::Unseen;
      step.name = kNames[pick(kNames.size())];
    } else if (what < 14) {
      step.kind = Step::Kind::Delete;
      step.name = kNames[pick(kNames.size())];
    } else if (what < 15) {
      step.kind = Step::Kind::Jump;
      step.seconds = kJumpSeconds[pick(kJumpSeconds.size())];
    } else if (what < 17) {
      step.kind = offline ? Step::Kind::Online : Step::Kind::Offline;
      step.unreachable = pick(2) == 0;
      offline = !offline;
    } else {
      step.kind = what < 19 ? Step::Kind::Refuse : Step::Kind::Lose;
      step.name = kRequests[pick(kRequests.size())];
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

// A fault on one request, "METHOD PATH" as in kRequests, for one request.
testing::Fault fault_on(const std::string& request, bool lose) {
  testing::Fault fault;
  const std::size_t space = request.find(' ');
  fault.method = request.substr(0, space);
  fault.path = request.substr(space + 1);
  fault.path_is_prefix = fault.path.ends_with('/');
  fault.times = 1;
  if (lose) {
    fault.drop_after_request = true;
  } else {
    fault.status = 503;
    fault.body = "{}";
  }
  return fault;
}

class RandomCyclesTest : public QuietCyclesTest {
 protected:
  // One content a file had (none: deleted), since when by the test's clock,
  // and whether the watch reports the change that made it.
  struct Version {
    std::optional<std::string> content;
    MonoTime since;
    bool reported = true;
    std::size_t step = 0;  // the step that made it, 0 for the first content
  };

  // A spell without the service: when its first cycle ran, how many of its
  // cycles walked, and how many changes the watch reported since the cycle
  // before it.
  struct Spell {
    MonoTime began{};
    std::int64_t walks = 0;
    std::int64_t reported = 0;
  };

  // Runs the steps on a fresh account; gives what broke, or nothing.
  std::optional<std::string> run(std::uint64_t seed, const std::vector<Step>& steps) {
    trace.str("");
    const std::string email = "seed" + std::to_string(seed) + "@example.org";
    service.create_account(email, kTestPassword);
    TestShell& a = counted_shell("seed-" + std::to_string(seed));
    a.set_up_new_account(email);
    if (::testing::Test::HasFatalFailure()) return "the account could not be set up";
    std::map<std::string, std::vector<Version>> history;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      const std::string content = "first " + std::to_string(i) + " of seed " + std::to_string(seed);
      a.write_file(kNames[i], content);
      history[kNames[i]].push_back({content, clock.monotonic(), true, 0});
    }
    settle_new_files(a);

    std::optional<bool> offline;               // unreachable, or refusing
    std::optional<testing::Fault> next_fault;  // for the next cycle only
    std::optional<Spell> spell;
    int reported = 0;  // changes the watch reports since the last cycle
    // A cycle failed after it began publishing a change, since the last
    // good cycle: the next good one may only finish that change.
    bool left_pending = false;
    for (std::size_t k = 0; k < steps.size(); ++k) {
      const Step& step = steps[k];
      trace << "  " << k + 1 << ". [" << seconds_now() << " s] " << text_of(step);
      const std::filesystem::path file = a.folder / step.name;
      switch (step.kind) {
        case Step::Kind::Jump:
          clock.advance(seconds(step.seconds));
          break;
        case Step::Kind::Write: {
          std::string content = "w" + std::to_string(k + 1) + ":";
          content.resize(std::max(step.size, content.size()), static_cast<char>('a' + k % 26));
          a.write_file(step.name, content);
          history[step.name].push_back({content, clock.monotonic(), true, k + 1});
          ++reported;
          break;
        }
        case Step::Kind::Unseen: {
          if (!std::filesystem::exists(file)) {
            trace << " (no file)";
            break;
          }
          std::string content = "u" + std::to_string(k + 1) + ":";
          content.resize(std::filesystem::file_size(file), static_cast<char>('A' + k % 26));
          edit_unseen(file, a.data_dir / "outside-link", content);
          if (::testing::Test::HasFatalFailure()) return "the unseen edit could not be made";
          history[step.name].push_back({content, clock.monotonic(), false, k + 1});
          break;
        }
        case Step::Kind::Delete:
          if (!std::filesystem::remove(file)) {
            trace << " (no file)";
            break;
          }
          history[step.name].push_back({std::nullopt, clock.monotonic(), true, k + 1});
          ++reported;
          break;
        case Step::Kind::Offline:
          offline = step.unreachable;
          break;
        case Step::Kind::Online:
          offline.reset();
          spell.reset();
          break;
        case Step::Kind::Refuse:
        case Step::Kind::Lose:
          next_fault = fault_on(step.name, step.kind == Step::Kind::Lose);
          break;
        case Step::Kind::Cycle: {
          clock.advance(seconds(step.seconds));
          auto broke = cycle_and_check(a, offline, next_fault, spell, reported, left_pending, history);
          if (broke) return broke;
          break;
        }
      }
      trace << "\n";
    }

    // The faults stop; a cycle five minutes on ends well and has published
    // everything (or, when it only finished a change left pending, the one
    // after it).
    offline.reset();
    next_fault.reset();
    clock.advance(kLongestWithoutWalk);
    for (int last = 0; last < 3; ++last) {
      trace << "  then [" << seconds_now() << " s] cycle";
      bool good = false;
      const bool let_off = left_pending;
      auto broke = cycle_and_check(a, offline, next_fault, spell, reported, left_pending, history, &good);
      trace << "\n";
      if (broke) return broke;
      if (good && !let_off) return std::nullopt;
      clock.advance(seconds(3));
    }
    return "no cycle ended well once the faults stopped";
  }

  // One cycle under the faults, then the invariants.
  std::optional<std::string> cycle_and_check(TestShell& a, const std::optional<bool>& offline,
                                             std::optional<testing::Fault>& next_fault, std::optional<Spell>& spell,
                                             int& reported, bool& left_pending,
                                             const std::map<std::string, std::vector<Version>>& history,
                                             bool* ended_well = nullptr) {
    service.clear_faults();
    if (offline) {
      testing::Fault away;
      away.times = 0;
      away.drop_connection = *offline;
      if (!*offline) away.status = 503;
      service.add_fault(away);
    }
    if (next_fault) service.add_fault(*next_fault);
    next_fault.reset();
    // A cycle that fails writes one line to the error log.
    const auto log_size = [&a]() -> std::uintmax_t {
      std::error_code error;
      const std::uintmax_t size = std::filesystem::file_size(a.context().log_path, error);
      return error ? 0 : size;
    };
    const std::uintmax_t logged = log_size();
    sc::testing::FaultInjectingFileSystem& fs = *counted.at(&a);
    fs.reset_counts();
    service.clear_requests();
    a.cycle();
    service.clear_faults();
    const bool walked = fs.calls(FsCall::ListDir) > 0;
    const bool good = log_size() == logged;
    if (ended_well != nullptr) *ended_well = good;
    trace << (walked ? ": walked" : ": unwalked") << (good ? ", ended well" : ", failed");
    // Publishing a change stores a catalogue object and moves the head.
    bool publishing = false;
    for (const auto& request : service.requests()) {
      publishing = publishing || (request.method == "POST" && request.path == "/v1/object-reservations") ||
                   (request.method == "PUT" && request.path.starts_with("/v1/objects/")) ||
                   (request.method == "PUT" && request.path == "/v1/folder-head");
    }
    const bool let_off = left_pending && good;
    if (good) left_pending = false;
    if (!good && publishing) left_pending = true;
    const MonoTime now = clock.monotonic();
    const int reported_before = reported;
    reported = 0;

    if (offline) {
      if (!spell) spell = Spell{.began = now};
      spell->reported += reported_before;
      spell->walks += walked ? 1 : 0;
      const std::int64_t allowed = (now - spell->began) / kLongestWithoutWalk + 1 + spell->reported;
      if (spell->walks > allowed) {
        return "offline walks: " + std::to_string(spell->walks) + " walks in " +
               std::to_string(std::chrono::duration_cast<seconds>(now - spell->began).count()) +
               " s of the spell with " + std::to_string(spell->reported) + " changes the watch reported; at most " +
               std::to_string(allowed) + " allowed";
      }
    }
    if (!good) return std::nullopt;
    if (let_off) {
      trace << " (it may only have finished the change left pending)";
      return std::nullopt;
    }

    const auto files = server_files(a);
    if (!files) return "the service did not answer the check";
    for (const auto& [name, versions] : history) {
      std::size_t due = 0;  // the first version that may stand on the service
      for (std::size_t i = 0; i < versions.size(); ++i) {
        if (versions[i].reported || now - versions[i].since >= kLongestWithoutWalk) due = i;
      }
      const auto held = files->find(name);
      const std::optional<std::string> sha =
          held == files->end() ? std::nullopt : std::optional<std::string>(held->second);
      bool found = false;
      for (std::size_t i = due; i < versions.size(); ++i) {
        const std::optional<std::string> want =
            versions[i].content ? std::optional<std::string>(sha256_of(*versions[i].content)) : std::nullopt;
        found = found || want == sha;
      }
      if (!found) {
        std::string holds = "nothing";
        for (std::size_t i = 0; i < versions.size(); ++i) {
          if (versions[i].content && sha == sha256_of(*versions[i].content)) {
            holds = "the version of step " + std::to_string(versions[i].step);
          }
        }
        if (sha && holds == "nothing") holds = "an unknown content";
        return "published: after a cycle that ended well the service holds " + holds + " for " + name +
               ", not the version of step " + std::to_string(versions[due].step) + " or a later one";
      }
    }
    return std::nullopt;
  }

  [[nodiscard]] std::int64_t seconds_now() const {
    return std::chrono::duration_cast<seconds>(clock.monotonic()).count();
  }

  // Every step taken so far in this seed, with its time and what the cycles did.
  std::ostringstream trace;

  // Runs one seed's steps and reports what broke with the steps that replay it.
  void run_and_report(std::uint64_t seed, const std::vector<Step>& steps) {
    const auto read_back = parse_steps(text_of(steps));
    EXPECT_TRUE(read_back && text_of(*read_back) == text_of(steps)) << "seed " << seed << ": its list does not replay";
    const auto broke = run(seed, steps);
    if (broke) {
      ADD_FAILURE() << "seed " << seed << ": " << *broke << "\nreplay: SC_WORKER_RANDOM_STEPS='" << text_of(steps)
                    << "'\n(or SC_WORKER_RANDOM_FIRST_SEED=" << seed << " SC_WORKER_RANDOM_SEEDS=1)\nsteps taken:\n"
                    << trace.str();
    }
    // The next seed starts from a fresh shell.
    shells.clear();
    counted.clear();
    file_systems.clear();
    std::error_code ignored;
    std::filesystem::remove_all(root / ("seed-" + std::to_string(seed)), ignored);
  }
};

TEST_F(RandomCyclesTest, EditsArePublishedInTimeAndOfflineCyclesWalkAsAtRest) {
  if (const char* replay = std::getenv("SC_WORKER_RANDOM_STEPS"); replay != nullptr && *replay != '\0') {
    const auto steps = parse_steps(replay);
    ASSERT_TRUE(steps.has_value()) << "SC_WORKER_RANDOM_STEPS cannot be read: " << replay;
    run_and_report(0, *steps);
    return;
  }
  const std::uint64_t first = environment_number("SC_WORKER_RANDOM_FIRST_SEED", 1);
  const std::uint64_t seeds = environment_number("SC_WORKER_RANDOM_SEEDS", 6);
  for (std::uint64_t seed = first; seed < first + seeds && !HasFatalFailure(); ++seed) {
    run_and_report(seed, random_steps(seed));
  }
}

}  // namespace
}  // namespace sc::shell
