// A part's file read as a request body while it is still being sealed: the
// reader gets exactly what was written, in order, waits for more instead of
// ending, never gets the signature before sealing succeeded, and is cut off
// when it failed.
#include "desktop-core/transfer/growing_part_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "core/object_header.h"
#include "core/random_source.h"
#include "desktop-core/transfer/transfer_test_fixture.h"

namespace sc {
namespace {

class GrowingPartFileTest : public ::testing::Test {
 protected:
  GrowingPartFile make(std::uint64_t length) {
    auto temp = create_temp_file(folder.path(), system_random());
    EXPECT_TRUE(temp.has_value());
    return GrowingPartFile(0, std::move(*temp), length);
  }

  static void append(GrowingPartFile& file, ByteView bytes) {
    ASSERT_EQ(::write(file.fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    file.wrote(bytes.size());
  }

  // Reads until the end or a cut; the bytes, and whether it was cut.
  static std::pair<Bytes, bool> read_all(GrowingPartFile& file, std::size_t step) {
    Bytes got;
    Bytes buffer(step);
    for (;;) {
      const auto n = file.read(buffer);
      if (!n) return {got, true};
      if (*n == 0) return {got, false};
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }

  ScratchFolder folder;
};

TEST_F(GrowingPartFileTest, ReaderFollowsTheSealerAndGetsEveryByteOnceSealed) {
  const Bytes content = pattern_bytes(3 * 1024 * 1024 + 333);
  GrowingPartFile file = make(content.size());
  std::thread sealer([&] {
    for (std::size_t at = 0; at < content.size(); at += 100'000) {
      append(file, ByteView(content).subspan(at, std::min<std::size_t>(100'000, content.size() - at)));
    }
    file.finish(Digest32{1});
  });
  const auto [got, cut] = read_all(file, 65'536);
  sealer.join();
  EXPECT_FALSE(cut);
  EXPECT_TRUE(got == content);
  EXPECT_EQ(file.wait_sealed(), Digest32{1});
}

// Everything is written but sealing has not ended: the reader waits before
// the signature; a failure then cuts it off, whatever was written.
TEST_F(GrowingPartFileTest, SignatureWaitsForSealingAndAFailureCutsTheBodyOff) {
  const Bytes content = pattern_bytes(5000);
  for (const bool sealed : {true, false}) {
    SCOPED_TRACE(sealed);
    GrowingPartFile file = make(content.size());
    append(file, content);
    Bytes buffer(content.size());
    ASSERT_EQ(file.read(buffer), content.size() - kObjectSignatureBytes);
    std::thread sealer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      file.finish(sealed ? Result<Digest32>(Digest32{}) : std::unexpected(ErrorCode::LocalSpace));
    });
    const auto rest = file.read(buffer);
    sealer.join();
    if (sealed) {
      EXPECT_EQ(rest, kObjectSignatureBytes);
      EXPECT_EQ(file.read(buffer), 0u);
      EXPECT_FALSE(file.cut_off());
    } else {
      EXPECT_EQ(rest, std::nullopt);
      EXPECT_TRUE(file.cut_off());
      EXPECT_EQ(file.wait_sealed().error(), ErrorCode::LocalSpace);
    }
  }
}

// A sealing that reports success without having written the whole stored
// size never lets the body complete.
TEST_F(GrowingPartFileTest, SuccessShortOfTheLengthIsIo) {
  const Bytes content = pattern_bytes(1000);
  GrowingPartFile file = make(content.size() + 1);
  append(file, content);
  file.finish(Digest32{});
  EXPECT_EQ(file.wait_sealed().error(), ErrorCode::Io);
  const auto [got, cut] = read_all(file, 4096);
  EXPECT_TRUE(cut);
  EXPECT_EQ(got.size(), content.size() + 1 - kObjectSignatureBytes);
}

}  // namespace
}  // namespace sc
