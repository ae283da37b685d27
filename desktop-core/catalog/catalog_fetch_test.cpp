/*
 * Checks fetch_catalog end to end against a loopback service: a catalogue is turned to JSON,
 * sealed, stored, and fetched back through the context built by the base fixture. store_sealed and
 * head() share one object id, so a test varies the signer, the text, the stored bytes or the
 * head's version on its own. What is wrong with the catalogue or head must come back as Trust,
 * while a failed download keeps its own error. Several tests also count the entries of the state
 * folder, since a fetch must leave none.
 */
#include "desktop-core/catalog/catalog_fetch.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/hex.h"
#include "core/object_container.h"
#include "desktop-core/catalog/catalog_service_test_fixture.h"
#include "desktop-core/catalog/catalog_test_entries.h"

namespace sc {
namespace {

constexpr std::string_view kCatalogId = "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0";

class CatalogFetchTest : public CatalogServiceTest {
 protected:
  // The catalogue's version 3 is what head(3) must match. One counter numbers both entries, so the
  // file's single part gets id 1 and the empty trash file, which still has one part, gets id 2.
  void SetUp() override {
    CatalogServiceTest::SetUp();
    ASSERT_TRUE(system_random().fill(other_key.mutable_view()));
    std::uint64_t next_id = 1;
    catalog.version = 3;
    catalog.files.push_back(test_entry("Документы/a.txt", 10, next_id));
    catalog.trash.push_back({test_entry("b.txt", 0, next_id), 1'700'000'000});
  }

  // Seals `json` as the catalogue object kCatalogId, signed with `signer`,
  // and stores it on the service.
  void store_sealed(std::string_view json, const SecretKey32& signer) {
    // Account id, object id and the final 1 must equal the context fetch_catalog builds for
    // opening, or even a well-signed object would be refused.
    const ObjectKeyContext key{account_id, *parse_hex_id(kCatalogId), 1};
    auto sealed = seal_object_to_memory(key, master, signer, as_bytes(json), system_random());
    ASSERT_TRUE(sealed);
    service.put_object(user_id, kCatalogId,
                       std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()), "catalog");
  }

  // The version is free of the stored catalogue's, which lets a test make the two disagree.
  [[nodiscard]] Head head(std::uint64_t version) const { return Head{version, std::string(kCatalogId)}; }

  // The names left in the state folder.
  [[nodiscard]] std::size_t state_files() const {
    // A default-made directory_iterator is the end iterator, so the distance is the number of
    // direct entries.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(state_dir), {}));
  }

  SecretKey32 other_key;
  Catalog catalog;
};

TEST_F(CatalogFetchTest, HeadWithoutObjectIsTheEmptyCatalogWithoutADownload) {
  service.clear_requests();
  auto fetched = fetch_catalog(*context, Head{0, std::nullopt}, {});
  ASSERT_TRUE(fetched);
  EXPECT_EQ(*fetched, empty_catalog());
  EXPECT_TRUE(service.requests().empty());
  // An object is missing at version 3, then present at version 0; each contradicts the other half
  // of the head.
  EXPECT_EQ(fetch_catalog(*context, Head{3, std::nullopt}, {}).error(), ErrorCode::Trust);
  EXPECT_EQ(fetch_catalog(*context, head(0), std::vector<PublicKey32>{public_key()}).error(), ErrorCode::Trust);
}

TEST_F(CatalogFetchTest, OpensWithTheMemberWhoSignedIt) {
  store_sealed(write_catalog_json(catalog), signing_key);
  // The signer stands second, so the fetch has to go past a member key that does not verify.
  const std::vector<PublicKey32> members = {ed25519_public_key(other_key), public_key()};
  auto fetched = fetch_catalog(*context, head(3), members);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(*fetched, catalog);
  EXPECT_EQ(state_files(), 0u);
}

TEST_F(CatalogFetchTest, CatalogueSignedByANonMemberIsTrust) {
  store_sealed(write_catalog_json(catalog), other_key);
  EXPECT_EQ(fetch_catalog(*context, head(3), std::vector<PublicKey32>{public_key()}).error(), ErrorCode::Trust);
  // An empty member list accepts nobody, even for an object that downloads well.
  EXPECT_EQ(fetch_catalog(*context, head(3), {}).error(), ErrorCode::Trust);
  EXPECT_EQ(state_files(), 0u);
}

TEST_F(CatalogFetchTest, CatalogueThatFailsItsChecksIsTrust) {
  const std::vector<PublicKey32> members = {public_key()};
  struct Case {
    const char* name;
    std::string json;
    std::uint64_t head_version;
  };
  // The copy repeats both the path and the part id of the first file.
  Catalog twice = catalog;
  twice.files.push_back(twice.files[0]);
  const std::vector<Case> cases = {
      {"other version than the head", write_catalog_json(catalog), 4},
      {"two files with one path and parts", write_catalog_json(twice), 3},
      {"trailing text", write_catalog_json(catalog) + " x", 3},
      {"not a catalogue", R"({"format":1})", 3},
  };
  // Each text is sealed with a member's key, so the refusal comes from reading or validating it
  // and not from the signature.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_sealed(c.json, signing_key);
    EXPECT_EQ(fetch_catalog(*context, head(c.head_version), members).error(), ErrorCode::Trust);
  }
}

TEST_F(CatalogFetchTest, TamperedObjectIsTrustAndFailedDownloadIsPassedOn) {
  store_sealed(write_catalog_json(catalog), signing_key);
  std::string stored = *service.object_bytes(user_id, kCatalogId);
  stored[200] ^= 0x40;
  service.put_object(user_id, kCatalogId, stored, "catalog");
  const std::vector<PublicKey32> members = {public_key()};
  EXPECT_EQ(fetch_catalog(*context, head(3), members).error(), ErrorCode::Trust);
  // The altered object is still stored, so Unavailable instead of Trust shows that the download's
  // error returns before anything is opened.
  service.add_fault({.method = "GET", .path = "/v1/objects/", .path_is_prefix = true, .status = 503, .body = "{}"});
  EXPECT_EQ(fetch_catalog(*context, head(3), members).error(), ErrorCode::Unavailable);
  EXPECT_EQ(state_files(), 0u);
}

}  // namespace
}  // namespace sc
