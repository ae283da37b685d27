/*
 * Tests a directory that holds one account's chain of states as numbered files: committing,
 * loading, the limits on what is read, and the witness issued for the head. Most tests build a
 * StoreSetup, which prepares three states in memory and opens a store with nothing committed, so
 * the test decides what reaches the disk. Valid states go in through commit_state in sequence
 * order, while broken directories are made by writing files straight into the store's directory.
 * Many tests check the files left behind as well as the returned error, because a refused commit
 * must not change the chain.
 */
#include "account/state_chain_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "account/built_account.h"
#include "account/ed25519.h"
#include "account/scratch_directory.h"

namespace sc {
namespace {

namespace fs = std::filesystem;
using testing::admit;
using testing::BuiltAccount;
using testing::ScratchDirectory;

DeviceKeys fresh_device() { return generate_device_keys(system_random()).value(); }

// Replaces whatever the file held, and needs the parent directory to exist. The ASSERT inside ends
// only this function, so a failed write marks the test as failed but the caller runs on.
void write_file(const fs::path& path, ByteView bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

// A file of `size` zero bytes that takes no disk space.
void write_sparse_file(const fs::path& path, std::uintmax_t size) {
  { std::ofstream out(path, std::ios::binary); }
  // The block above creates the file and closes it first, because resize_file works only on a file
  // that exists.
  fs::resize_file(path, size);
}

// An account of three states (create, add a computer, rotate a key) and a
// store directory for it.
struct StoreSetup {
  // Members are initialised in the order declared, and later ones read earlier ones: directory
  // needs scratch, and store needs directory, service_seed and account. Moving a member above one
  // it reads would use an object not yet built.
  ScratchDirectory scratch;
  fs::path directory = scratch.path() / "accounts" / "one";
  SecretKey32 service_seed = random_key32(system_random()).value();
  BuiltAccount account{fresh_device()};
  DeviceKeys second = fresh_device();
  StateChain store;

  // The store is opened with the account's identity alone, before the two changes are applied.
  // Nothing is committed here, so states 0, 1 and 2 exist in memory only until a test writes them.
  StoreSetup() : store(open_state_chain(directory, service_seed, account.identity()).value()) {
    account.apply(account.founder(), admit(account, second));
    account.apply(account.founder(), RotateKeyChange{});
  }
  const AccountState& state(std::size_t i) const { return account.chain().states()[i]; }
  // Commits in sequence order, since a state that skips its predecessor is refused. The ASSERT
  // leaves only this function, not the test that called it.
  void commit_all() const {
    for (const AccountState& state : account.chain().states()) ASSERT_TRUE(commit_state(store, state).has_value());
  }
};

// The zero padding gives names of one width, so sorting by name also sorts by sequence. 4095 is
// the last sequence that fits the limit of 4,096 files.
TEST(StateChainStore, StateFilesAreNamedByEightDigitSequence) {
  EXPECT_EQ(state_file_name(0), "00000000.state");
  EXPECT_EQ(state_file_name(4095), "00004095.state");
}

TEST(StateChainStore, CommitsStatesAndLoadsThemVerified) {
  const StoreSetup setup;
  EXPECT_TRUE(fs::is_directory(setup.directory));
  for (std::size_t i = 0; i < 3; ++i) {
    const auto ref = commit_state(setup.store, setup.state(i));
    ASSERT_TRUE(ref.has_value()) << i;
    EXPECT_EQ(*ref, account_state_ref(setup.state(i)));
  }
  const auto chain = load_verified_chain(setup.store);
  ASSERT_TRUE(chain.has_value());
  EXPECT_EQ(chain->states(), setup.account.chain().states());

  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  // Comparing the whole list also shows that no pending or lock file stays behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(setup.directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"00000000.state", "00000001.state", "00000002.state"}));

  std::ifstream in(setup.directory / "00000001.state", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  const Bytes stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, encode_signed_account_state(setup.state(1)));
}

TEST(StateChainStore, CommittingTheHeadAgainWritesNothing) {
  const StoreSetup setup;
  setup.commit_all();
  const fs::path head_file = setup.directory / "00000002.state";
  struct stat before {};
  ASSERT_EQ(::stat(head_file.c_str(), &before), 0);
  // A left-over pending file would be deleted by any commit that writes.
  const Bytes junk{1, 2, 3};
  write_file(setup.directory / "commit.pending", junk);

  const auto ref = commit_state(setup.store, setup.state(2));
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(*ref, account_state_ref(setup.state(2)));
  // The junk file surviving shows that the repeated commit never reached the writing steps, though
  // it still returned the head's reference.
  EXPECT_TRUE(fs::exists(setup.directory / "commit.pending"));
  EXPECT_FALSE(fs::exists(setup.directory / "commit.lock"));
  struct stat after {};
  ASSERT_EQ(::stat(head_file.c_str(), &after), 0);
  // An unchanged inode means the head file was not replaced by a new one, even one with the same
  // content. A link count of 1 means no second name points to it.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 1u);
}

TEST(StateChainStore, ALeftOverPendingFileIsReplacedByTheNextCommit) {
  const StoreSetup setup;
  ASSERT_TRUE(commit_state(setup.store, setup.state(0)).has_value());
  const Bytes junk{9, 9, 9};
  write_file(setup.directory / "commit.pending", junk);
  ASSERT_TRUE(commit_state(setup.store, setup.state(1)).has_value());
  EXPECT_FALSE(fs::exists(setup.directory / "commit.pending"));
  // The size equals that of the full encoding, so the three junk bytes were neither taken as the
  // state nor kept in front of it or after it.
  EXPECT_EQ(fs::file_size(setup.directory / "00000001.state"), encode_signed_account_state(setup.state(1)).size());
}

TEST(StateChainStore, ALeftOverLockRefusesEveryLockedOperationAndStays) {
  const StoreSetup setup;
  ASSERT_TRUE(commit_state(setup.store, setup.state(0)).has_value());
  // The lock file is empty: its presence alone has to block the operations below.
  write_file(setup.directory / "commit.lock", {});

  EXPECT_EQ(commit_state(setup.store, setup.state(1)).error(), AccountError::Expired);
  EXPECT_EQ(load_verified_chain(setup.store).error(), AccountError::Expired);
  WitnessNonce nonce{};
  EXPECT_EQ(issue_witness(setup.store, setup.service_seed, nonce).error(), AccountError::Expired);
  // An operation that did not take the lock must not remove it, so the file has to outlast all
  // three refusals.
  EXPECT_TRUE(fs::exists(setup.directory / "commit.lock"));
  EXPECT_FALSE(fs::exists(setup.directory / "00000001.state"));

  // Once the lock is removed by hand, state 1 commits as the direct successor of state 0, so the
  // refused attempt left the chain as it was.
  fs::remove(setup.directory / "commit.lock");
  EXPECT_TRUE(commit_state(setup.store, setup.state(1)).has_value());
}

TEST(StateChainStore, RefusesAStateThatIsNoSuccessorAndWritesNothing) {
  const StoreSetup setup;
  // Without a first state, a later one cannot start the chain.
  EXPECT_EQ(commit_state(setup.store, setup.state(1)).error(), AccountError::Malformed);
  ASSERT_TRUE(commit_state(setup.store, setup.state(0)).has_value());
  // Skipping a sequence.
  EXPECT_EQ(commit_state(setup.store, setup.state(2)).error(), AccountError::Stale);
  // Another account's first state.
  const BuiltAccount other{fresh_device()};
  // A new account's head is its state 0, the same sequence as the one stored, but for another
  // identity. The expected error is Crypto, not Stale, so the foreign account is told apart from a
  // mere sequence mismatch.
  EXPECT_EQ(commit_state(setup.store, other.head()).error(), AccountError::Crypto);
  EXPECT_FALSE(fs::exists(setup.directory / "00000001.state"));
  EXPECT_FALSE(fs::exists(setup.directory / "commit.pending"));
  EXPECT_FALSE(fs::exists(setup.directory / "commit.lock"));
}

TEST(StateChainStore, AGapOrAStrayNameIsStale) {
  const StoreSetup setup;
  // The files are written directly because commit_state would refuse to leave a gap between 0 and
  // 2.
  write_file(setup.directory / "00000000.state", encode_signed_account_state(setup.state(0)));
  write_file(setup.directory / "00000002.state", encode_signed_account_state(setup.state(2)));
  EXPECT_EQ(load_state_chain(setup.directory).error(), AccountError::Stale);
  // State 1 would fill the gap, yet it is refused too: a commit does not repair a directory that
  // fails to load.
  EXPECT_EQ(commit_state(setup.store, setup.state(1)).error(), AccountError::Stale);

  fs::remove(setup.directory / "00000002.state");
  // This name has seven digits instead of eight, so it is a stray name although its content is a
  // valid state 1.
  write_file(setup.directory / "0000001.state", encode_signed_account_state(setup.state(1)));
  EXPECT_EQ(load_state_chain(setup.directory).error(), AccountError::Stale);

  fs::remove(setup.directory / "0000001.state");
  const auto loaded = load_state_chain(setup.directory);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->size(), 1u);
}

TEST(StateChainStore, MoreThan4096StateFilesIsTheLimit) {
  const StoreSetup setup;
  for (std::size_t i = 0; i < 4096; ++i) write_file(setup.directory / state_file_name(i), {});
  // 4,096 names pass the count; the first empty file then fails to decode.
  EXPECT_EQ(load_state_chain(setup.directory).error(), AccountError::Malformed);
  // Sequence 4096 makes the 4,097th file. The error changes from Malformed to Limit although the
  // first file is still empty, so the count is checked before any record is decoded.
  write_file(setup.directory / state_file_name(4096), {});
  EXPECT_EQ(load_state_chain(setup.directory).error(), AccountError::Limit);
}

TEST(StateChainStore, FileSizesAreBoundedEachAndInAll) {
  {
    const StoreSetup setup;
    // One byte more than the largest record size of 2,097,152.
    write_sparse_file(setup.directory / "00000000.state", 2'097'153);
    EXPECT_EQ(load_state_chain(setup.directory).error(), AccountError::Malformed);
  }
  {
    // Eight records of the largest size add up to exactly 16,777,216 bytes;
    // they pass the total and fail only as records.
    const StoreSetup setup;
    for (std::size_t i = 0; i < 8; ++i) write_sparse_file(setup.directory / state_file_name(i), 2'097'152);
    EXPECT_EQ(load_state_chain(setup.directory).error(), AccountError::Malformed);
    // One more byte brings the total to 16,777,217. Limit now replaces Malformed, so the total is
    // checked before the records are decoded.
    write_sparse_file(setup.directory / state_file_name(8), 1);
    EXPECT_EQ(load_state_chain(setup.directory).error(), AccountError::Limit);
  }
}

TEST(StateChainStore, StateFilesMustBeRegularFiles) {
  {
    const StoreSetup setup;
    // The link's target holds a valid state 0, so only the link itself can be the reason for the
    // refusal.
    write_file(setup.scratch.path() / "elsewhere", encode_signed_account_state(setup.state(0)));
    fs::create_symlink(setup.scratch.path() / "elsewhere", setup.directory / "00000000.state");
    EXPECT_EQ(load_state_chain(setup.directory).error(), AccountError::Malformed);
  }
  {
    const StoreSetup setup;
    fs::create_directory(setup.directory / "00000000.state");
    EXPECT_EQ(load_state_chain(setup.directory).error(), AccountError::Malformed);
  }
  {
    const StoreSetup setup;
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A
    // loader that opened it that way would hang the test.
    ASSERT_EQ(::mkfifo((setup.directory / "00000000.state").c_str(), 0600), 0);
    EXPECT_EQ(load_state_chain(setup.directory).error(), AccountError::Malformed);
  }
}

TEST(StateChainStore, OpenRefusesALinkOnThePathAndCreatesMissingParents) {
  const ScratchDirectory scratch;
  const SecretKey32 seed = random_key32(system_random()).value();
  const AccountIdentity identity = recovery_public_identity(seed);

  fs::create_directory(scratch.path() / "real");
  fs::create_directory_symlink(scratch.path() / "real", scratch.path() / "link");
  // The link is tried first as a parent directory and then as the last part of the path; both must
  // be refused.
  EXPECT_EQ(open_state_chain(scratch.path() / "link" / "store", seed, identity).error(), AccountError::Malformed);
  EXPECT_EQ(open_state_chain(scratch.path() / "link", seed, identity).error(), AccountError::Malformed);
  // Had the link been followed, the missing store directory would have been created inside the
  // real one.
  EXPECT_FALSE(fs::exists(scratch.path() / "real" / "store"));
  EXPECT_EQ(open_state_chain(fs::path(), seed, identity).error(), AccountError::Malformed);

  write_file(scratch.path() / "plain", {});
  // A plain file standing where a parent directory is needed gives Expired, unlike the Malformed
  // of a link or an empty path.
  EXPECT_EQ(open_state_chain(scratch.path() / "plain" / "store", seed, identity).error(), AccountError::Expired);

  const auto store = open_state_chain(scratch.path() / "a" / "b" / "c", seed, identity);
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(fs::is_directory(scratch.path() / "a" / "b" / "c"));
  EXPECT_EQ(store->directory, scratch.path() / "a" / "b" / "c");
}

TEST(StateChainStore, IssuesAWitnessOfTheVerifiedHead) {
  const StoreSetup setup;
  setup.commit_all();
  // The clock is never advanced, so the lifetime checks below see no time pass.
  ManualClock clock;
  WitnessNonce nonce;
  nonce.fill(0x61);
  const WitnessChallenge challenge = new_witness_challenge(nonce, setup.account.identity().account_id, clock);
  const auto witness = issue_witness(setup.store, setup.service_seed, nonce);
  ASSERT_TRUE(witness.has_value());
  // The public key comes from the same seed that issue_witness signs with, and the challenge
  // carries the same nonce; a difference in either would give Crypto.
  const auto verified = verify_witness(challenge, ed25519_public_key(setup.service_seed), *witness, clock);
  ASSERT_TRUE(verified.has_value());
  EXPECT_TRUE(compare_witness(*verified, account_state_ref(setup.state(2)), clock).has_value());
  // Issuing a witness is refused while a lock exists, so one left behind here would block the next
  // operation.
  EXPECT_FALSE(fs::exists(setup.directory / "commit.lock"));
}

}  // namespace
}  // namespace sc
