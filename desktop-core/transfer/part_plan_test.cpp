/*
 * Checks the cutting of files at its size boundaries, the errors for an oversized file and a
 * failing random source, and the entry and key context built from the parts. The planning tests
 * need only a random source; the other two take their context from the transfer fixture.
 */
#include "desktop-core/transfer/part_plan.h"

#include <gtest/gtest.h>

#include <set>

#include "desktop-core/transfer/transfer_test_fixture.h"

namespace sc {
namespace {

TEST(PlanParts, CutsTheFileIntoPartsOf64MiB) {
  struct Case {
    std::uint64_t size;
    std::size_t count;
    std::uint64_t last;
  };
  // The largest size allowed is 298 full parts of 67,108,864 bytes, 19,998,441,472 in all, plus a
  // last one of 1,558,528.
  for (const Case& c : {Case{0, 1, 0}, Case{1, 1, 1}, Case{67'108'864, 1, 67'108'864}, Case{67'108'865, 2, 1},
                        Case{20'000'000'000, 299, 1'558'528}}) {
    SCOPED_TRACE(c.size);
    auto parts = plan_parts(c.size, system_random());
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), c.count);
    EXPECT_EQ(parts->back().size, c.last);
    std::set<std::string> ids;
    // Every part but the last must be full; a single part skips this loop.
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) EXPECT_EQ((*parts)[i].size, kPartBytes);
    for (const Part& part : *parts) {
      EXPECT_TRUE(is_canonical_hex(part.id, 32));
      ids.insert(part.id);
    }
    // The set drops duplicates, so equal counts mean that no id repeats.
    EXPECT_EQ(ids.size(), parts->size());
  }
}

TEST(PlanParts, RefusesTooLargeFilesAndFailedRandomness) {
  EXPECT_EQ(plan_parts(20'000'000'001, system_random()).error(), ErrorCode::Quota);
  ScriptedRandom failing;
  failing.fail_from_call(1);
  // This size is within the limit, so the error can only come from naming the parts.
  EXPECT_EQ(plan_parts(67'108'865, failing).error(), ErrorCode::Io);
}

TEST_F(TransferTest, NewEntryIsSignedByThisComputer) {
  // The template reads these four fields by name, so their order does not matter.
  struct Scanned {
    std::string path = "Всегда доступно/a.txt";
    std::string sha256 = std::string(64, 'a');
    std::uint64_t size = 5;
    std::uint64_t modified = 1'700'000'123;
  } scanned;
  auto entry = new_entry(scanned, first->context);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->path, scanned.path);
  EXPECT_EQ(entry->size, 5u);
  EXPECT_EQ(entry->sha256, scanned.sha256);
  EXPECT_EQ(entry->modified, scanned.modified);
  EXPECT_EQ(entry->signer, first->signer_hex());
  ASSERT_EQ(entry->parts.size(), 1u);
  EXPECT_EQ(entry->parts[0].size, 5u);
}

TEST_F(TransferTest, PartKeyContextNamesThePart) {
  auto context = part_key_context("000102030405060708090a0b0c0d0e0f", first->context);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->context_id, account_id);
  EXPECT_EQ(context->object_id[15], 0x0f);
  EXPECT_EQ(context->key_number, 1u);
  // The same 16 bytes in upper case are refused, so an id has one accepted spelling.
  EXPECT_EQ(part_key_context("000102030405060708090A0B0C0D0E0F", first->context).error(), ErrorCode::Trust);
}

}  // namespace
}  // namespace sc
