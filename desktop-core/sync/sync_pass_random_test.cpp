// Two computers make random local changes between passes while random
// faults strike: the service refuses or drops requests or cannot be reached
// for a stretch of passes, a pass is killed outright at a random call of the
// file-system layer (and the program starts again), and a reboot renumbers
// the volume's devices. The users create, edit in place, replace by rename
// (an editor's save), delete, rename and move (case-only renames too), make
// a second spelling of an existing name (a case twin), write an earlier
// content back in place (an undo), link a file from outside the folder and
// remove the link, and change a file's mode. Names come from a small set, so
// steps collide.
//
// Once the faults stop and both computers have passed until nothing changes:
//  - both folders equal the service (a case twin the user made, which is
//    not synced, may stand beside the name the service holds);
//  - every content a user still had in front of them is in a folder;
//  - no content a user deleted or replaced comes back (see Model);
//  - in a seed without a kill, no conflict copy but of a name both
//    computers' users changed.
// A failing seed prints the invariant that broke and its steps; the seed
// alone replays them.
//
// SC_SYNC_RANDOM_SEEDS sets how many seeds run (default 3) and
// SC_SYNC_RANDOM_FIRST_SEED the first one (default 1); SC_SYNC_RANDOM_TRACE=1
// lists what stands after every pass among the steps. For example
//   SC_SYNC_RANDOM_SEEDS=500 sc_sync_tests --gtest_filter='*RandomChanges*'
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "desktop-core/paths/path_rules.h"
#include "desktop-core/sync/sync_pass_kill_fixture.h"
#include "testing/environment_number.h"

namespace sc {
namespace {

using testing::environment_number;

// Each name in two spellings of one path key, so that case-only renames and
// case twins happen.
const std::vector<std::string> kNames = {"a.txt",       "A.txt",       "b.txt",
                                         "B.txt",       "Папка/c.txt", "Папка/C.txt",
                                         "Папка/d.txt", "Всегда доступно/e.txt", "Всегда доступно/E.txt",
                                         "Всегда доступно/Документы/f.txt"};

const std::vector<testing::Fault> kFaults = {
    {.method = "POST", .path = "/v1/object-reservations", .status = 503, .body = "{}"},
    {.method = "PUT", .path = "/v1/objects/", .path_is_prefix = true, .status = 503, .body = "{}"},
    {.method = "PUT", .path = "/v1/folder-head", .status = 503, .body = "{}"},
    {.method = "GET", .path = "/v1/objects/", .path_is_prefix = true, .status = 503, .body = "{}"},
    {.method = "PUT", .path = "/v1/folder-head", .drop_after_request = true},
};

// Every request dropped before any reply: the service cannot be reached.
const testing::Fault kUnreachable{.times = 0, .drop_connection = true};

std::string key_of(const std::string& path) {
  auto key = sanitize_path_component(path);
  return key ? *key : path;
}

bool is_conflict_copy(const std::string& path) { return path.find(" (конфликт ") != std::string::npos; }

// The path a conflict copy was made of: its name less " (конфликт … n)".
std::string conflict_origin(const std::string& path) {
  const auto start = path.find(" (конфликт ");
  const auto end = path.find(')', start);
  return path.substr(0, start) + path.substr(end + 1);
}

// What the users did, as far as the invariants need it.
//  - `live`: contents a user still had in front of them. Writing a content
//    makes it live (an undo makes an earlier one live again); deleting or
//    overwriting a file ends its content, on every computer, since the
//    other's copy is only the sync's.
//  - A file that a user renames or moves is theirs again: under a name its
//    server no longer holds it is a new file (the decision table's row for a
//    file only the folder holds), so its content is live again, even when
//    the other computer's user had deleted it. And when the other
//    computer's user deletes it before the rename reached the service, the
//    two changes met: the renamed file is kept (as a new file, or as a
//    conflict copy where only the letter case changed). So a content a user
//    moved (`moved`) may stand at the end even after a deletion.
//  - After a killed pass, until that computer's next pass ends well, the
//    pass cannot tell a file the killed pass placed and the user then
//    replaced or deleted from one it never placed: it keeps the user's
//    version (a conflict copy beside the server's) or takes the server's in
//    again, and loses nothing. The content the user replaced or deleted there
//    meanwhile may come back (`after_kill`).
//  - `excused`: contents whose file only had its change time moved (a link
//    made and removed, a mode change) in a seed with a kill. After a killed
//    pass, a path that changed since the pass planned what it took in is
//    kept as the user's, and a change time that moved counts; such a file
//    may come back or become a conflict copy.
struct Model {
  std::set<std::string> written;
  std::set<std::string> live;
  std::set<std::string> touched;
  std::set<std::string> moved;
  // Contents an undo wrote back. Written back over the baseline's version,
  // the file is that version again, unchanged to the comparison, which
  // compares contents: a deletion or an edit the other computer published
  // of it meanwhile then takes its place (the decision table's rows for a
  // local file that is the baseline's), and the content is in the trash.
  std::set<std::string> undone;
  std::set<std::string> after_kill;
  // The computers with a killed pass since their last pass that ended well.
  std::set<const SyncComputer*> killed_since_good;
  // Per computer, the path keys its user changed.
  std::map<const SyncComputer*, std::set<std::string>> changed_keys;
  // Per computer and path, every content the file held, for undo.
  std::map<const SyncComputer*, std::map<std::string, std::vector<std::string>>> history;
  bool killed = false;
  // A pass that published its change but ended before it learned so (the
  // reply lost, or killed), by computer: the head it published and the
  // contents the service held then.
  struct Unacknowledged {
    std::pair<std::uint64_t, std::string> head;
    std::set<std::string> contents;
  };
  std::map<const SyncComputer*, Unacknowledged> unacknowledged;
  // Contents such a publication held when the other computer published over
  // it before this one's next pass (see before_pass), and whether that came.
  std::set<std::string> overtaken;
  bool was_overtaken = false;
};

class RandomChanges : public SyncPassTest {
 public:
  // The failures recorded in this test so far.
  static int failures() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }

