// The trailing hash follows a file that another thread writes and gives the
// digest of exactly the length asked for, after the bytes the caller fed in.
#include "desktop-core/transfer/trailing_file_hash.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <thread>

namespace sc {
namespace {

// On its own thread behind the writer, or in one read at the end.
TEST(TrailingFileHash, FollowsTheWriterAndStopsAtTheLengthAskedFor) {
  for (const auto follow : {TrailingFileHash::Follow::OnThread, TrailingFileHash::Follow::AtEnd}) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file);
  Bytes content(3 * 1024 * 1024 + 77);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i ^ (i >> 9));
  const std::string prefix = "label";
  const std::size_t hashed_length = content.size() - 64;  // all but a trailer

  Sha256 started;
  started.update(as_bytes(prefix));
  TrailingFileHash hash(fd, std::move(started), follow);
  std::thread writer([&] {
    for (std::size_t at = 0; at < content.size(); at += 100'000) {
      const std::size_t take = std::min<std::size_t>(100'000, content.size() - at);
      ASSERT_EQ(::pwrite(fd, content.data() + at, take, static_cast<off_t>(at)), static_cast<ssize_t>(take));
      if (at + take < hashed_length) hash.advance(at + take);
    }
  });
  writer.join();
  const auto digest = hash.digest_of(hashed_length);

  Sha256 expected;
  expected.update(as_bytes(prefix));
  expected.update(ByteView(content).first(hashed_length));
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, expected.finish());
  std::fclose(file);
  }
}

TEST(TrailingFileHash, AFileShorterThanAskedGivesNoDigest) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const Bytes content(1000, 7);
  ASSERT_EQ(::write(fileno(file), content.data(), content.size()), 1000);
  for (const auto follow : {TrailingFileHash::Follow::OnThread, TrailingFileHash::Follow::AtEnd}) {
    TrailingFileHash hash(fileno(file), Sha256(), follow);
    EXPECT_FALSE(hash.digest_of(1001).has_value());
  }
  std::fclose(file);
}

}  // namespace
}  // namespace sc
