/*
 * Checks which disks list_disks offers and in what order, and what a sign-out or clear_sheet
 * leaves in the view. The listings are lambdas with fixed volumes, so the results do not depend on
 * the machine's own disks.
 */
#include "desktop/src/shell_core/records.h"

#include <gtest/gtest.h>

#include "desktop/src/shell_core/view.h"

namespace sc::shell {
namespace {

TEST(ListDisks, FiltersSortsAndDropsRepeats) {
  const DiskListing listing = [] {
    // /zero falls out for its total of 0 and the path with byte 0xff because that byte never
    // occurs in UTF-8. Of the two /media/D entries the first listed, with 50 free, stays.
    return std::vector<Volume>{{"/media/D", 100, 50}, {"/", 100, 10},       {"/media/D", 100, 60},
                               {"/zero", 0, 0},       {"/bad\xff", 100, 1}, {"/home", 200, 20}};
  };
  EXPECT_EQ(list_disks(listing),
            (std::vector<DiskChoice>{{"/", 10}, {"/home", 20}, {"/media/D", 50}}));
  EXPECT_TRUE(list_disks([] { return std::vector<Volume>{}; }).empty());
  EXPECT_TRUE(list_disks(nullptr).empty());
}

// The page picks the first disk it can use: the home's disk leads, wherever
// its place sorts; the rest keep the path order.
TEST(ListDisks, TheHomesDiskComesFirst) {
  // By path alone the home's disk would come third, after /boot and /data.
  const DiskListing listing = [] {
    return std::vector<Volume>{{"/media/D", 100, 50},
                               {"/home/anna/.local/share/app", 100, 10, true},
                               {"/boot", 100, 5},
                               {"/data", 100, 60}};
  };
  EXPECT_EQ(list_disks(listing), (std::vector<DiskChoice>{
                                     {"/home/anna/.local/share/app", 10}, {"/boot", 5}, {"/data", 60}, {"/media/D", 50}}));
  // A home disk whose size cannot be read is not offered, like any other.
  const DiskListing unsized = [] { return std::vector<Volume>{{"/data", 100, 60}, {"/home/anna", 0, 0, true}}; };
  EXPECT_EQ(list_disks(unsized), (std::vector<DiskChoice>{{"/data", 60}}));
}

TEST(ViewReply, SecretsAndRowsAfterSignOut) {
  View view;
  // This false must survive the reset, while the log path, update request, sheet and file row set
  // below must be gone.
  view.night_updates = false;
  view.log_path = "/x/errors.log";
  view.update_requested = true;
  const std::array<std::uint8_t, 3> png = {1, 2, 3};
  set_sheet(view, "SC2S-CODE", png);
  // The bytes 1, 2, 3 split into the six-bit groups 0, 16, 8, 3, which base64 writes as AQID
  // without padding.
  EXPECT_EQ(view.qr, "data:image/png;base64,AQID");
  EXPECT_EQ(view.sheet, "SC2S-CODE");
  view.file_rows.push_back(FileRow{.name = "a"});
  reset_view_after_sign_out(view);
  EXPECT_FALSE(view.night_updates);
  EXPECT_TRUE(view.close_to_tray);
  EXPECT_TRUE(view.log_path.empty());
  EXPECT_FALSE(view.update_requested);
  EXPECT_TRUE(view.sheet.empty());
  EXPECT_TRUE(view.qr.empty());
  EXPECT_TRUE(view.file_rows.empty());
  // Filled again because the reset has already emptied both fields, which would leave clear_sheet
  // nothing to prove.
  set_sheet(view, "x", png);
  clear_sheet(view);
  EXPECT_TRUE(view.sheet.empty());
  EXPECT_TRUE(view.qr.empty());
}

}  // namespace
}  // namespace sc::shell