  void start_seed(std::uint64_t seed) {
    service.clear_faults();
    user_id = service.create_account("seed" + std::to_string(seed) + "@example.org", "pw");
    token = service.create_session(user_id);
    service.set_device_status(user_id, kDeviceId, "active");
    service.set_device_reserve(user_id, kDeviceId, true);
    a = std::make_unique<SyncComputer>(service.base_url(), token, master, account_id);
    b = std::make_unique<SyncComputer>(service.base_url(), token, master, account_id);
    members = {a->public_key(), b->public_key()};
    device_offset_ = {{a.get(), 0}, {b.get(), 0}};
  }

  void run_seed(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    Model model;
    steps_.clear();
    std::size_t counter = 0;
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    int offline_passes = 0;
    for (int step = 0; step < 24; ++step) {
      for (std::size_t change = pick(3); change > 0; --change) {
        SyncComputer& computer = pick(2) == 0 ? *a : *b;
        // Each content is new and of its own length, so no two can be taken
        // for one another by size and stamp.
        ++counter;
        const std::string content =
            "seed " + std::to_string(seed) + " #" + std::to_string(counter) + std::string(counter, '.');
        user_step(computer, pick, content, model);
      }
      // Faults between and inside passes.
      if (offline_passes == 0 && pick(12) == 0) {
        offline_passes = 1 + static_cast<int>(pick(4));
        service.add_fault(kUnreachable);
        note("service unreachable for " + std::to_string(offline_passes) + " passes");
      } else if (offline_passes == 0 && pick(3) == 0) {
        const std::size_t fault = pick(kFaults.size());
        service.add_fault(kFaults[fault]);
        note("service fault " + std::to_string(fault));
      }
      SyncComputer& computer = pick(2) == 0 ? *a : *b;
      if (pick(10) == 0) {
        device_offset_[&computer] += 7;
        computer.fs.set_device_offset(device_offset_[&computer]);
        restart(computer);
        note(name_of(computer) + ": reboot, devices renumbered");
      }
      if (pick(4) == 0) {
        const bool every_call = pick(2) == 0;
        const std::size_t point = 1 + pick(every_call ? 160 : 10);
        bool ended_well = false;
        const auto head = before_pass(computer, model);
        const bool died = sc::killed_pass(*this, computer, point, every_call ? all_calls() : changing_calls(),
                                          device_offset_[&computer], &ended_well);
        after_pass(computer, head, ended_well, model);
        // The program starts again: what it kept between passes is gone.
        restart(computer);
        model.killed = model.killed || died;
        if (died) model.killed_since_good.insert(&computer);
        note(name_of(computer) + ": pass killed before call " + std::to_string(point) + " of " +
             (every_call ? "all calls" : "the calls that change the disk") +
             (died ? "" : ended_well ? " (it ended first)" : " (it failed first)"));
      } else {
        const bool passed = counted_pass(computer, model);
        note(name_of(computer) + ": pass" + (passed ? "" : " failed"));
      }
      if (trace_) note("    " + std::regex_replace(final_state(server_view()), std::regex("\n"), "\n    "));
      if (offline_passes > 0 && --offline_passes == 0) {
        service.clear_faults();
        note("service reachable again");
      }
    }
    service.clear_faults();
    check(seed, model);
  }

