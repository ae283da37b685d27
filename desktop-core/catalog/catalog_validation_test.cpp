/*
 * Tests the catalogue checks with a table of small changes to a valid catalogue, each expected to
 * pass or to give Trust, and then with separate tests for the entry limit, the returned keys and
 * the index. Each table row starts from base_catalog, and the id counter used there is handed on
 * to the change, so that entries added later get part ids of their own. A repeated id would refuse
 * the catalogue by itself and hide what the row is meant to show.
 */
#include "desktop-core/catalog/catalog_validation.h"

#include <gtest/gtest.h>

#include <functional>

#include "desktop-core/catalog/catalog_test_entries.h"

namespace sc {
namespace {

// A valid catalogue of version 4 with two files and one trash entry.
Catalog base_catalog(std::uint64_t& next_id) {
  Catalog catalog;
  catalog.version = 4;
  // In byte order the Cyrillic key comes after B.BIN, so these two files are not listed in key
  // order and the check has to sort their keys.
  catalog.files.push_back(test_entry("Документы/a.txt", 10, next_id));
  // The size is 64 MiB (67,108,864) plus one byte, which gives the entry a second part; the rows
  // on a missing last part and a wrong part size need it.
  catalog.files.push_back(test_entry("b.bin", 67'108'865, next_id));
  // An entry of size 0 still carries one part, which the rows on a shared part id and on an empty
  // file without parts rely on.
  catalog.trash.push_back(TrashEntry{test_entry("old.txt", 0, next_id), 1'700'000'500});
  return catalog;
}

// One table row: `apply` edits a fresh base catalogue and may draw more part ids from the counter.
// Where `valid` is false the result must be Trust, not just some error.
struct Change {
  const char* name;
  std::function<void(Catalog&, std::uint64_t&)> apply;
  bool valid;
};

TEST(ValidateCatalog, AcceptsOrRefusesEachCase) {
  const std::vector<Change> changes = {
      {"unchanged", [](Catalog&, std::uint64_t&) {}, true},
      {"format 2", [](Catalog& c, std::uint64_t&) { c.format = 2; }, false},
      {"other version", [](Catalog& c, std::uint64_t&) { c.version = 5; }, false},
      {"file inside a file's place",
       [](Catalog& c, std::uint64_t& n) { c.files.push_back(test_entry("b.bin/c.txt", 1, n)); }, false},
      {"file inside a file's place, other case",
       [](Catalog& c, std::uint64_t& n) { c.files.push_back(test_entry("B.BIN/c.txt", 1, n)); }, false},
      {"files inside a file's place, beside each other",
       [](Catalog& c, std::uint64_t& n) {
         // Three neighbours below B.BIN: a folder is skipped as checked only after its prefixes
         // were looked up, so the first of them, B.BIN/C.TXT, already finds the file B.BIN.
         c.files.push_back(test_entry("b.bin/c.txt", 1, n));
         c.files.push_back(test_entry("b.bin/d.txt", 1, n));
         c.files.push_back(test_entry("b.bin/e/f.txt", 1, n));
       },
       false},
      {"two files at one path key, listed in key order",
       [](Catalog& c, std::uint64_t& n) {
         // The keys A.TXT, B.TXT, B.TXT are already in order, so the sort is skipped and the
         // repeat must be found without it.
         c.files.clear();
         c.files.push_back(test_entry("a.txt", 1, n));
         c.files.push_back(test_entry("b.txt", 1, n));
         c.files.push_back(test_entry("B.TXT", 1, n));
       },
       false},
      {"files listed in key order, one folder holding several",
       [](Catalog& c, std::uint64_t& n) {
         // D/1.TXT has its folder D looked up, D/2.TXT skips that as already checked, and
         // D/E/3.TXT looks up both D and D/E. None of these is a file, so the catalogue passes.
         c.files.clear();
         for (const char* path : {"a.txt", "d/1.txt", "d/2.txt", "d/e/3.txt", "f.txt"})
           c.files.push_back(test_entry(path, 1, n));
       },
       true},
      {"trash entry below a file",
       [](Catalog& c, std::uint64_t& n) { c.trash.push_back({test_entry("b.bin/c.txt", 1, n), 1}); }, true},
      {"two trash entries at one path",
       [](Catalog& c, std::uint64_t& n) { c.trash.push_back({test_entry("old.txt", 3, n), 2}); }, true},
      {"trash entry at a file's path",
       [](Catalog& c, std::uint64_t& n) { c.trash.push_back({test_entry("b.bin", 3, n), 2}); }, true},
      {"two files at one path key",
       [](Catalog& c, std::uint64_t& n) { c.files.push_back(test_entry("документы/A.TXT", 3, n)); }, false},
      {"part id shared by a file and a trash entry",
       [](Catalog& c, std::uint64_t&) { c.trash[0].entry.parts[0].id = c.files[0].parts[0].id; }, false},
      {"path against the rules", [](Catalog& c, std::uint64_t&) { c.files[0].path = "a/../b"; }, false},
      {"trash path against the rules", [](Catalog& c, std::uint64_t&) { c.trash[0].entry.path = "con"; }, false},
      {"size above the limit",
       [](Catalog& c, std::uint64_t& n) { c.files[1] = test_entry("b.bin", 20'000'000'001, n); }, false},
      {"upper-case digest", [](Catalog& c, std::uint64_t&) { c.files[0].sha256 = std::string(64, 'A'); }, false},
      {"short signer", [](Catalog& c, std::uint64_t&) { c.files[0].signer = std::string(62, 'b'); }, false},
      {"empty file without parts", [](Catalog& c, std::uint64_t&) { c.trash[0].entry.parts.clear(); }, false},
      {"missing last part", [](Catalog& c, std::uint64_t&) { c.files[1].parts.pop_back(); }, false},
      {"wrong part size", [](Catalog& c, std::uint64_t&) { c.files[1].parts[1].size = 2; }, false},
      {"part id not hex", [](Catalog& c, std::uint64_t&) { c.files[0].parts[0].id = std::string(32, 'g'); }, false},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // Catalogue and counter start anew for each row, so no change reaches the next one.
    std::uint64_t next_id = 1;
    Catalog catalog = base_catalog(next_id);
    change.apply(catalog, next_id);
    const Status result = validate_catalog(catalog, 4);
    if (change.valid) {
      EXPECT_TRUE(result.has_value());
    } else {
      EXPECT_EQ(result.error(), ErrorCode::Trust);
    }
  }
}

// Without entries only the format and version checks can refuse, and a default catalogue has the
// right format and version 0.
TEST(ValidateCatalog, EmptyCatalogIsValidAtVersionZero) {
  EXPECT_TRUE(validate_catalog(Catalog{}, 0));
  EXPECT_EQ(validate_catalog(Catalog{}, 1).error(), ErrorCode::Trust);
}

TEST(ValidateCatalog, HoldsAtMostOneHundredThousandEntries) {
  std::uint64_t next_id = 1;
  Catalog catalog;
  // File paths must differ, hence the number in each name; the trash entries below may all share
  // one path.
  for (int i = 0; i < 60'000; ++i) catalog.files.push_back(test_entry("f" + std::to_string(i), 1, next_id));
  for (int i = 0; i < 40'000; ++i) catalog.trash.push_back({test_entry("t", 1, next_id), 1});
  EXPECT_TRUE(validate_catalog(catalog, 0));
  // 60,000 files leave room for 40,000 trash entries, so the 40,001st is one too many although
  // neither list is over the limit alone.
  catalog.trash.push_back({test_entry("t", 1, next_id), 1});
  EXPECT_EQ(validate_catalog(catalog, 0).error(), ErrorCode::Trust);
}

TEST(ValidateCatalog, GivesTheKeyOfEachFileInListOrder) {
  std::uint64_t next_id = 1;
  Catalog catalog = base_catalog(next_id);
  catalog.files.push_back(test_entry("Zeta/ёлка.txt", 1, next_id));
  auto keys = validate_catalog_keys(catalog, 4);
  ASSERT_TRUE(keys);
  // Sorted keys would begin with B.BIN; the check sorts views of the keys, which leaves the
  // returned list in the order of the files.
  EXPECT_EQ(*keys, (std::vector<std::string>{"ДОКУМЕНТЫ/A.TXT", "B.BIN", "ZETA/ЁЛКА.TXT"}));
  EXPECT_EQ(validate_catalog_keys(catalog, 5).error(), ErrorCode::Trust);
}

TEST(IndexCatalogFiles, OrdersFilesByPathKey) {
  std::uint64_t next_id = 1;
  Catalog catalog;
  catalog.files.push_back(test_entry("b/x.txt", 1, next_id));
  catalog.files.push_back(test_entry("A.txt", 1, next_id));
  catalog.trash.push_back({test_entry("c.txt", 1, next_id), 1});
  auto index = index_catalog_files(catalog);
  ASSERT_TRUE(index);
  // Trash is not indexed, so c.txt does not count.
  ASSERT_EQ(index->size(), 2u);
  EXPECT_EQ(index->begin()->first, "A.TXT");
  // Only the map key is normalised; the entry keeps its path as written.
  EXPECT_EQ(index->begin()->second.path, "A.txt");
  EXPECT_EQ(std::next(index->begin())->first, "B/X.TXT");
  // The index passes on the path rules' own error, Invalid here, where validation would turn the
  // same failure into Trust.
  catalog.files.push_back(test_entry("bad:name", 1, next_id));
  EXPECT_EQ(index_catalog_files(catalog).error(), ErrorCode::Invalid);
}

}  // namespace
}  // namespace sc
