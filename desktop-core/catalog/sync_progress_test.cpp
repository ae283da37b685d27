/*
 * Checks that upload_percent rounds down and stops at 99, and that FileState::uploading has the
 * same ceiling.
 */
#include "desktop-core/catalog/sync_progress.h"

#include <gtest/gtest.h>

namespace sc {
namespace {

TEST(UploadPercent, NeverReaches100BeforePublication) {
  struct Case {
    std::uint64_t stored;
    std::uint64_t parts;
    std::uint8_t percent;
  };
  // 298 of 299 is 99 by rounding down; 3 of 3 would be 100 and is capped.
  for (const Case& c : {Case{0, 3, 0}, Case{1, 3, 33}, Case{2, 3, 66}, Case{3, 3, 99}, Case{1, 1, 99},
                        Case{1, 4, 25}, Case{298, 299, 99}, Case{5, 3, 99}}) {
    EXPECT_EQ(upload_percent(c.stored, c.parts), c.percent) << c.stored << " of " << c.parts;
  }
  EXPECT_EQ(FileState::uploading(100).percent, 99);
}

}  // namespace
}  // namespace sc
