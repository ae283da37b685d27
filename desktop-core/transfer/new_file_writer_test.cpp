// The plaintext of a download reaches the new file in order, whether written
// on a thread of its own or on the caller's, with every length announced;
// a failed write refuses what comes after it and is reported at the end.
#include "desktop-core/transfer/new_file_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "desktop-core/transfer/transfer_test_fixture.h"

namespace sc {
namespace {

TEST(NewFileWriter, PiecesReachTheFileInOrderAndEveryLengthIsAnnounced) {
  const Bytes content = pattern_bytes(20 * 1024 * 1024 + 4321);
  for (const bool own_thread : {true, false}) {
    SCOPED_TRACE(own_thread);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::vector<std::uint64_t> announced;
    {
      NewFileWriter writer(fileno(file), [&](std::uint64_t length) { announced.push_back(length); }, own_thread,
                           content.size());
      // Slices of a chunk and less, and one larger than a block.
      std::size_t at = 0;
      for (const std::size_t slice : {std::size_t{1} << 20, std::size_t{3}, std::size_t{5} << 20}) {
        ASSERT_TRUE(writer.write(ByteView(content).subspan(at, slice)));
        at += slice;
      }
      while (at < content.size()) {
        const std::size_t slice = std::min<std::size_t>(1 << 20, content.size() - at);
        ASSERT_TRUE(writer.write(ByteView(content).subspan(at, slice)));
        at += slice;
      }
      EXPECT_EQ(writer.finish(), 0);
      EXPECT_EQ(writer.length(), content.size());
    }
    ASSERT_FALSE(announced.empty());
    EXPECT_TRUE(std::is_sorted(announced.begin(), announced.end()));
    EXPECT_EQ(announced.back(), content.size());
    Bytes back(content.size());
    ASSERT_EQ(::pread(fileno(file), back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    EXPECT_TRUE(back == content);
    std::fclose(file);
  }
}

TEST(NewFileWriter, FailedWriteRefusesWhatFollowsAndIsReported) {
  ScratchFolder folder;
  const auto path = folder.path() / "read-only";
  write_file(path, {});
  for (const bool own_thread : {true, false}) {
    SCOPED_TRACE(own_thread);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    NewFileWriter writer(fd, {}, own_thread, 4 << 20);
    const Bytes slice(1 << 20, 7);
    bool refused = false;
    for (int i = 0; i < 64 && !refused; ++i) refused = !writer.write(slice);
    EXPECT_EQ(writer.finish(), EBADF);
    EXPECT_FALSE(writer.write(slice));
    EXPECT_EQ(writer.failed_errno(), EBADF);
    ::close(fd);
  }
}

}  // namespace
}  // namespace sc
