// A change whose catalogue would be larger than the service accepts is
// refused before it is written ahead and before any part is sent, so the
// uploads of a change that could never be published are not made.
#include <filesystem>

#include "desktop-core/catalog/catalog_fetch.h"
#include "desktop-core/catalog/catalog_validation.h"
#include "desktop-core/paths/temp_file.h"
#include "desktop-core/sync/sync_pass_test_fixture.h"
#include "desktop-core/transfer/catalog_store.h"
#include "desktop-core/transfer/part_plan.h"

namespace sc {
namespace {

TEST_F(SyncPassTest, ChangeOverTheCatalogueSizeLimitIsRefusedBeforeTheWriteAhead) {
  const std::string folder = std::string(200, 'x') + "/" + std::string(200, 'y') + "/";
  auto file_path = [&](std::size_t i) {
    std::string name = "f" + std::to_string(i);
    return folder + name + std::string(200 - name.size(), 'z');
  };
  // A catalogue just below the limit, held by this folder as well.
  Catalog catalog{.format = 1, .version = 1, .files = {}, .trash = {}};
  std::uint64_t total = write_catalog_json(catalog).size();
  for (std::size_t i = 0;; ++i) {
    const std::string content = std::to_string(i);
    auto parts = plan_parts(content.size(), system_random());
    ASSERT_TRUE(parts.has_value());
    Entry entry{.path = file_path(i), .size = content.size(), .sha256 = sha256_hex(as_bytes(content)),
                .modified = 1'700'000'000, .signer = hex_string(b->public_key()), .parts = *parts};
    const std::uint64_t size = write_entry_json(entry).size() + 1;
    if (total + 2 * size > kMaxCatalogJsonBytes) break;
    total += size;
    put(*a, entry.path, content);
    catalog.files.push_back(std::move(entry));
  }
  auto index = index_catalog_files(catalog);
  ASSERT_TRUE(index.has_value());
  catalog.files.clear();
  for (auto& [key, entry] : *index) catalog.files.push_back(std::move(entry));
  ASSERT_LE(write_catalog_json(catalog).size(), kMaxCatalogJsonBytes);
  const std::string id = *new_object_id(system_random());
  ASSERT_TRUE(store_catalog(b->context, catalog, id).has_value());
  service.set_folder_head(user_id, 1, id);
  ASSERT_TRUE(pass(*a).has_value());

  // Three more files take the catalogue over the limit.
  put(*a, file_path(1'000'000), "one more");
  put(*a, file_path(1'000'001), "and another");
  put(*a, file_path(1'000'002), "and a third");
  service.clear_requests();
  EXPECT_EQ(pass(*a).error(), ErrorCode::Quota);
  EXPECT_EQ(count_requests("POST", "/v1/object-reservations"), 0u);
  EXPECT_EQ(count_requests("PUT", "/"), 0u);
  auto journal = load_journal(a->root, a->context);
  ASSERT_TRUE(journal.has_value());
  EXPECT_FALSE(journal->operation.has_value());
  EXPECT_EQ(head_version(), 1u);
}

}  // namespace
}  // namespace sc
