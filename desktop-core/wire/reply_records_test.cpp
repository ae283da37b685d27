// The reply records read by the service client, in their object and array
// forms, with the reading rules every record shares.
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "desktop-core/wire/config.h"
#include "desktop-core/wire/device_row.h"
#include "desktop-core/wire/heartbeat.h"
#include "desktop-core/wire/invite.h"
#include "desktop-core/wire/login.h"
#include "desktop-core/wire/notice.h"
#include "desktop-core/wire/revision.h"
#include "desktop-core/wire/storage.h"

namespace sc {
namespace {

// Tells only whether the text was read, not why it failed. Text that is not valid JSON also gives
// false, so a case meant to test a reader must parse. The document stays alive until the reader
// has finished with its root.
template <typename Read>
bool reads(Read read, const std::string& text) {
  auto document = json::parse(text);
  if (!document) return false;
  return read(document->root()).has_value();
}

struct Case {
  std::string text;
  bool accepted;
};

// Exactly the lengths the login reader requires, 64 and 32, so a case can break one by adding or
// removing a character.
const std::string kToken(64, 'a');
const std::string kUser(32, 'b');

TEST(ReplyRecords, Login) {
  // Objects may order their members freely and carry unknown ones; arrays go by position, token
  // first. A missing or repeated member is refused. In the case with \r\n, 62 letters and two
  // decoded characters make 64 again, so it fails for its characters and not for its length.
  const Case cases[] = {
      {R"({"token":")" + kToken + R"(","user_id":")" + kUser + R"("})", true},
      {R"({"user_id":")" + kUser + R"(","extra":[1],"token":")" + kToken + R"("})", true},
      {R"([")" + kToken + R"(",")" + kUser + R"("])", true},
      {R"({"token":")" + kToken + R"("})", false},
      {R"({"token":")" + kToken + R"(","token":")" + kToken + R"(","user_id":")" + kUser + R"("})", false},
      {R"({"token":")" + kToken.substr(1) + R"(A","user_id":")" + kUser + R"("})", false},
      {R"({"token":")" + kToken + R"(","user_id":")" + kUser + R"(0"})", false},
      {R"({"token":")" + kToken.substr(2) + R"(\r\n","user_id":")" + kUser + R"("})", false},
      {R"([")" + kToken + R"("])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reads(read_login, c.text), c.accepted) << c.text;
}

TEST(ReplyRecords, RevisionHeartbeatNotice) {
  EXPECT_TRUE(reads(read_revision, R"({"state":"AAAA","sequence":3})"));
  EXPECT_TRUE(reads(read_revision, R"([3,"AAAA"])"));
  // The same values in the wrong places: the array form has the sequence first.
  EXPECT_FALSE(reads(read_revision, R"(["AAAA",3])"));
  EXPECT_FALSE(reads(read_revision, R"({"sequence":-1,"state":"AAAA"})"));
  // 1e3 equals 1000, but integers with an exponent are refused.
  EXPECT_FALSE(reads(read_revision, R"({"sequence":1e3,"state":"AAAA"})"));

  // 2^64 - 1, the largest unsigned 64-bit value, is read; the next number, tried below, is refused
  // and not wrapped.
  EXPECT_TRUE(reads(read_heartbeat, R"({"rules_version":18446744073709551615,"x":null})"));
  EXPECT_TRUE(reads(read_heartbeat, R"([2])"));
  EXPECT_FALSE(reads(read_heartbeat, R"({"rules_version":18446744073709551616})"));
  EXPECT_FALSE(reads(read_heartbeat, R"({})"));

  EXPECT_TRUE(reads(read_notice, R"({"id":"i","name":"n","kind":"computer","created":5,"payload":{"a":[1]}})"));
  // The payload may be null but has to be there: the same record without it is refused on the next
  // line.
  EXPECT_TRUE(reads(read_notice, R"(["i","n","computer",5,null])"));
  EXPECT_FALSE(reads(read_notice, R"({"id":"i","name":"n","kind":"computer","created":5})"));
}

TEST(ReplyRecords, InviteAndCreated) {
  // A null used_by reads as none, and so does a missing one below.
  auto document = json::parse(R"({"revoked":false,"id":"x","used_by":null})");
  ASSERT_TRUE(document.has_value());
  auto invite = read_invite(document->root());
  ASSERT_TRUE(invite.has_value());
  EXPECT_FALSE(invite->used_by.has_value());
  EXPECT_TRUE(reads(read_invite, R"({"revoked":true,"id":"x"})"));
  EXPECT_TRUE(reads(read_invite, R"(["x","someone",false])"));
  // An array cannot skip an optional field: false lands in the place of used_by and nothing is
  // left for revoked. The sender has to write null there.
  EXPECT_FALSE(reads(read_invite, R"(["x",false])"));
  // A wrong type in an optional field is an error and is not taken as none.
  EXPECT_FALSE(reads(read_invite, R"({"id":"x","used_by":7,"revoked":false})"));

  EXPECT_TRUE(reads(read_created, R"({"token":")" + kToken + R"("})"));
  EXPECT_FALSE(reads(read_created, R"({"token":")" + kToken.substr(1) + R"("})"));
}

TEST(ReplyRecords, StorageDeviceRowConfig) {
  // These four members are required. The rest may be missing or null, as the next cases show.
  EXPECT_TRUE(reads(read_storage, R"({"used_bytes":1,"quota_bytes":2,"always_used_bytes":3,"always_limit_bytes":4})"));
  // grace_until is at -2^63, the lowest value of a signed 64-bit integer. The refused case further
  // down uses 2^63, one above the highest.
  EXPECT_TRUE(reads(read_storage,
                    R"({"stop_percent":100,"used_bytes":1,"quota_bytes":2,"always_used_bytes":3,)"
                    R"("always_limit_bytes":4,"grace_until":-9223372036854775808,"trash_days":null})"));
  EXPECT_FALSE(reads(read_storage, R"({"used_bytes":1,"quota_bytes":2,"always_used_bytes":3})"));
  EXPECT_FALSE(reads(read_storage,
                     R"({"used_bytes":1,"quota_bytes":2,"always_used_bytes":3,"always_limit_bytes":4,)"
                     R"("grace_until":9223372036854775808})"));
  EXPECT_FALSE(reads(read_storage,
                     R"({"used_bytes":1.5,"quota_bytes":2,"always_used_bytes":3,"always_limit_bytes":4})"));

  EXPECT_TRUE(reads(read_device_row, R"({"id":"d","kind":"computer","status":"active","this_device":true,"online":false})"));
  // The array form keeps a place for the two fields that the object above leaves out, with null in
  // the second.
  EXPECT_TRUE(reads(read_device_row, R"(["d",null,"computer","pending",false,true,12])"));
  // Without this_device the row is refused; it is not assumed to be false.
  EXPECT_FALSE(reads(read_device_row, R"({"id":"d","kind":"computer","status":"active","online":false})"));

  EXPECT_TRUE(reads(read_config, R"({"invite_site":"https://i","update_hours":0})"));
  // Two elements are enough although the record has a third field, invite_site: an optional field
  // at the end of an array may be left off.
  EXPECT_TRUE(reads(read_config, R"(["https://u",168])"));
  // update_hours is required, while the sites may be missing.
  EXPECT_FALSE(reads(read_config, R"({"update_site":"https://u"})"));
  EXPECT_FALSE(reads(read_config, R"({"update_site":5,"update_hours":1})"));
}

}  // namespace
}  // namespace sc