 private:
  // The program starts again: what it kept from pass to pass is gone.
  static void restart(SyncComputer& computer) {
    std::destroy_at(&computer.memory);
    std::construct_at(&computer.memory);
  }

  std::string name_of(const SyncComputer& computer) const { return &computer == a.get() ? "a" : "b"; }

  void note(std::string step) { steps_.push_back(std::move(step)); }

  // A content's short name in the steps ("#12").
  static std::string tag(const std::string& content) {
    const auto start = content.find('#');
    if (start == std::string::npos) return "?";
    return content.substr(start, content.find('.', start) - start);
  }

  static std::vector<testing::FsCall> changing_calls() {
    return {testing::FsCall::Rename, testing::FsCall::Unlink, testing::FsCall::Sync};
  }
  static std::vector<testing::FsCall> all_calls() {
    std::vector<testing::FsCall> calls;
    for (std::size_t kind = 0; kind < testing::kFsCallCount; ++kind) calls.push_back(static_cast<testing::FsCall>(kind));
    return calls;
  }

  // A pass that published its change and ended before it learned so leaves
  // the change pending in its journal; when the other computer publishes
  // over it first, the next pass drops the change with the baseline
  // unchanged, as the pass's rules for a pending change whose head moved on
  // have it. What that change published is then no longer in the baseline:
  // a file the user changed since becomes a conflict copy, and the version
  // published stands again beside it. Those contents may come back.
  std::pair<std::uint64_t, std::string> before_pass(const SyncComputer& computer, Model& model) {
    const auto head = service.folder_head(user_id);
    auto found = model.unacknowledged.find(&computer);
    if (found != model.unacknowledged.end() && found->second.head != head) {
      model.overtaken.insert(found->second.contents.begin(), found->second.contents.end());
      model.was_overtaken = true;
      model.unacknowledged.erase(found);
    }
    return head;
  }

  void after_pass(const SyncComputer& computer, const std::pair<std::uint64_t, std::string>& head_before,
                  bool passed, Model& model) {
    if (passed) {
      model.unacknowledged.erase(&computer);
      model.killed_since_good.erase(&computer);
      return;
    }
    const auto head = service.folder_head(user_id);
    if (head == head_before) return;
    std::set<std::string> contents;
    for (const auto& [path, sha256] : server_view()) contents.insert(sha256);
    model.unacknowledged[&computer] = Model::Unacknowledged{head, std::move(contents)};
  }

  bool counted_pass(SyncComputer& computer, Model& model, ErrorCode* error = nullptr) {
    const auto head = before_pass(computer, model);
    const auto result = pass(computer);
    after_pass(computer, head, result.has_value(), model);
    if (!result && error != nullptr) *error = result.error();
    return result.has_value();
  }

  // The other spelling of a name (its leaf's first letter in the other case).
  static std::string twin_of(const std::string& name) {
    for (const std::string& other : kNames) {
      if (other != name && key_of(other) == key_of(name)) return other;
    }
    return {};
  }

