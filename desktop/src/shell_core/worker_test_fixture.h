#pragma once
// Shells of one account against the loopback test service: each with its own
// view, action channel, worker state, memory secret store and folders, driven
// step by step from the test thread (an action, a pairing poll, a cycle).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/random_source.h"
#include "desktop-core/session/secret_store.h"
#include "desktop/src/shell_core/action.h"
#include "desktop/src/shell_core/view.h"
#include "desktop/src/shell_core/worker.h"
#include "desktop/src/shell_core/worker_schedule.h"
#include "testing/loopback_service.h"

namespace sc::shell {

inline constexpr std::string_view kTestEmail = "owner@example.org";
inline constexpr std::string_view kTestPassword = "correct horse";
// Small enough that the reserve's placeholder fits on any test disk.
inline constexpr std::uint64_t kTestQuota = 4'000'000;

class RecordingOpener final : public ItemOpener {
 public:
  std::expected<void, std::string> open(const std::filesystem::path& item) override {
    calls.push_back("open " + item.string());
    if (open_fails_with) return std::unexpected(*open_fails_with);
    return {};
  }
  std::expected<void, std::string> reveal(const std::filesystem::path& item) override {
    calls.push_back("reveal " + item.string());
    return {};
  }
  std::vector<std::string> calls;
  std::optional<std::string> open_fails_with;  // the system's message
};

class TestShell {
 public:
  // `secrets` shares another shell's key store: two programs of one computer.
  // `adjust` changes the worker's services before the worker is made.
  TestShell(testing::LoopbackService& service, const std::filesystem::path& root, std::string_view name,
            std::shared_ptr<MemorySecretStore> shared_secrets = nullptr,
            const std::function<void(WorkerServices&)>& adjust = {})
      : base(root / name),
        data_dir(base / "data"),
        disk(base / "disk"),
        folder(base / "Сорелинд облако"),
        view(std::make_shared<SharedView>()),
        secrets(shared_secrets ? std::move(shared_secrets) : std::make_shared<MemorySecretStore>()),
        opener(std::make_shared<RecordingOpener>()) {
    std::filesystem::create_directories(disk);
    ActionChannel channel = make_action_channel();
    sender = channel.sender;
    WorkerServices services;
    services.secrets = secrets;
    const std::string disk_path = disk.string();
    services.disks = [disk_path] { return std::vector<Volume>{Volume{disk_path, 1ull << 40, 1ull << 40}}; };
    services.opener = opener;
    services.notify_mass_deletion = [this](std::uint64_t count, std::uint64_t days) {
      notifications.emplace_back(count, days);
    };
    if (adjust) adjust(services);
    WorkerSettings settings{service.base_url(), service.service_key_hex(), data_dir};
    auto context = make_worker_context(settings, view, std::move(services));
    EXPECT_TRUE(context.has_value());
    worker = std::make_unique<Worker>(std::move(*context), std::move(channel.receiver));
    schedule = std::make_unique<WorkerSchedule>(system_clock());
  }

  // Sends the action and runs it in its frame; gives the error text shown.
  std::string act(Action action) {
    EXPECT_TRUE(sender.send(std::move(action)));
    EXPECT_EQ(worker->run_next_action(std::chrono::milliseconds(0)), WorkerJobs::Wait::ActionRan);
    return view->lock()->error;
  }
  void poll() { worker->pairing_poll(); }
  void cycle() { worker->sync_cycle(*schedule); }
  WorkerContext& context() { return worker->context(); }

  // New account road up to the working step: sign in, reserve, folder, finish.
  void set_up_new_account(std::string_view email = kTestEmail) {
    ASSERT_EQ(act(actions::SignIn{std::string(email), SecretText::copy_of(kTestPassword)}), "");
    ASSERT_EQ(act(actions::Disk{disk}), "");
    ASSERT_EQ(act(actions::DefaultFolder{folder}), "");
    ASSERT_EQ(act(actions::Finish{true}), "");
  }

  void write_file(const std::string& relative, const std::string& content) const {
    const auto path = folder / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  [[nodiscard]] std::string status() { return view->lock()->status; }
  [[nodiscard]] std::string status_text() { return view->lock()->status_text; }
  [[nodiscard]] std::uint8_t step() { return view->lock()->step; }
  [[nodiscard]] std::vector<FileRow> rows() { return view->lock()->file_rows; }

  std::filesystem::path base;
  std::filesystem::path data_dir;
  std::filesystem::path disk;
  std::filesystem::path folder;
  std::shared_ptr<SharedView> view;
  std::shared_ptr<MemorySecretStore> secrets;
  std::shared_ptr<RecordingOpener> opener;
  ActionSender sender;
  std::unique_ptr<Worker> worker;
  std::unique_ptr<WorkerSchedule> schedule;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> notifications;
};

class WorkerRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("COMPUTERNAME", "test-pc", 1);
    std::array<std::uint8_t, 8> name{};
    ASSERT_TRUE(system_random().fill(name));
    root = std::filesystem::temp_directory_path() / ("sc-worker-" + std::to_string(name[0]) + std::to_string(name[1]) +
                                                     std::to_string(name[2]) + std::to_string(name[3]));
    std::filesystem::create_directories(root);
    ASSERT_TRUE(service.start());
    user_id = service.create_account(kTestEmail, kTestPassword);
    Rules rules = testing::LoopbackService::default_rules();
    rules.quota_bytes = kTestQuota;
    ASSERT_TRUE(service.set_rules(2, rules));
  }
  void TearDown() override {
    shells.clear();
    service.stop();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  TestShell& new_shell(std::string_view name, std::shared_ptr<MemorySecretStore> shared_secrets = nullptr,
                       const std::function<void(WorkerServices&)>& adjust = {}) {
    shells.push_back(std::make_unique<TestShell>(service, root, name, std::move(shared_secrets), adjust));
    return *shells.back();
  }

  // Joins `joiner` to the account of `member` by pairing and sets it up to
  // the working step (the default folder, a reserve on its disk).
  void join_by_pairing(TestShell& member, TestShell& joiner) {
    ASSERT_EQ(joiner.act(actions::Transfer{std::string(kTestEmail), SecretText::copy_of(kTestPassword)}), "");
    member.poll();  // lists the request and challenges it
    joiner.poll();  // reveals, shows the code
    member.poll();  // checks the reveal, shows the code
    ASSERT_EQ(joiner.act(actions::PairYes{}), "");
    ASSERT_EQ(member.act(actions::PairYes{}), "");
    joiner.poll();  // approved: the session starts
    ASSERT_EQ(joiner.step(), kStepReserveDisk);
    ASSERT_EQ(joiner.act(actions::Disk{joiner.disk}), "");
    ASSERT_EQ(joiner.act(actions::DefaultFolder{joiner.folder}), "");
    ASSERT_EQ(joiner.act(actions::Finish{false}), "");
    ASSERT_EQ(joiner.step(), kStepWorking);
  }

  testing::LoopbackService service;
  std::string user_id;
  std::filesystem::path root;
  std::vector<std::unique_ptr<TestShell>> shells;
};

}  // namespace sc::shell
