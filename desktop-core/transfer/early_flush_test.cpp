// Early write-back follows a file as it grows, small or past several steps,
// and finishing it leaves the content as written.
#include "desktop-core/transfer/early_flush.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include "core/bytes.h"

namespace sc {
namespace {

TEST(EarlyFlush, FollowsAFileOfAnySizeAndFinishesCleanly) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{4096}, std::size_t{70} << 20}) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int fd = fileno(file);
    Bytes block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7);
    EarlyFlush flush(fd);
    std::size_t written = 0;
    while (written < size) {
      const std::size_t take = std::min(block.size(), size - written);
      ASSERT_EQ(::pwrite(fd, block.data(), take, static_cast<off_t>(written)), static_cast<ssize_t>(take));
      written += take;
      flush.advance(written);
    }
    EXPECT_TRUE(flush.finish()) << size;
    EXPECT_EQ(::lseek(fd, 0, SEEK_END), static_cast<off_t>(size));
    if (size != 0) {
      Bytes last(1);
      ASSERT_EQ(::pread(fd, last.data(), 1, static_cast<off_t>(size - 1)), 1);
      EXPECT_EQ(last[0], block[(size - 1) % block.size()]);
    }
    std::fclose(file);
  }
}

// Dropped unfinished (the download was abandoned), it stops without waiting.
TEST(EarlyFlush, DroppingItUnfinishedStops) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    EarlyFlush flush(fileno(file));
    const Bytes block(std::size_t{40} << 20, 1);
    ASSERT_EQ(::write(fileno(file), block.data(), block.size()), static_cast<ssize_t>(block.size()));
    flush.advance(block.size());
  }
  std::fclose(file);
}

}  // namespace
}  // namespace sc