  // The file of this name, under exactly this spelling (names are
  // case-sensitive here).
  static bool holds(const SyncComputer& computer, const std::string& name) {
    return std::filesystem::is_regular_file(computer.at(name));
  }

  void wrote(Model& model, const SyncComputer& computer, const std::string& name, const std::string& content) {
    model.written.insert(content);
    model.live.insert(content);
    model.history[&computer][name].push_back(content);
    model.changed_keys[&computer].insert(key_of(name));
  }

  void ended(Model& model, const SyncComputer& computer, const std::string& name) {
    const std::string content = get(computer, name);
    model.changed_keys[&computer].insert(key_of(name));
    if (model.killed_since_good.contains(&computer)) model.after_kill.insert(content);
    // A conflict copy holding the same content (after an undo, say) is
    // still in front of the user; the steps never touch conflict copies.
    for (const SyncComputer* either : {a.get(), b.get()}) {
      for (const auto& [path, held] : snapshot(*either)) {
        if (held == content && is_conflict_copy(path)) return;
      }
    }
    model.live.erase(content);
  }

  template <typename Pick>
  void user_step(SyncComputer& computer, Pick& pick, const std::string& content, Model& model) {
    const std::string name = kNames[pick(kNames.size())];
    const std::string who = name_of(computer) + ": ";
    const bool exists = holds(computer, name);
    const std::string twin = twin_of(name);
    const bool twin_exists = !twin.empty() && holds(computer, twin);
    switch (pick(9)) {
      case 0:  // creation, or a case twin beside the other spelling
        if (exists) return;
        if (twin_exists && pick(2) == 0) return;
        put(computer, name, content);
        wrote(model, computer, name, content);
        note(who + (twin_exists ? "case twin " : "create ") + name + " " + tag(content));
        return;
      case 1:  // edit in place
        if (!exists) return;
        ended(model, computer, name);
        write_in_place(computer.at(name), content);
        wrote(model, computer, name, content);
        note(who + "edit " + name + " " + tag(content));
        return;
      case 2: {  // replacement by rename, as an editor saves
        if (!exists) return;
        ended(model, computer, name);
        const auto temporary = computer.at(name).parent_path() / ".save.tmp";
        write_file(temporary, as_bytes(content));
        std::filesystem::rename(temporary, computer.at(name));
        wrote(model, computer, name, content);
        note(who + "replace " + name + " " + tag(content));
        return;
      }
      case 3:  // deletion
        if (!exists) return;
        note(who + "delete " + name + " " + tag(get(computer, name)));
        ended(model, computer, name);
        std::filesystem::remove(computer.at(name));
        return;
      case 4: {  // rename or move; case-only half of the time
        if (!exists) return;
        const std::string to = !twin.empty() && pick(2) == 0 ? twin : kNames[pick(kNames.size())];
        if (to == name || std::filesystem::exists(computer.at(to))) return;
        const std::string moved = get(computer, name);
        std::filesystem::create_directories(computer.at(to).parent_path());
        std::filesystem::rename(computer.at(name), computer.at(to));
        model.live.insert(moved);
        model.moved.insert(moved);
        model.changed_keys[&computer].insert(key_of(name));
        model.changed_keys[&computer].insert(key_of(to));
        model.history[&computer][to].push_back(moved);
        note(who + "rename " + name + " " + tag(moved) + " to " + to);
        return;
      }
      case 5: {  // undo: an earlier content of this file written back in place
        if (!exists) return;
        const auto& earlier = model.history[&computer][name];
        const std::string now = get(computer, name);
        std::vector<std::string> choices;
        for (const std::string& old : earlier) {
          if (old != now) choices.push_back(old);
        }
        if (choices.empty()) return;
        const std::string back = choices[pick(choices.size())];
        ended(model, computer, name);
        write_in_place(computer.at(name), back);
        wrote(model, computer, name, back);
        model.undone.insert(back);
        note(who + "undo " + name + " to " + tag(back));
        return;
      }
      case 6: {  // a hard link made outside the folder, then removed
        if (!exists) return;
        const auto outside = computer.home.path() / "outside-link";
        std::filesystem::create_hard_link(computer.at(name), outside);
        std::filesystem::remove(outside);
        model.touched.insert(get(computer, name));
        note(who + "link " + name + " " + tag(get(computer, name)) + " from outside and unlink");
        return;
      }
      case 7: {  // mode change
        if (!exists) return;
        struct stat status {};
        ASSERT_EQ(::stat(computer.at(name).c_str(), &status), 0);
        ASSERT_EQ(::chmod(computer.at(name).c_str(), (status.st_mode & 0777) ^ 0040), 0);
        model.touched.insert(get(computer, name));
        note(who + "chmod " + name + " " + tag(get(computer, name)));
        return;
      }
      default:  // creation or edit under a name of the set
        if (exists) ended(model, computer, name);
        if (!exists && twin_exists) return;
        put(computer, name, content);
        wrote(model, computer, name, content);
        note(who + (exists ? "rewrite " : "create ") + name + " " + tag(content));
        return;
    }
  }

