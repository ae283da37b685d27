/*
 * Runs saves and loads of the journal and the intake on real files in a temporary folder and
 * checks results, leftovers and error codes. The fixture makes a fresh folder and fresh random
 * keys for each test, and the sample journals differ only in their catalogue version, so comparing
 * a loaded journal shows which save it came from. Failures are made in three ways: by editing the
 * stored bytes, by a file-system layer that fails or runs a hook at a chosen call, and by killing
 * a child process in the middle of a save.
 */
#include "desktop-core/sync/journal_file.h"

#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/sha256.h"
#include "desktop-core/paths/fault_injecting_file_system.h"

namespace sc {
namespace {

namespace fs = std::filesystem;
using testing::FaultInjectingFileSystem;
using testing::FsCall;

// One computer's keys for sealing its journal.
struct ComputerKeys {
  // Only the seed and the public key derived from it are kept, as SealingKeys asks for; the
  // expanded secret key is wiped at once. A failed random fill throws through value() and so fails
  // the test.
  ComputerKeys() {
    system_random().fill(master.mutable_view()).value();
    system_random().fill(seed.mutable_view()).value();
    system_random().fill(account).value();
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    crypto_sign_seed_keypair(signer.data(), secret.data(), seed.data());
    sodium_memzero(secret.data(), secret.size());
  }
  // The keys refer to this object's master and seed, so it has to outlive them.
  SealingKeys keys(const fs::path& state) const { return SealingKeys{master, account, seed, signer, state}; }
  SecretKey32 master;
  SecretKey32 seed;
  Id16 account{};
  PublicKey32 signer{};
};

const std::string kSha(64, '5');

Journal sample_journal(std::uint64_t version) {
  Journal journal;
  journal.baseline = Catalog{1, version, {Entry{"a.txt", 1, std::string(64, 'a'), 5, std::string(64, 'b'),
                                                {Part{std::string(32, 'c'), 1}}}},
                             {}};
  journal.fingerprints["A.TXT"] = Fingerprint{"a.txt", 1, 5, 6, std::string(64, 'a')};
  journal.folder = FolderIdentity{11, 12};
  return journal;
}

class JournalFile : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, which is why the pattern is a writable array. The
  // sync folder in the root need not exist, because saving and loading use only the journal path.
  void SetUp() override {
    char pattern[] = "/tmp/sc-journal-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    state_ = pattern;
    root_ = SyncRoot{"/nonexistent-sync-folder", state_ / "sync.e1"};
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(state_, ec);
  }
  Bytes file_bytes() const {
    std::ifstream in(root_.journal, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  void put_bytes(const Bytes& bytes) const {
    std::ofstream(root_.journal, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Counts whatever lies in the state folder, so a forgotten temporary file shows up as one entry
  // too many.
  std::size_t entries_in_state() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(state_), fs::directory_iterator()));
  }
  fs::path state_;
  SyncRoot root_;
  ComputerKeys computer_;
};

TEST_F(JournalFile, MissingJournalIsEmpty) {
  auto journal = load_journal(root_, computer_.keys(state_));
  ASSERT_TRUE(journal);
  EXPECT_EQ(*journal, Journal{});
}

TEST_F(JournalFile, RoundTripWithFreshIdsEachSave) {
  const auto keys = computer_.keys(state_);
  ASSERT_TRUE(save_journal(root_, keys, sample_journal(3), system_random()));
  const Bytes first = file_bytes();
  ASSERT_TRUE(save_journal(root_, keys, sample_journal(3), system_random()));
  const Bytes second = file_bytes();
  // The first 32 bytes are the id in hex; it must differ although the same journal is saved twice.
  EXPECT_NE(Bytes(first.begin(), first.begin() + 32), Bytes(second.begin(), second.begin() + 32));
  EXPECT_NE(first, second);
  auto journal = load_journal(root_, keys);
  ASSERT_TRUE(journal);
  EXPECT_EQ(*journal, sample_journal(3));
  // Loading leaves no temporary file behind; the save left no "sync.new".
  EXPECT_EQ(entries_in_state(), 1u);
  EXPECT_EQ(fs::status(root_.journal).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The save's id is the one a load gives, so an intake can name the save it
// extends; no journal file, no id.
TEST_F(JournalFile, LoadGivesTheIdOfTheSaveItReads) {
  const auto keys = computer_.keys(state_);
  auto missing = load_journal_beside(root_, keys, {}, system_file_system());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->id.has_value());
  std::string saved_id;
  ASSERT_TRUE(save_journal(root_, keys, sample_journal(3), system_random(), system_file_system(), &saved_id));
  const Bytes bytes = file_bytes();
  EXPECT_EQ(saved_id, std::string(bytes.begin(), bytes.begin() + 32));
  auto loaded = load_journal_beside(root_, keys, {}, system_file_system());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->id, saved_id);
}

// The intake file beside the journal: sealed and signed like it, replaced
// as a whole, nothing when missing, Trust when damaged, LocalSpace when the
// disk is full, and never in the way of the journal.
TEST_F(JournalFile, IntakeFileRoundTripAndFailures) {
  const auto keys = computer_.keys(state_);
  const fs::path intake_path = journal_sibling(root_, "intake");
  auto missing = load_intake(root_, keys);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  const Entry entry = sample_journal(1).baseline->files.at(0);
  // One record carries an entry and the other has none, so both shapes go through the JSON.
  const Intake intake{.journal = std::string(32, '7'),
                      .files = {IntakeRecord{entry.path, entry.sha256, entry}, IntakeRecord{"gone.txt", kSha, {}}}};
  ASSERT_TRUE(save_journal(root_, keys, sample_journal(1), system_random()));
  ASSERT_TRUE(save_intake(root_, keys, intake, system_random()));
  EXPECT_EQ(load_intake(root_, keys).value(), intake);
  // The journal saved before the intake must read back unchanged, since both live in the same
  // folder under sibling names.
  EXPECT_EQ(load_journal(root_, keys).value(), sample_journal(1));
  EXPECT_EQ(entries_in_state(), 2u);  // the journal and the intake, no temporary left
  EXPECT_EQ(fs::status(intake_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Sealed under other keys, or changed anywhere after its id: Trust.
  const ComputerKeys other;
  EXPECT_EQ(load_intake(root_, other.keys(state_)).error(), ErrorCode::Trust);
  {
    std::fstream file(intake_path, std::ios::in | std::ios::out | std::ios::binary);
    // Offset 100 lies beyond the 32 characters of the id, so the id still parses and the container
    // itself must be refused.
    file.seekp(100);
    file.put('\x5a');
  }
  EXPECT_EQ(load_intake(root_, keys).error(), ErrorCode::Trust);

  // A full disk while it is written is LocalSpace, and the previous intake
  // file stays; any other failure is Io.
  ASSERT_TRUE(save_intake(root_, keys, intake, system_random()));
  // Each failed save tries to store an empty Intake, so a replaced file would show in the
  // comparison after the loops.
  for (const int error : {ENOSPC, EDQUOT}) {
    FaultInjectingFileSystem faulty;
    faulty.fail(FsCall::Write, error);
    EXPECT_EQ(save_intake(root_, keys, Intake{}, system_random(), faulty).error(), ErrorCode::LocalSpace);
  }
  for (FsCall call : {FsCall::Write, FsCall::Sync, FsCall::Rename}) {
    FaultInjectingFileSystem faulty;
    faulty.fail(call, EIO);
    EXPECT_EQ(save_intake(root_, keys, Intake{}, system_random(), faulty).error(), ErrorCode::Io);
  }
  EXPECT_EQ(load_intake(root_, keys).value(), intake);

  remove_intake(root_, system_file_system());
  EXPECT_FALSE(fs::exists(intake_path));
  EXPECT_FALSE(load_intake(root_, keys).value().has_value());
  remove_intake(root_, system_file_system());  // gone already: nothing to do
}

// Loads that share their buffers read each journal as a load of its own
// does, whichever journal came before, and leave no plaintext behind.
TEST_F(JournalFile, LoadsSharingTheirBuffersReadAsAloneAndLeaveNoPlaintext) {
  const auto keys = computer_.keys(state_);
  ObjectBuffers buffers;
  Journal large = sample_journal(4);
  for (int i = 0; i < 12000; ++i) {  // more than one chunk, so opened by the chunk pipeline
    const std::string name = "file-" + std::to_string(i) + ".txt";
    large.fingerprints[name] = Fingerprint{name, 1, 5, 6, std::string(64, 'e')};
  }
  // Small and large journals alternate and an empty one comes last, so bytes left over from a
  // longer text would disturb the shorter one that follows.
  const Journal journals[] = {sample_journal(1), large, sample_journal(2), large, Journal{}};
  for (const Journal& journal : journals) {
    ASSERT_TRUE(save_journal(root_, keys, journal, system_random()));
    const std::string text = write_journal_json(journal);
    // Each journal is loaded once by the full parse and once with its own catalogue as the known
    // text, both through the same buffers.
    for (const bool known_baseline : {false, true}) {
      const std::string catalog = journal.baseline ? write_catalog_json(*journal.baseline) : std::string();
      const KnownCatalogSource known = [&]() -> std::optional<KnownCatalogText> {
        if (!known_baseline) return std::nullopt;
        return KnownCatalogText{sha256(as_bytes(catalog)), catalog.size()};
      };
      auto loaded = load_journal_beside(root_, keys, known, system_file_system(), &buffers);
      ASSERT_TRUE(loaded);
      Journal expected = journal;
      if (known_baseline && journal.baseline) expected.baseline.reset();
      EXPECT_EQ(loaded->journal, expected);
      for (const std::uint8_t byte : buffers.plaintext(text.size())) ASSERT_EQ(byte, 0);
      // Looks at the input and output memory of eight chunk slots as well, since a large journal
      // is opened through them.
      for (const ChunkSlot& slot : buffers.chunks().take(8, 0, 0)) {
        for (const std::uint8_t byte : slot.in.view()) ASSERT_EQ(byte, 0);
        for (const std::uint8_t byte : slot.out.view()) ASSERT_EQ(byte, 0);
      }
    }
  }
}

TEST_F(JournalFile, BaselineRepeatingAKnownCatalogueTextIsNotParsedAgain) {
  const auto keys = computer_.keys(state_);
  const Journal saved = sample_journal(3);
  ASSERT_TRUE(save_journal(root_, keys, saved, system_random()));
  const std::string text = write_catalog_json(*saved.baseline);
  const KnownCatalogText same{sha256(as_bytes(text)), text.size()};
  int asked = 0;
  // The count is captured by reference so the test can read it; `known` is captured by value
  // because the parameter ends with this call.
  const auto knowing = [&](std::optional<KnownCatalogText> known) -> KnownCatalogSource {
    return [&asked, known] {
      ++asked;
      return known;
    };
  };
  auto loaded = load_journal_beside(root_, keys, knowing(same), system_file_system());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->baseline_is_known);
  EXPECT_EQ(asked, 1);
  Journal without_baseline = saved;
  without_baseline.baseline.reset();
  EXPECT_EQ(loaded->journal, without_baseline);

  // Any other text, or none: the baseline is read as before.
  const std::optional<KnownCatalogText> others[] = {
      KnownCatalogText{sha256(as_bytes(text + " ")), text.size()},
      KnownCatalogText{sha256(as_bytes(text.substr(0, text.size() - 1))), text.size() - 1},
      KnownCatalogText{same.sha256, std::size_t{1} << 30},
      std::nullopt,
  };
  // Each case fails a different check: the first has the right length but another hash, the second
  // ends one byte early where the catalogue's '}' stands instead of ',', the third is longer than
  // the journal, and the fourth is no text at all.
  for (const auto& other : others) {
    auto read = load_journal_beside(root_, keys, knowing(other), system_file_system());
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->baseline_is_known);
    EXPECT_EQ(read->journal, saved);
  }

  // A journal without a baseline does not ask.
  ASSERT_TRUE(save_journal(root_, keys, without_baseline, system_random()));
  asked = 0;
  loaded = load_journal_beside(root_, keys, knowing(same), system_file_system());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->baseline_is_known);
  EXPECT_EQ(loaded->journal, without_baseline);
  EXPECT_EQ(asked, 0);
}

TEST_F(JournalFile, JournalOfAnotherComputerOrAccountIsTrust) {
  ASSERT_TRUE(save_journal(root_, computer_.keys(state_), sample_journal(1), system_random()));
  ComputerKeys other;
  // Another computer of the same account: same master key and account, other signer.
  SealingKeys same_account_other_signer{computer_.master, computer_.account, other.seed, other.signer, state_};
  EXPECT_EQ(load_journal(root_, same_account_other_signer).error(), ErrorCode::Trust);
  // From here the signer is the right one, so the refusal has to come from the master key, and in
  // the next case from the account id.
  SealingKeys other_master{other.master, computer_.account, computer_.seed, computer_.signer, state_};
  EXPECT_EQ(load_journal(root_, other_master).error(), ErrorCode::Trust);
  SealingKeys other_account{computer_.master, other.account, computer_.seed, computer_.signer, state_};
  EXPECT_EQ(load_journal(root_, other_account).error(), ErrorCode::Trust);
}

TEST_F(JournalFile, DamagedJournalIsTrust) {
  const auto keys = computer_.keys(state_);
  ASSERT_TRUE(save_journal(root_, keys, sample_journal(1), system_random()));
  const Bytes good = file_bytes();
  // Offset 32 is the first byte of the container, just after the id; the others lie further in, in
  // the middle and at the last byte.
  for (std::size_t at : {std::size_t{32}, std::size_t{100}, good.size() / 2, good.size() - 1}) {
    Bytes bad = good;
    bad[at] ^= 0x01;
    put_bytes(bad);
    EXPECT_EQ(load_journal(root_, keys).error(), ErrorCode::Trust) << at;
  }
  Bytes other_id = good;
  // Still a valid hex id, so it parses, but it is not the id the container was sealed under.
  other_id[0] = other_id[0] == '0' ? '1' : '0';
  put_bytes(other_id);
  EXPECT_EQ(load_journal(root_, keys).error(), ErrorCode::Trust);
  // The same 16 id bytes in upper case: the key context would be right, so the refusal must come
  // from the spelling.
  Bytes upper_id = good;
  for (std::size_t i = 0; i < 32; ++i)
    if (upper_id[i] >= 'a') upper_id[i] = static_cast<std::uint8_t>(upper_id[i] - 'a' + 'A');
  put_bytes(upper_id);
  EXPECT_EQ(load_journal(root_, keys).error(), ErrorCode::Trust);
  // 0 and 31 cut into the id, 32 leaves an id with an empty container, 100 ends inside the
  // container and the last case lacks a single byte.
  for (std::size_t length : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{100}, good.size() - 1}) {
    put_bytes(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length)));
    EXPECT_EQ(load_journal(root_, keys).error(), ErrorCode::Trust) << length;
  }
  Bytes longer = good;
  longer.push_back(0);
  put_bytes(longer);
  EXPECT_EQ(load_journal(root_, keys).error(), ErrorCode::Trust);
}

