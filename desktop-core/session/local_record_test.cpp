/*
 * Checks the device record's JSON form in both directions, then the limits of the secret store
 * that keeps it. A fixed sample record is the common starting point: it is compared as text, read
 * back, and damaged in small ways to show that each damage is refused. The store tests run on the
 * in-memory store, so they leave nothing on the computer.
 */
#include "desktop-core/session/local_record.h"

#include <gtest/gtest.h>

namespace sc {
namespace {

constexpr std::string_view kAccount = "00112233445566778899aabbccddeeff";

// Device bytes run from 200 to 255 and then start again at 200 (index 55 gives 255, index 56 gives
// 200), so each is written with three digits. Master byte i is i, which makes a shifted or
// reordered key easy to see.
Local sample_local() {
  Local local;
  local.device.resize(64);
  for (std::size_t i = 0; i < 64; ++i) local.device[i] = static_cast<std::uint8_t>(200 + i % 56);
  for (std::size_t i = 0; i < 32; ++i) local.master[i] = static_cast<std::uint8_t>(i);
  local.recovery.append(std::string_view("SC2-" + std::string(72, 'a')));
  local.signed_create = "U0NBQ1QCAAA=";
  return local;
}

std::string json_of(const Local& local) { return std::string(write_local_json(local).text()); }

TEST(LocalRecord, WritesTheCompactFormInFieldOrder) {
  const std::string text = json_of(sample_local());
  EXPECT_TRUE(text.starts_with("{\"device\":[200,201,"));
  EXPECT_NE(text.find("],\"master\":[0,1,2,"), std::string::npos);
  EXPECT_NE(text.find(",\"recovery\":\"SC2-aaaa"), std::string::npos);
  EXPECT_NE(text.find(",\"signed_create\":\"U0NBQ1QCAAA=\",\"rules\":null,\"paired\":false}"), std::string::npos);
  // Works as a check for compactness because no value in the sample contains a space.
  EXPECT_EQ(text.find(' '), std::string::npos);
}

TEST(LocalRecord, RoundTripsAndReadsDefaults) {
  Local local = sample_local();
  // Set to true because false is the default: a reader that ignored the member would otherwise
  // pass.
  local.paired = true;
  auto back = read_local_json(as_bytes(json_of(local)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(Bytes(back->device.view().begin(), back->device.view().end()),
            Bytes(local.device.view().begin(), local.device.view().end()));
  EXPECT_EQ(back->master[31], 31);
  EXPECT_EQ(back->recovery.text(), local.recovery.text());
  EXPECT_EQ(back->signed_create, local.signed_create);
  EXPECT_FALSE(back->rules.has_value());
  EXPECT_TRUE(back->paired);

  // "rules" and "paired" may be missing; an unknown member is skipped.
  const std::string minimal =
      "{\"other\":[1,{}],\"signed_create\":\"x\",\"recovery\":\"\",\"master\":[" + std::string(63, ',') + "]}";
  // The members come in a different order from the writer's, which the object form allows. The
  // three-byte device array shows that the reader does not insist on 64.
  std::string fixed = "{\"other\":[1,{}],\"signed_create\":\"x\",\"recovery\":\"\",\"master\":[";
  for (int i = 0; i < 32; ++i) fixed += i ? ",7" : "7";
  fixed += "],\"device\":[1,2,3]}";
  auto read = read_local_json(as_bytes(fixed));
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->rules.has_value());
  EXPECT_FALSE(read->paired);
  EXPECT_EQ(read->device.size(), 3u);
  // This text has only commas where the master key's numbers belong, so it is not valid JSON, and
  // it has no device member either.
  EXPECT_FALSE(read_local_json(as_bytes(minimal)).has_value());
}

// Values are matched by position. Five are enough and leave `paired` false, and a sixth sets it.
// Four are refused: the rules may be null, but their place may not be dropped.
TEST(LocalRecord, ArrayFormWithOptionalSixthValue) {
  std::string master = "[";
  for (int i = 0; i < 32; ++i) master += i ? ",9" : "9";
  master += "]";
  auto five = read_local_json(as_bytes("[[1]," + master + ",\"r\",\"s\",null]"));
  ASSERT_TRUE(five.has_value());
  EXPECT_FALSE(five->paired);
  auto six = read_local_json(as_bytes("[[1]," + master + ",\"r\",\"s\",null,true]"));
  ASSERT_TRUE(six.has_value());
  EXPECT_TRUE(six->paired);
  EXPECT_FALSE(read_local_json(as_bytes("[[1]," + master + ",\"r\",\"s\"]")).has_value());
}

TEST(LocalRecord, UnreadableRecordsAreTrust) {
  const std::string good = json_of(sample_local());
  // Replaces the first occurrence only. `from` must occur in the sample text, otherwise
  // std::string::replace throws on the position find returns.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each case makes one change to a readable record, so a refusal can be traced to that change.
  // The first drops the leading 0 of the master key; the third repeats a member, which is refused
  // and not settled in favour of either copy.
  const std::string cases[] = {
      replace("\"master\":[0,", "\"master\":["),              // 31 numbers
      replace("\"master\":[0,", "\"master\":[256,"),          // a number past 255
      replace("{\"device\":", "{\"device\":[1],\"device\":"),  // device twice
      replace("\"paired\":false", "\"paired\":0"),            // wrong type
      good + "x",                                             // trailing text
  };
  for (const auto& text : cases) {
    auto read = read_local_json(as_bytes(text));
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error(), ErrorCode::Trust);
  }
}

// Covers the store's own checks, which look at the account id and the size and not at the content:
// the record here is a run of 'x', not JSON.
TEST(SecretStoreChecks, AccountIdAndSizeBounds) {
  MemorySecretStore store;
  // Exactly the limit is accepted; one byte more and an empty record are both Io.
  const Bytes record(kSecretRecordMaxBytes, 'x');
  EXPECT_TRUE(store.store(kAccount, record).has_value());
  EXPECT_EQ(store.store(kAccount, Bytes(kSecretRecordMaxBytes + 1, 'y')).error(), ErrorCode::Io);
  EXPECT_EQ(store.store(kAccount, Bytes{}).error(), ErrorCode::Io);
  // The two refused writes must leave the first record whole, hence the checks of its length and
  // first byte.
  auto kept = store.load(kAccount);
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  EXPECT_EQ((*kept)->size(), kSecretRecordMaxBytes);
  EXPECT_EQ((**kept)[0], 'x');

  // An id must be 32 lower-case hex characters: this one has the length but upper-case letters,
  // the next is too short.
  EXPECT_EQ(store.load("00112233445566778899AABBCCDDEEFF").error(), ErrorCode::Trust);
  EXPECT_EQ(store.store("0011", record).error(), ErrorCode::Trust);
  // An account with no record is a success holding an empty optional, so callers must test both
  // levels before using the value.
  auto none = store.load("ffffffffffffffffffffffffffffffff");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(LocalRecord, SaveLocalStoresTheJsonForm) {
  MemorySecretStore store;
  ASSERT_TRUE(save_local(store, kAccount, sample_local()).has_value());
  auto loaded = store.load(kAccount);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  // The sample is built afresh and compared as text, which shows that saving adds nothing around
  // the JSON.
  EXPECT_EQ((*loaded)->text(), json_of(sample_local()));
}

}  // namespace
}  // namespace sc