  std::string replay(std::uint64_t seed) const {
    std::ostringstream out;
    out << "seed " << seed << " (SC_SYNC_RANDOM_FIRST_SEED=" << seed << " SC_SYNC_RANDOM_SEEDS=1), its steps:";
    for (std::size_t i = 0; i < steps_.size(); ++i) out << "\n  " << i + 1 << ". " << steps_[i];
    return out.str();
  }

  // Passes on both computers in turn until a round changes nothing; a pass
  // that fails in the last rounds, or a round that never comes, is a
  // failure. Gives the last pass error seen.
  bool settle(Model& model, std::string& last_error) {
    for (int round = 0; round < 12; ++round) {
      const auto before = service.folder_head(user_id);
      const auto snap_a = snapshot(*a);
      const auto snap_b = snapshot(*b);
      bool failed = false;
      for (SyncComputer* computer : {a.get(), b.get()}) {
        ErrorCode error{};
        if (!counted_pass(*computer, model, &error)) {
          failed = true;
          last_error = name_of(*computer) + "'s pass ended with error code " + std::to_string(static_cast<int>(error));
        }
      }
      if (!failed && service.folder_head(user_id) == before && snapshot(*a) == snap_a && snapshot(*b) == snap_b) {
        return true;
      }
    }
    return false;
  }

  void check(std::uint64_t seed, Model& model) {
    const int failures_before = failures();
    std::string last_error;
    if (!settle(model, last_error)) {
      ADD_FAILURE() << "the computers never settled (" << last_error << "): " << replay(seed)
                    << "\nwhat stands at the end:\n" << final_state(server_files(*a));
      return;
    }
    const auto server = server_files(*a);
    std::map<std::string, std::string> server_by_key;
    for (const auto& [path, sha256] : server) {
      server_by_key[key_of(path)] = path;
    }
    std::set<std::string> present;
    for (const SyncComputer* computer : {a.get(), b.get()}) {
      const auto files = snapshot(*computer);
      const auto hashed = hashes(files);
      for (const auto& [path, sha256] : server) {
        const auto found = hashed.find(path);
        EXPECT_TRUE(found != hashed.end() && found->second == sha256)
            << "folders equal the service: " << name_of(*computer) << " lacks the service's " << path << "; "
            << replay(seed);
      }
      for (const auto& [path, content] : files) {
        present.insert(content);
        if (server.contains(path)) continue;
        // Only a case twin the user made may stand beside the service's name.
        // (An old spelling left beside the service's name holds its content.)
        const auto same_key = server_by_key.find(key_of(path));
        const bool twin = same_key != server_by_key.end() && model.written.contains(content) &&
                          server.at(same_key->second) != hashed.at(path);
        EXPECT_TRUE(twin) << "folders equal the service: " << name_of(*computer) << " holds " << path
                          << ", which the service does not; " << replay(seed);
      }
    }
    for (const std::string& content : model.live) {
      EXPECT_TRUE(present.contains(content) || model.undone.contains(content))
          << "every content a user still had is in a folder: " << tag(content) << " is not; " << replay(seed);
    }
    for (const std::string& content : present) {
      const bool may_stand = model.live.contains(content) || model.moved.contains(content) ||
                             model.after_kill.contains(content) ||
                             (model.killed && model.touched.contains(content)) ||
                             model.overtaken.contains(sha256_hex(as_bytes(content)));
      EXPECT_TRUE(may_stand) << "nothing deleted or replaced comes back: " << tag(content) << " did; "
                             << replay(seed);
    }
    if (failures() == failures_before) check_conflicts(seed, model, server);
    if (failures() != failures_before) ADD_FAILURE() << "what stands at the end:\n" << final_state(server);
  }