TEST_F(JournalFile, FailedSaveLeavesThePreviousJournal) {
  const auto keys = computer_.keys(state_);
  ASSERT_TRUE(save_journal(root_, keys, sample_journal(1), system_random()));
  // In the order of a save: writing the temporary file, flushing it, and moving it into place. The
  // previous journal is untouched until the rename succeeds.
  for (FsCall call : {FsCall::Write, FsCall::Sync, FsCall::Rename}) {
    FaultInjectingFileSystem faulty;
    faulty.fail(call, EIO);
    EXPECT_EQ(save_journal(root_, keys, sample_journal(2), system_random(), faulty).error(), ErrorCode::Io);
    EXPECT_EQ(load_journal(root_, keys).value(), sample_journal(1));
  }
  ScriptedRandom no_randomness;
  // Fails from the first draw on, so there is no object id and the save stops before it opens a
  // file.
  no_randomness.fail_from_call(0);
  EXPECT_EQ(save_journal(root_, keys, sample_journal(2), no_randomness).error(), ErrorCode::Io);
  // A "sync.new" left behind is simply replaced by the next save.
  ASSERT_TRUE(save_journal(root_, keys, sample_journal(3), system_random()));
  EXPECT_EQ(load_journal(root_, keys).value(), sample_journal(3));
}

