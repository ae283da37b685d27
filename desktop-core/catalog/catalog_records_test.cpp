/*
 * Pins the JSON form of the catalogue records: exact text and key order from the writers, and what
 * the readers accept in object and array form. The cases run from whole catalogues down to single
 * records, covering optional and unknown members, integer limits, repeated keys and the split of a
 * file into parts. Most accepted texts are paired with a near neighbour that must be refused, so a
 * loosened reader shows up as well as a broken one.
 */
#include "desktop-core/catalog/catalog_records.h"

#include <gtest/gtest.h>

namespace sc {
namespace {

const std::string kSha(64, 'a');
const std::string kSigner(64, 'b');
const std::string kId1(32, '1');
const std::string kId2(32, '2');

// The single part holds the same 5 bytes as the entry, so size and parts agree.
Entry sample_entry(std::string path) {
  return Entry{std::move(path), 5, kSha, 1'700'000'000, kSigner, {Part{kId1, 5}}};
}

TEST(CatalogRecords, CatalogWrittenInFieldOrderAndReadBack) {
  Catalog catalog{1, 7, {sample_entry("a/b.txt")}, {}};
  const std::string expected_files =
      R"([{"path":"a/b.txt","size":5,"sha256":")" + kSha + R"(","modified":1700000000,"signer":")" + kSigner +
      R"(","parts":[{"id":")" + kId1 + R"(","size":5}]}])";
  // The whole text is compared, so a changed key order, added whitespace or a written empty trash
  // fails here.
  EXPECT_EQ(write_catalog_json(catalog), R"({"format":1,"version":7,"files":)" + expected_files + "}");
  EXPECT_EQ(parse_catalog(write_catalog_json(catalog)), catalog);

  catalog.trash.push_back(TrashEntry{sample_entry("old.txt"), 99});
  const std::string text = write_catalog_json(catalog);
  EXPECT_NE(text.find(R"(],"trash":[{"entry":{"path":"old.txt")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("deleted_at":99}]})"), std::string::npos) << text;
  EXPECT_EQ(parse_catalog(text), catalog);
}

TEST(CatalogRecords, CatalogWithoutTrashReadsEmptyTrash) {
  // Members stand out of field order on purpose; the object form is matched by name.
  auto catalog = parse_catalog(R"({"version":0,"files":[],"format":1})");
  ASSERT_TRUE(catalog);
  EXPECT_TRUE(catalog->trash.empty());
  // The array form may leave off the trash, and only the trash.
  EXPECT_TRUE(parse_catalog(R"([1,0,[]])"));
  EXPECT_TRUE(parse_catalog(R"([1,0,[],[]])"));
  EXPECT_FALSE(parse_catalog(R"([1,0])"));
  // A fifth value has no field to go to, so the array is refused.
  EXPECT_FALSE(parse_catalog(R"([1,0,[],[],1])"));
}

TEST(CatalogRecords, UnknownKeysRefusedOrSkippedPerRecord) {
  EXPECT_EQ(parse_catalog(R"({"format":1,"version":0,"files":[],"extra":1})").error(), json::JsonError::Unknown);
  const std::string entry = write_entry_json(sample_entry("x"));
  // Drops the entry's closing brace, then adds the extra member and a new brace.
  const std::string entry_extra = entry.substr(0, entry.size() - 1) + R"(,"extra":1})";
  EXPECT_FALSE(parse_catalog(R"({"format":1,"version":0,"files":[)" + entry_extra + "]}"));

  // The returned document is a temporary that lives until the end of the full expression, so each
  // root is read within the same statement.
  auto parse = [](std::string_view text) { return json::parse(text).value(); };
  auto trash = read_trash_entry(parse(R"({"entry":)" + entry + R"(,"deleted_at":3,"extra":[1,2]})").root());
  ASSERT_TRUE(trash);
  EXPECT_EQ(trash->deleted_at, 3u);
  EXPECT_TRUE(read_mark(parse(R"({"id":"x","always":true,"extra":null})").root()));
  EXPECT_TRUE(read_head(parse(R"({"version":1,"extra":{}})").root()));
  EXPECT_TRUE(read_reserved(parse(R"({"id":"x","status":"reserved","extra":0})").root()));
  // Unlike the records above, a part refuses the extra member.
  EXPECT_FALSE(read_part(parse(R"({"id":"x","size":1,"extra":0})").root()));
}

