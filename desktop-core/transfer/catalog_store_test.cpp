/*
 * Runs store_catalog against the fixture's service with two computers: what the first stores and
 * publishes, the second fetches back unchanged, while a catalogue that is invalid or too large is
 * refused before any request is made.
 */
#include "desktop-core/transfer/catalog_store.h"

#include <gtest/gtest.h>

#include <vector>

#include "desktop-core/catalog/catalog_fetch.h"
#include "desktop-core/catalog/folder_head.h"
#include "desktop-core/transfer/part_plan.h"
#include "desktop-core/paths/temp_file.h"
#include "desktop-core/transfer/transfer_test_fixture.h"

namespace sc {
namespace {

class CatalogStoreTest : public TransferTest {
 protected:
  Entry entry_at(std::string path, std::uint64_t size) {
    auto entry = new_entry_for(std::move(path), size, std::string(64, 'e'), 1'700'000'000, first->context);
    EXPECT_TRUE(entry);
    return *entry;
  }
};

TEST_F(CatalogStoreTest, StoredCatalogueIsPublishedAndFetchedByTheOtherComputer) {
  Catalog catalog;
  catalog.version = 1;
  // A path with folders and non-ASCII names, so the comparison with the fetched catalogue covers
  // those too.
  catalog.files.push_back(entry_at("Всегда доступно/Документы/план.txt", 10));
  const std::string catalog_id = *new_object_id(system_random());
  ASSERT_TRUE(store_catalog(first->context, catalog, catalog_id));
  EXPECT_EQ(service.object_status(user_id, catalog_id), "protected");
  // Storing again finds the object stored and sends nothing.
  service.clear_requests();
  ASSERT_TRUE(store_catalog(first->context, catalog, catalog_id));
  EXPECT_TRUE(requests_of("PUT", "/v1/objects/").empty());

  auto head = publish_head(first->context, 0, catalog_id, {});
  ASSERT_TRUE(head);
  auto seen = fetch_head(second->context);
  ASSERT_TRUE(seen);
  // The first computer stored the catalogue, so its key is the one the second has to accept.
  auto fetched = fetch_catalog(second->context, *seen, std::vector<PublicKey32>{first->public_key()});
  ASSERT_TRUE(fetched);
  EXPECT_EQ(*fetched, catalog);
  // Another publication from the same previous version is refused.
  EXPECT_EQ(publish_head(second->context, 0, catalog_id, {}).error(), ErrorCode::Conflict);
}

TEST_F(CatalogStoreTest, InvalidCatalogueIsNotStored) {
  Catalog catalog;
  catalog.version = 2;
  catalog.files.push_back(entry_at("a.txt", 10));
  // Differs from the entry before it only in letter case; the catalogue holding both is refused
  // with Trust.
  catalog.files.push_back(entry_at("A.TXT", 10));
  EXPECT_EQ(store_catalog(first->context, catalog, "0123456789abcdef0123456789abcdef").error(), ErrorCode::Trust);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(CatalogStoreTest, CatalogueAbove16MiBIsQuota) {
  Catalog catalog;
  catalog.version = 1;
  // The largest files: about 15 KB of part records each.
  for (int i = 0; i < 1200; ++i) catalog.files.push_back(entry_at("file " + std::to_string(i), kMaxFileBytes));
  // 1200 entries of about 15 KB come to some 18 MB, above the limit of 16,777,216 bytes. Asserting
  // it first keeps the Quota check below from resting on that estimate.
  ASSERT_GT(write_catalog_json(catalog).size(), kMaxCatalogJsonBytes);
  EXPECT_EQ(store_catalog(first->context, catalog, "0123456789abcdef0123456789abcdef").error(), ErrorCode::Quota);
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace sc