TEST_F(JournalFile, OversizedJournalIsQuotaAndWritesNothing) {
  const auto keys = computer_.keys(state_);
  Journal huge;
  // The path alone is as long as the limit, so the quotes and braces around it push the JSON over.
  huge.fingerprints["X"] = Fingerprint{std::string(kMaxJournalJsonBytes, 'x'), 0, 0, 0, ""};
  EXPECT_EQ(save_journal(root_, keys, huge, system_random()).error(), ErrorCode::Quota);
  EXPECT_EQ(entries_in_state(), 0u);
}

// Saves `next` in a child process that is killed with SIGKILL at a chosen
// point of the save, as a crash or power cut would stop it.
void save_killed_at(const SyncRoot& root, const SealingKeys& keys, const Journal& next, FsCall call,
                    std::size_t skip) {
  // SIGKILL cannot be caught, so no destructor or cleanup runs in the child; the fork keeps the
  // test process itself alive.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FaultInjectingFileSystem faulty;
    std::size_t seen = 0;
    faulty.before(call, [&] {
      // The hook runs before the call is made, so `skip` calls go through and the next one never
      // happens: 0 stops before the first, 1 before the second.
      if (seen++ == skip) ::raise(SIGKILL);
    });
    (void)save_journal(root, keys, next, system_random(), faulty);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that reached _exit(0) was never killed, which would mean the save makes fewer such
  // calls than the test assumes.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the save was not interrupted";
  ASSERT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(JournalFile, CrashDuringSaveLeavesOldOrNewJournal) {
  const auto keys = computer_.keys(state_);
  ASSERT_TRUE(save_journal(root_, keys, sample_journal(1), system_random()));
  // Killed half-way through writing, and between writing and the rename.
  save_killed_at(root_, keys, sample_journal(2), FsCall::Write, 1);
  // The id is written first, so the kill came before the container was complete and the temporary
  // file was cut short; the journal under the real name is the old one.
  EXPECT_EQ(load_journal(root_, keys).value(), sample_journal(1));
  save_killed_at(root_, keys, sample_journal(2), FsCall::Sync, 0);
  EXPECT_EQ(load_journal(root_, keys).value(), sample_journal(1));
  save_killed_at(root_, keys, sample_journal(2), FsCall::Rename, 0);
  EXPECT_EQ(load_journal(root_, keys).value(), sample_journal(1));
  EXPECT_TRUE(fs::exists(journal_sibling(root_, "new")));
  // Killed after the rename, before the folder is flushed: the new journal.
  save_killed_at(root_, keys, sample_journal(2), FsCall::Sync, 1);
  // The first sync flushes the file and the second the folder, so by then the rename has been made
  // and the new journal is visible.
  EXPECT_EQ(load_journal(root_, keys).value(), sample_journal(2));
}

TEST_F(JournalFile, LoadFailuresAreIo) {
  const auto keys = computer_.keys(state_);
  ASSERT_TRUE(save_journal(root_, keys, sample_journal(1), system_random()));
  for (FsCall call : {FsCall::Open, FsCall::Read}) {
    FaultInjectingFileSystem faulty;
    faulty.fail(call, EIO);
    EXPECT_EQ(load_journal(root_, keys, faulty).error(), ErrorCode::Io);
  }
  // The id read, then the container's first read fails; then its second reading.
  for (FsCall call : {FsCall::Read, FsCall::Seek}) {
    FaultInjectingFileSystem faulty;
    // One read is let through because the id takes the first. The first seek needs no skip: the
    // container follows the id directly, so the first reading runs on without one and only the
    // return for the second reading seeks.
    faulty.fail(call, EIO, call == FsCall::Read ? 1 : 0);
    EXPECT_EQ(load_journal(root_, keys, faulty).error(), ErrorCode::Io);
  }
}

// The container is read twice where it lies; a byte changed between the
// readings refuses the journal as damaged.
TEST_F(JournalFile, JournalChangedBetweenItsTwoReadingsIsTrust) {
  const auto keys = computer_.keys(state_);
  Journal large = sample_journal(4);
  for (int i = 0; i < 12000; ++i) {
    const std::string name = "file-" + std::to_string(i) + ".txt";
    large.fingerprints[name] = Fingerprint{name, 1, 5, 6, std::string(64, 'e')};
  }
  ASSERT_TRUE(save_journal(root_, keys, large, system_random()));
  FaultInjectingFileSystem faulty;
  bool changed = false;
  // The first seek marks the end of the first reading, so the byte changes after the signature
  // pass and before decryption.
  faulty.before(FsCall::Seek, [&] {
    if (changed) return;
    changed = true;
    std::fstream file(root_.journal, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(1'000'000);
    const char byte = static_cast<char>(file.get());
    file.seekp(1'000'000);
    file.put(static_cast<char>(byte ^ 0x01));
  });
  EXPECT_EQ(load_journal(root_, keys, faulty).error(), ErrorCode::Trust);
  EXPECT_TRUE(changed);
}

}  // namespace
}  // namespace sc