  // Where each content stands: a's and b's folders and the service.
  std::string final_state(const std::map<std::string, std::string>& server) const {
    std::ostringstream out;
    for (const SyncComputer* computer : {a.get(), b.get()}) {
      out << name_of(*computer) << ":";
      for (const auto& [path, content] : snapshot(*computer)) out << " " << path << "=" << tag(content);
      out << "\n";
    }
    out << "service:";
    std::map<std::string, std::string> by_hash;
    for (const SyncComputer* computer : {a.get(), b.get()}) {
      for (const auto& [path, content] : snapshot(*computer)) by_hash[sha256_hex(as_bytes(content))] = tag(content);
    }
    for (const auto& [path, sha256] : server) {
      const auto known = by_hash.find(sha256);
      out << " " << path << "=" << (known != by_hash.end() ? known->second : "?");
    }
    return out.str();
  }

  void check_conflicts(std::uint64_t seed, const Model& model, const std::map<std::string, std::string>& server) {
    if (model.killed || model.was_overtaken) return;
    const auto changed_by = [&model](const SyncComputer* computer, const std::string& key) {
      auto found = model.changed_keys.find(computer);
      return found != model.changed_keys.end() && found->second.contains(key);
    };
    for (const auto& [path, sha256] : server) {
      if (!is_conflict_copy(path)) continue;
      const std::string key = key_of(conflict_origin(path));
      EXPECT_TRUE(changed_by(a.get(), key) && changed_by(b.get(), key))
          << "no conflict copy without a kill unless both users changed the name: " << path << "; "
          << replay(seed);
    }
  }

  // The service's files.
  // The faults waiting for the computers' requests are set aside meanwhile.
  std::map<std::string, std::string> server_view() {
    std::vector<testing::Fault> waiting = service.take_faults();
    std::map<std::string, std::string> files;
    auto head = fetch_head(a->context);
    auto catalog = head ? fetch_catalog(a->context, *head, members) : Result<Catalog>(std::unexpected(head.error()));
    if (catalog) {
      for (const Entry& entry : catalog->files) files[entry.path] = entry.sha256;
    }
    for (testing::Fault& fault : waiting) service.add_fault(std::move(fault));
    return files;
  }

  // SC_SYNC_RANDOM_TRACE=1 adds what stands after each pass to the steps.
  const bool trace_ = environment_number("SC_SYNC_RANDOM_TRACE", 0) != 0;
  std::map<const SyncComputer*, std::uint64_t> device_offset_;
  std::vector<std::string> steps_;
};

TEST_F(RandomChanges, ConvergeWithoutLosingContent) {
  const std::uint64_t first = environment_number("SC_SYNC_RANDOM_FIRST_SEED", 1);
  const std::uint64_t seeds = environment_number("SC_SYNC_RANDOM_SEEDS", 3);
  std::vector<std::uint64_t> failed;
  for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
    // Each seed starts from a fresh account and fresh folders.
    const int failures_before = failures();
    start_seed(seed);
    run_seed(seed);
    if (HasFatalFailure()) return;
    if (failures() != failures_before) {
      failed.push_back(seed);
    }
  }
  std::string listed;
  for (const std::uint64_t seed : failed) listed += " " + std::to_string(seed);
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << seeds << " seeds failed:" << listed;
}

}  // namespace
}  // namespace sc
