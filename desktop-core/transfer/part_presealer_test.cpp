#include "desktop-core/transfer/part_presealer.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/hex.h"
#include "core/object_container.h"
#include "desktop-core/transfer/part_plan.h"
#include "desktop-core/transfer/transfer_test_fixture.h"

namespace sc {
namespace {

constexpr std::uint64_t kChunk = kObjectChunkBytes;

// Bytes that repeat nowhere within a test, quick to make.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 977 + seed) & 0xff);
  return bytes;
}

class PresealTest : public ::testing::Test {
 protected:
  PresealTest() {
    for (std::uint64_t size : {2 * kChunk + 5, std::uint64_t{17}, kChunk}) {
      Id16 id{};
      EXPECT_TRUE(system_random().fill(id));
      parts.push_back(Part{hex_string(id), size});
      total += size;
    }
    file = pattern(static_cast<std::size_t>(total), 3);
  }

  // A check that expects the parts' preseals, in place of the last one.
  void new_check() {
    checked = std::make_unique<CheckedContent>();
    checked->expect_preseals(parts.size(), *key);
  }

  // The file's first `size` bytes, fed in slices of `slice` bytes; the
  // presealer is gone (its thread ended) on return.
  void preseal(std::uint64_t size, std::uint64_t slice, bool end = true) {
    PartPresealer presealer(computer.context, parts, *checked);
    for (std::uint64_t at = 0; at < size; at += slice) {
      presealer.feed(ByteView(file).subspan(static_cast<std::size_t>(at),
                                            static_cast<std::size_t>(std::min(slice, size - at))));
    }
    if (end) presealer.end();
  }

  // Part `index` sealed again from `bytes`, and opened as any reader would.
  Result<Bytes> reseal_and_open(std::size_t index, ByteView bytes) {
    auto presealed = checked->presealed(index);
    if (!presealed) return std::unexpected(presealed.error());
    auto key_context = part_key_context(parts[index].id, computer.context);
    if (!key_context) return std::unexpected(key_context.error());
    Bytes stored;
    MemoryObjectSource source(bytes);
    BytesObjectOutput output(stored);
    if (!reseal_object(output, *key_context, master, source, bytes.size(), **presealed, *key)) {
      return std::unexpected(ErrorCode::Busy);
    }
    auto opened = open_object_in_memory(stored, *key_context, master, kObjectMaxPlaintextBytes,
                                        std::span<const PublicKey32>(&signer, 1));
    if (!opened) return std::unexpected(ErrorCode::Trust);
    return Bytes(opened->view().begin(), opened->view().end());
  }

  ByteView part_bytes(std::size_t index) const {
    std::uint64_t start = 0;
    for (std::size_t i = 0; i < index; ++i) start += parts[i].size;
    return ByteView(file).subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(parts[index].size));
  }

  SecretKey32 master = TestComputer::random_key();
  Id16 account{};
  TestComputer computer{"http://127.0.0.1:9", "token", master, account};
  PublicKey32 signer = computer.public_key();
  std::optional<SameBytesKey> key = SameBytesKey::generate(system_random());
  std::vector<Part> parts;
  std::uint64_t total = 0;
  Bytes file;
  std::unique_ptr<CheckedContent> checked;
};

// Whatever slices the check reads, each part is presealed from exactly its
// own bytes: sealed again from them it is a container of those bytes that
// its writer signed, and from other bytes it is refused.
TEST_F(PresealTest, PartsFedInAnySlicesArePresealedFromExactlyTheirOwnBytes) {
  for (std::uint64_t slice : {std::uint64_t{4097}, kChunk + 3, std::uint64_t{0}}) {
    SCOPED_TRACE(slice);
    new_check();
    preseal(total, slice == 0 ? total : slice);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      SCOPED_TRACE(i);
      auto opened = reseal_and_open(i, part_bytes(i));
      ASSERT_TRUE(opened);
      EXPECT_TRUE(std::ranges::equal(*opened, part_bytes(i)));
    }
    Bytes other(part_bytes(0).begin(), part_bytes(0).end());
    other[kChunk + 1] ^= 1;
    EXPECT_EQ(reseal_and_open(0, other).error(), ErrorCode::Busy);
  }
}

// Bytes that end inside a part, or a presealer dropped before the end,
// leave that part refused as a changed file and the parts after it
// missing once the check is over.
TEST_F(PresealTest, BytesThatStopInsideAPartLeaveItAndTheRestUnsealed) {
  for (bool end : {true, false}) {
    SCOPED_TRACE(end);
    new_check();
    preseal(parts[0].size + 5, 4096, end);
    EXPECT_TRUE(reseal_and_open(0, part_bytes(0)));
    EXPECT_EQ(checked->presealed(1).error(), ErrorCode::Busy);
    checked->publish({}, {});
    EXPECT_EQ(checked->presealed(2).error(), ErrorCode::Io);
  }
}

TEST(CheckedContentTest, PresealWaitersGetThePartOrTheChecksFailure) {
  auto key = SameBytesKey::generate(system_random());
  ASSERT_TRUE(key);
  CheckedContent checked;
  EXPECT_FALSE(checked.presealing());
  checked.expect_preseals(2, *key);
  EXPECT_TRUE(checked.presealing());
  Result<const PresealedObject*> first = std::unexpected(ErrorCode::Io);
  std::thread waiter([&] { first = checked.presealed(0); });
  PresealedObject presealed;
  presealed.signature[0] = 7;
  checked.publish_preseal(0, std::move(presealed));
  waiter.join();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->signature[0], 7);
  // Part 1 is still being presealed when the check fails: its waiter gets
  // the check's failure, and so does part 0's from then on.
  Result<const PresealedObject*> second = std::unexpected(ErrorCode::Io);
  std::thread second_waiter([&] { second = checked.presealed(1); });
  checked.publish(std::unexpected(ErrorCode::Busy), {});
  second_waiter.join();
  EXPECT_EQ(second.error(), ErrorCode::Busy);
  EXPECT_EQ(checked.presealed(0).error(), ErrorCode::Busy);
}

}  // namespace
}  // namespace sc
