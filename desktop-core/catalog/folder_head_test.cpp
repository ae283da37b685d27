/*
 * Runs the head's reading and publishing against the fixture's service, which keeps a head per
 * user, logs requests and can be given faults to answer with. The tests cover the normal move by
 * one version, the exact body text, and the refusals, both those of the service and those made
 * here before sending or after the reply.
 */
#include "desktop-core/catalog/folder_head.h"

#include <gtest/gtest.h>

#include "desktop-core/catalog/catalog_service_test_fixture.h"

namespace sc {
namespace {

constexpr std::string_view kCatalogA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kCatalogB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

class FolderHeadTest : public CatalogServiceTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, as the service and the user id are used right after it.
    // Both objects are stored so that tests can publish either id.
    CatalogServiceTest::SetUp();
    service.put_object(user_id, kCatalogA, "sealed catalogue a", "catalog");
    service.put_object(user_id, kCatalogB, "sealed catalogue b", "catalog");
  }
};

TEST_F(FolderHeadTest, NewAccountHasTheEmptyHead) {
  auto head = fetch_head(*context);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, (Head{0, std::nullopt}));
}

TEST_F(FolderHeadTest, PublicationMovesTheHeadByOne) {
  auto head = publish_head(*context, 0, kCatalogA, {});
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, (Head{1, std::string(kCatalogA)}));
  // The move is confirmed three ways: by the reply, by a fresh read and by the service's own
  // record.
  EXPECT_EQ(*fetch_head(*context), *head);
  EXPECT_EQ(service.folder_head(user_id), std::make_pair(std::uint64_t{1}, std::string(kCatalogA)));
}

TEST_F(FolderHeadTest, BodyCarriesEveryListInKeyOrder) {
  HeadChange change;
  change.protect = {std::string(kCatalogB)};
  ASSERT_TRUE(publish_head(*context, 0, kCatalogA, change));
  const auto logged = service.requests();
  ASSERT_FALSE(logged.empty());
  // Taken from the request log, so this is the text that was really sent; unused lists appear as
  // [], while "restore" and "purge_trash" are absent.
  EXPECT_EQ(logged.back().body,
            R"({"object":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","previous":0,"protect":["bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"],)"
            R"("purge":[],"reclassify":[],"trash":[]})");

  HeadChange full;
  full.reclassify = {Mark{std::string(kCatalogB), true}};
  full.restore = {std::string(kCatalogB)};
  full.purge_trash = {std::string(kCatalogA)};
  json::Writer writer;
  // This body is only built and written out, never sent, so the previous version 7 need not exist.
  writer.value(head_publication(7, kCatalogA, full));
  EXPECT_EQ(writer.text(),
            R"({"object":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","previous":7,"protect":[],"purge":[],)"
            R"("purge_trash":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"],)"
            R"("reclassify":[{"always":true,"id":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}],)"
            R"("restore":["bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"],"trash":[]})");
}

TEST_F(FolderHeadTest, StalePreviousIsConflict) {
  ASSERT_TRUE(publish_head(*context, 0, kCatalogA, {}));
  // The first move took the head to version 1, so a second one from 0 is stale and must leave
  // catalogue A in place.
  EXPECT_EQ(publish_head(*context, 0, kCatalogB, {}).error(), ErrorCode::Conflict);
  EXPECT_EQ(service.folder_head(user_id).second, kCatalogA);
}

TEST_F(FolderHeadTest, ReplyMustNameTheNextVersionAndThisObject) {
  // For a move from 0 to catalogue A these replies have, in turn, a version one too high, the
  // other object, and no object. All come with status 200, so only the comparison with the request
  // can refuse them.
  for (const std::string reply : {R"({"version":2,"object":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
                                  R"({"version":1,"object":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"})",
                                  R"({"version":1,"object":null})"}) {
    SCOPED_TRACE(reply);
    service.add_fault({.method = "PUT", .path = "/v1/folder-head", .status = 200, .body = reply});
    EXPECT_EQ(publish_head(*context, 0, kCatalogA, {}).error(), ErrorCode::Trust);
  }
}

TEST_F(FolderHeadTest, CatalogIdMustBeCanonicalBeforeAnythingIsSent) {
  // Empties the log first, so that an empty log afterwards proves that nothing was sent.
  service.clear_requests();
  // These are 32 valid hex digits, refused only for being upper-case.
  EXPECT_EQ(publish_head(*context, 0, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", {}).error(), ErrorCode::Trust);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(FolderHeadTest, RefusalsArriveMapped) {
  service.add_fault({.method = "GET", .path = "/v1/folder-head", .status = 503, .body = "{}"});
  EXPECT_EQ(fetch_head(*context).error(), ErrorCode::Unavailable);
  // The version is text instead of a number, so the reply does not read as a head.
  service.add_fault({.method = "GET", .path = "/v1/folder-head", .replace_body = R"({"version":"1"})"});
  EXPECT_EQ(fetch_head(*context).error(), ErrorCode::Trust);
}

}  // namespace
}  // namespace sc