TEST(CatalogRecords, HeadWithoutObject) {
  auto only_version = parse_head(R"({"version":0})");
  ASSERT_TRUE(only_version);
  EXPECT_EQ(only_version->version, 0u);
  EXPECT_FALSE(only_version->object);
  auto null_object = parse_head(R"({"version":4,"object":null})");
  ASSERT_TRUE(null_object);
  EXPECT_FALSE(null_object->object);
  auto with_object = parse_head(R"({"object":")" + kId1 + R"(","version":5})");
  ASSERT_TRUE(with_object);
  EXPECT_EQ(with_object->object, kId1);
  // The version is required; only the object may be absent or null.
  EXPECT_FALSE(parse_head(R"({"object":null})"));
}

TEST(CatalogRecords, NumbersAndRepeatedKeys) {
  auto entry_with_size = [](std::string_view size) {
    return R"({"format":1,"version":0,"files":[{"path":"a","size":)" + std::string(size) +
           R"(,"sha256":"","modified":0,"signer":"","parts":[]}]})";
  };
  // The largest 64-bit value, 2^64 - 1, is accepted, and 2^64 below is refused instead of wrapping
  // to 0. 1.0 and 1e3 are whole numbers in value, but their notation is refused.
  EXPECT_TRUE(parse_catalog(entry_with_size("18446744073709551615")));
  EXPECT_FALSE(parse_catalog(entry_with_size("-1")));
  EXPECT_FALSE(parse_catalog(entry_with_size("1.0")));
  EXPECT_FALSE(parse_catalog(entry_with_size("1e3")));
  EXPECT_FALSE(parse_catalog(entry_with_size("18446744073709551616")));
  // 2^32 does not fit the 32-bit format field, while 2^32 - 1 does. Reading it says nothing about
  // whether that format is supported.
  EXPECT_FALSE(parse_catalog(R"({"format":4294967296,"version":0,"files":[]})"));
  EXPECT_TRUE(parse_catalog(R"({"format":4294967295,"version":0,"files":[]})"));
  // The repeated path sits in a nested entry, and the error still reaches the caller as Duplicate.
  EXPECT_EQ(parse_catalog(R"({"format":1,"version":0,"files":[{"path":"a","path":"b","size":1,"sha256":"",)"
                          R"("modified":0,"signer":"","parts":[]}]})")
                .error(),
            json::JsonError::Duplicate);
}

// The part inside is in array form too: [id,5]. Without its sixth value, the parts, an entry is
// refused.
TEST(CatalogRecords, EntryInArrayForm) {
  const std::string array_form = R"(["a/b.txt",5,")" + kSha + R"(",1700000000,")" + kSigner + R"(",[[")" + kId1 +
                                 R"(",5]]])";
  auto entry = read_entry(json::parse(array_form).value().root());
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, sample_entry("a/b.txt"));
  EXPECT_FALSE(read_entry(json::parse(R"(["a",5,"",1,""])").value().root()));
}

// The same mark has two texts, so the two writers cannot stand in for each other where bytes are
// compared.
TEST(CatalogRecords, MarkOrderDependsOnWriter) {
  const Mark mark{kId2, true};
  EXPECT_EQ(write_mark_json(mark), R"({"id":")" + kId2 + R"(","always":true})");
  EXPECT_EQ(json::write_value(mark_to_value(mark)), R"({"always":true,"id":")" + kId2 + R"("})");
}

// Tests both sides of the boundary: an exact multiple gets no empty extra part, and one byte more
// gives a second part of 1 byte.
TEST(CatalogRecords, PartLayout) {
  EXPECT_EQ(part_count(0), 1u);
  EXPECT_EQ(part_size(0, 0), 0u);
  EXPECT_EQ(part_count(kPartBytes), 1u);
  EXPECT_EQ(part_count(kPartBytes + 1), 2u);
  EXPECT_EQ(part_size(kPartBytes + 1, 1), 1u);
  EXPECT_EQ(part_size(kPartBytes + 1, 0), kPartBytes);
}

}  // namespace
}  // namespace sc
