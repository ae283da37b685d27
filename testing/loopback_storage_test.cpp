// The test service's storage side: compare-and-swap of the folder head and
// what a publication changes, reservation statuses through an upload, object
// data, limits, and the paging of lost part ids.
#include <gtest/gtest.h>

#include <thread>

#include "testing/loopback_test_client.h"

namespace sc::testing {
namespace {

using nlohmann::json;

// Part ids are 32 lower-case hex digits, so the buffer holds 32 characters and the terminator;
// id_of(10) ends in "0a". The fixed width makes text order equal to number order for positive
// numbers, which the paging test relies on.
std::string id_of(int n) {
  char text[33];
  std::snprintf(text, sizeof(text), "%032x", n);
  return text;
}

// Each test gets its own instance, and with it a service holding one account and one session. An
// object's path runs through the helpers in order: reserve() announces id and size, upload() sends
// the bytes, and publish() moves the folder head and changes what the account's parts count as.
// The helpers return replies unchecked, so a test can assert refusals as well as successes.
class LoopbackStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a service
    // that did not start.
    ASSERT_TRUE(service_.start());
    user_ = service_.create_account("a@example.org", "pw");
    token_ = service_.create_session(user_);
  }

  // The size is the plaintext size that the use figures later count; it need not match the
  // uploaded bytes. A vector rather than a map lets a test name the same id twice in one request.
  TestReply reserve(const std::vector<std::pair<std::string, std::uint64_t>>& parts, const std::string& cls) {
    json list = json::array();
    for (const auto& [id, size] : parts) list.push_back(json{{"id", id}, {"size", size}});
    return client_.send_json("POST", "/v1/object-reservations", token_, json{{"class", cls}, {"parts", list}});
  }

  TestReply upload(const std::string& id, const std::string& bytes) {
    return client_.send("PUT", "/v1/objects/" + id + "/data", token_, bytes, "application/octet-stream");
  }

  // Reserves and uploads one catalogue object.
  void store_catalog(const std::string& id) {
    // A fatal assertion in a helper ends only the helper; the calling test goes on and fails at
    // its own checks. The call makes two requests that count as lasting changes.
    ASSERT_EQ(reserve({{id, 3}}, "catalog").status, 200);
    ASSERT_EQ(upload(id, "cat").status, 200);
  }

  // `previous` is the version the caller believes the head is at, and the request is refused with
  // 409 when it is not. `object` must be stored beforehand, which is why tests call
  // store_catalog() first.
  TestReply publish(std::uint64_t previous, const std::string& object, json change = json::object()) {
    json body = {{"previous", previous}, {"object", object},         {"protect", json::array()},
                 {"trash", json::array()}, {"purge", json::array()}, {"reclassify", json::array()}};
    // Keys in `change` replace the empty lists above or add to them: "restore" and "purge_trash"
    // are absent from the body unless a test names them.
    for (auto& [key, value] : change.items()) body[key] = value;
    return client_.send_json("PUT", "/v1/folder-head", token_, body);
  }

  // Must stay declared before client_, whose initializer uses it: members are constructed in
  // declaration order and destroyed in reverse.
  LoopbackService service_;
  TestClient client_{service_};
  std::string user_;
  std::string token_;
};

// What a program at rest asks (reads, a reserve report that repeats what
// the service holds, heartbeats) leaves the lasting state alone, so the
// demo service has nothing to save; reservations, uploads and publications
// count.
TEST_F(LoopbackStorageTest, OnlyRequestsThatMayChangeTheLastingStateAreCounted) {
  // Taken after SetUp, so whatever the account and the session added to the count stays out of the
  // differences below.
  const std::uint64_t before = service_.lasting_changes();
  EXPECT_EQ(client_.send("GET", "/v1/storage", token_).status, 200);
  EXPECT_EQ(client_.send("GET", "/v1/folder-head", token_).status, 200);
  EXPECT_EQ(client_.send_json("PUT", "/v1/storage", token_, json{{"has_reserve", false}}).status, 200);
  EXPECT_EQ(client_.send_json("POST", "/v1/heartbeat", token_, json::object()).status, 200);
  EXPECT_EQ(service_.lasting_changes(), before);

  store_catalog(id_of(1));
  // One for the reservation and one for the upload; the publication below adds the third.
  EXPECT_EQ(service_.lasting_changes(), before + 2);
  ASSERT_EQ(publish(0, id_of(1)).status, 200);
  EXPECT_EQ(service_.lasting_changes(), before + 3);
}

// Walks the compare-and-swap through a missing object, a version behind, a version ahead and a
// match. The service's own view of the head is read at the end, to agree with the last reply.
TEST_F(LoopbackStorageTest, FolderHeadMovesOnlyFromTheVersionItIsAt) {
  EXPECT_EQ(client_.send("GET", "/v1/folder-head", token_).json(), (json{{"version", 0}, {"object", nullptr}}));
  store_catalog(id_of(1));
  EXPECT_EQ(publish(0, id_of(9)).status, 409);  // object never stored

  const TestReply moved = publish(0, id_of(1));
  ASSERT_EQ(moved.status, 200);
  EXPECT_EQ(moved.json(), (json{{"version", 1}, {"object", id_of(1)}}));

  // Stored before the stale attempt, so that the version is the sole reason for the conflict. The
  // refusals leave the object usable: the same id is published two calls later.
  store_catalog(id_of(2));
  const TestReply stale = publish(0, id_of(2));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json(), json::object());  // no code: a plain conflict
  // The head is at 1, so a version ahead of it is refused just as the older 0 was.
  EXPECT_EQ(publish(2, id_of(2)).status, 409);
  EXPECT_EQ(publish(1, id_of(2)).json(), (json{{"version", 2}, {"object", id_of(2)}}));
  EXPECT_EQ(service_.folder_head(user_), (std::pair<std::uint64_t, std::string>{2, id_of(2)}));
}

TEST_F(LoopbackStorageTest, PublicationProtectsTrashesRestoresAndPurges) {
  // A regular part can be reserved only while a device holds a reserve; without these two calls
  // the reservation below would get 403. The device id is 64 hex digits, the form of a
  // fingerprint.
  service_.set_device_status(user_, std::string(64, 'd'), "active");
  service_.set_device_reserve(user_, std::string(64, 'd'), true);
  ASSERT_EQ(reserve({{id_of(10), 100}, {id_of(11), 50}}, "regular").status, 200);
  ASSERT_EQ(upload(id_of(10), "x").status, 200);
  store_catalog(id_of(1));
  // One part that is not stored refuses the whole publication. The head stays at 0, so the same
  // request with the same `previous` succeeds once part 11 has been uploaded.
  EXPECT_EQ(publish(0, id_of(1), {{"protect", {id_of(10), id_of(11)}}}).status, 409);  // 11 not stored
  ASSERT_EQ(upload(id_of(11), "y").status, 200);
  ASSERT_EQ(publish(0, id_of(1), {{"protect", {id_of(10), id_of(11)}}}).status, 200);
  json storage = client_.send("GET", "/v1/storage", token_).json();
  // 100 + 50, the sizes given at reservation, although each upload was a single byte. The
  // catalogue object adds nothing to this figure.
  EXPECT_EQ(storage["used_bytes"], 150);

  store_catalog(id_of(2));
  // Trashing keeps the object and moves its 100 bytes from used to trash; purging removes it at
  // once, so its 50 bytes show in neither figure and its status reads as empty.
  ASSERT_EQ(publish(1, id_of(2), {{"trash", {id_of(10)}}, {"purge", {id_of(11)}}}).status, 200);
  EXPECT_EQ(service_.object_status(user_, id_of(10)), "trashed");
  EXPECT_EQ(service_.object_status(user_, id_of(11)), "");
  storage = client_.send("GET", "/v1/storage", token_).json();
  EXPECT_EQ(storage["used_bytes"], 0);
  EXPECT_EQ(storage["trash_bytes"], 100);

  store_catalog(id_of(3));
  ASSERT_EQ(publish(2, id_of(3), {{"restore", {id_of(10)}}}).status, 200);
  EXPECT_EQ(service_.object_status(user_, id_of(10)), "protected");
  store_catalog(id_of(4));
  // Part 10 was restored just before, so it goes back to the trash to give "purge_trash" a trashed
  // part to remove. Each step needs a fresh catalogue object and the version left by the step
  // before.
  ASSERT_EQ(publish(3, id_of(4), {{"trash", {id_of(10)}}}).status, 200);
  store_catalog(id_of(5));
  ASSERT_EQ(publish(4, id_of(5), {{"purge_trash", {id_of(10)}}}).status, 200);
  EXPECT_EQ(service_.object_status(user_, id_of(10)), "");
  EXPECT_EQ(client_.send("GET", "/v1/objects/" + id_of(10) + "/data", token_).status, 404);
}

// The use figures are counted once and kept: whatever changes a counted
// object afterwards (a publication, the test hook that replaces an object)
// shows in them at once.
TEST_F(LoopbackStorageTest, UseFollowsEveryChangeOfACountedObject) {
  const std::string device(64, 'd');
  service_.set_device_status(user_, device, "active");
  service_.set_device_reserve(user_, device, true);
  // Asks through the route each time, so every check sees the figures a client would get and not a
  // copy held by the test.
  const auto storage = [&] { return client_.send("GET", "/v1/storage", token_).json(); };
  ASSERT_EQ(reserve({{id_of(10), 100}}, "regular").status, 200);
  ASSERT_EQ(upload(id_of(10), "x").status, 200);
  // The upload alone already gives the part the status "protected"; its size starts to count when
  // a publication references it.
  EXPECT_EQ(storage()["used_bytes"], 0);  // stored, not yet protected by a publication
  store_catalog(id_of(1));
  ASSERT_EQ(publish(0, id_of(1), {{"protect", {id_of(10)}}}).status, 200);
  EXPECT_EQ(storage()["used_bytes"], 100);
  ASSERT_EQ(reserve({{id_of(11), 7}}, "regular").status, 200);
  EXPECT_EQ(storage()["used_bytes"], 100);  // a reservation counts nowhere

  // The replacement's size comes from its text, 40 bytes instead of 100, and it counts without a
  // new publication. The next replacement also changes the class, so its 2 bytes move from the
  // regular figure to the always figure.
  service_.put_object(user_, id_of(10), std::string(40, 'z'), "regular");
  EXPECT_EQ(storage()["used_bytes"], 40);
  service_.put_object(user_, id_of(10), "zz", "always");
  json figures = storage();
  EXPECT_EQ(figures["used_bytes"], 0);
  EXPECT_EQ(figures["always_used_bytes"], 2);
}

// Each refusal is set up so that one rule alone can cause it; the error code, not just the status,
// tells the rules apart.
TEST_F(LoopbackStorageTest, LimitsAndReserveRefuseWithTheirCodes) {
  StorageFigures figures;
  figures.quota_bytes = 100;
  figures.always_limit_bytes = 10;
  service_.set_storage_figures(user_, figures);

  // Five bytes fit the quota of 100, so the missing reserve is what refuses this.
  const TestReply no_reserve = reserve({{id_of(10), 5}}, "regular");
  EXPECT_EQ(no_reserve.status, 403);
  EXPECT_EQ(no_reserve.json()["error"], "computer_reserve_required");

  const std::string device(64, 'd');
  service_.set_device_status(user_, device, "active");
  service_.set_device_reserve(user_, device, true);
  // One byte over the limit in each class: 101 against 100 for regular, 11 against 10 for always.
  EXPECT_EQ(reserve({{id_of(10), 101}}, "regular").json()["error"], "quota_exceeded");
  EXPECT_EQ(reserve({{id_of(11), 11}}, "always").json()["error"], "always_quota_exceeded");
  ASSERT_EQ(reserve({{id_of(12), 8}}, "always").status, 200);
  ASSERT_EQ(upload(id_of(12), "a").status, 200);
  store_catalog(id_of(1));
  ASSERT_EQ(publish(0, id_of(1), {{"protect", {id_of(12)}}}).status, 200);
  // Three bytes would fit alone, but the published part already uses 8, and 8 + 3 = 11 exceeds 10.
  EXPECT_EQ(reserve({{id_of(13), 3}}, "always").json()["error"], "always_quota_exceeded");

  // Moving the always part to regular needs a reserve once nobody holds one.
  service_.set_device_reserve(user_, device, false);
  // Still succeeds with no reserve held: catalogue objects do not need one.
  store_catalog(id_of(2));
  // The inner braces form one JSON object with "always" and "id"; the pair around them makes it a
  // list of one, the shape "reclassify" takes.
  const TestReply refused = publish(1, id_of(2), {{"reclassify", {{{"always", false}, {"id", id_of(12)}}}}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["error"], "computer_reserve_required");
  // The refusal undoes nothing halfway: the head is still at the version from before the request.
  EXPECT_EQ(service_.folder_head(user_).first, 1u);
}

// Follows one part from "reserved" through "uploading" and back after a broken upload, then to
// "protected". Reserving the same part again reports its present status and does not reset it.
TEST_F(LoopbackStorageTest, ReservationStatusesFollowTheUpload) {
  const std::string device(64, 'd');
  service_.set_device_status(user_, device, "active");
  service_.set_device_reserve(user_, device, true);
  const std::string id = id_of(20);
  EXPECT_EQ(reserve({{id, 10}}, "regular").json(), (json{{{"id", id}, {"status", "reserved"}}}));
  // Repeating an id across requests is accepted, as further down; twice within one request is a
  // malformed list.
  EXPECT_EQ(reserve({{id, 10}, {id, 10}}, "regular").status, 400);

  // An upload that stops half-way: "uploading" while it streams, "reserved" after it broke.
  const auto wait_for_status = [&](const std::string& status) {
    // Polls because the service handles the connection on its own threads. The bound is 6000 waits
    // of 10 ms, about a minute; after that the status found is returned, so a failed assertion
    // shows where the part got stuck.
    for (int i = 0; i < 6000 && service_.object_status(user_, id) != status; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return service_.object_status(user_, id);
  };
  {
    // Announces 10 bytes and sends 4, which leaves the service waiting for the rest. The end of
    // this block destroys the connection, and that is what breaks the upload off.
    RawConnection sender(service_.port());
    ASSERT_TRUE(sender.send("PUT /v1/objects/" + id + "/data HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Authorization: Bearer " + token_ + "\r\nContent-Length: 10\r\n\r\nabcd"));
    ASSERT_EQ(wait_for_status("uploading"), "uploading");
    EXPECT_EQ(reserve({{id, 10}}, "regular").json()[0]["status"], "uploading");
    // A second upload of a part is refused while the first is still running, even though this one
    // is complete.
    EXPECT_EQ(upload(id, "0123456789").status, 409);
  }
  EXPECT_EQ(wait_for_status("reserved"), "reserved");

  const TestReply stored = upload(id, "0123456789");
  ASSERT_EQ(stored.status, 200);
  EXPECT_EQ(stored.json(), (json{{"id", id}, {"status", "protected"}}));
  // Replies come in the order of the request, and a stored part mixed with a new one keeps its
  // "protected" status.
  EXPECT_EQ(reserve({{id, 10}, {id_of(21), 1}}, "regular").json(),
            (json{{{"id", id}, {"status", "protected"}}, {{"id", id_of(21)}, {"status", "reserved"}}}));
  EXPECT_EQ(service_.object_bytes(user_, id), "0123456789");
}

// Covers the upload without a reservation, the optional size check and the exact bytes of the
// download, including the length header.
TEST_F(LoopbackStorageTest, ObjectDataIsStoredOnlyForReservedIdsAndServedExactly) {
  const std::string id = id_of(30);
  EXPECT_EQ(upload(id, "abc").status, 409);  // not reserved
  EXPECT_EQ(client_.send("GET", "/v1/objects/" + id + "/data", token_).status, 404);
  ASSERT_EQ(reserve({{id, 1}}, "catalog").status, 200);

  service_.set_check_sealed_size(true);
  EXPECT_EQ(upload(id, std::string(248, 'q')).status, 400);  // sealed size of 1 byte is 249
  // A refused upload leaves the reservation standing, so the correct 249 bytes can follow without
  // reserving again.
  EXPECT_EQ(service_.object_status(user_, id), "reserved");
  const std::string sealed(249, 'q');
  ASSERT_EQ(upload(id, sealed).status, 200);

  // Read from the raw connection so that the header is checked as sent. The body starts 4
  // characters after the blank line is found, past "\r\n\r\n".
  const std::string reply = raw_exchange(service_.port(), raw_get("/v1/objects/" + id + "/data", token_));
  EXPECT_NE(reply.find("Content-Length: 249\r\n"), std::string::npos);
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), sealed);
  // Upper-case letters have the length of an id but not its lower-case form; the answer is the
  // same 404 as for an unknown object.
  EXPECT_EQ(client_.send("GET", "/v1/objects/" + std::string(32, 'A') + "/data", token_).status, 404);
}

TEST_F(LoopbackStorageTest, LargeBodiesAreStoredExactlyAndTheConnectionStaysUsable) {
  // Larger than the HTTP library's buffer and than one direct read of the
  // rest, with an uneven tail; sent in several sends so the service must wait.
  const std::string first_id = id_of(40);
  const std::string second_id = id_of(41);
  std::string body(3 * 1024 * 1024 + 12'345, '\0');
  // The first term repeats every 256 bytes, so alone it would make all 4096-byte blocks equal.
  // Adding i / 4096 makes neighbouring blocks differ, and a block repeated or put in its
  // neighbour's place shows in the comparison.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  ASSERT_EQ(reserve({{first_id, 1}, {second_id, 1}}, "catalog").status, 200);

  RawConnection connection(service_.port());
  const auto put_head = [&](const std::string& id, std::size_t length) {
    return "PUT /v1/objects/" + id + "/data HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // The headers and the first 100 bytes travel in one send, so the body can begin in the HTTP
  // library's buffer and continue from the socket. The remaining 3,157,973 bytes go out as four
  // pieces of 700,000 and a last one of 357,973, where substr() stops at the end.
  ASSERT_TRUE(connection.send(put_head(first_id, body.size()) + body.substr(0, 100)));
  for (std::size_t at = 100; at < body.size(); at += 700'000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(connection.send(body.substr(at, 700'000)));
  }
  // Reads up to the closing text of the JSON reply, since the connection stays open and its end
  // cannot mark the end of the reply.
  const std::string first_reply = connection.receive(10'000, "\"protected\"}");
  EXPECT_TRUE(first_reply.starts_with("HTTP/1.1 200 OK\r\n")) << first_reply;
  // The same connection carries the next request.
  ASSERT_TRUE(connection.send(put_head(second_id, 5) + "small"));
  // A proper answer here shows that the first upload consumed exactly its own body: a byte left
  // over would have been taken for the start of this request.
  const std::string second_reply = connection.receive(10'000, "\"protected\"}");
  EXPECT_TRUE(second_reply.starts_with("HTTP/1.1 200 OK\r\n")) << second_reply;

  EXPECT_EQ(service_.object_bytes(user_, first_id), body);
  EXPECT_EQ(service_.object_bytes(user_, second_id), "small");
  const auto log = service_.requests();
  ASSERT_GE(log.size(), 2u);
  // The second upload is the last entry, so the large one is just before it. The log records the
  // full size but keeps only the first kLoggedBodyLimit bytes of the text.
  const LoggedRequest& logged = log[log.size() - 2];
  EXPECT_EQ(logged.body_size, body.size());
  EXPECT_EQ(logged.body, body.substr(0, LoggedRequest::kLoggedBodyLimit));
}

// A client that cuts its body off short of the announced length (an upload
// whose sealing failed) gets a refusal, and nothing is stored: the part
// stays reserved, to be sent whole later. Objects kept in files and in
// memory, cut inside the HTTP library's first buffer and past it.
TEST_F(LoopbackStorageTest, BodyShorterThanAnnouncedIsRefusedAndNothingIsStored) {
  std::string body(3 * 1024 * 1024 + 77, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + i / 1000) & 0xff);
  for (const bool in_memory : {false, true}) {
    // The storage mode is chosen when a service is constructed, so each round builds its own
    // instead of using the fixture's.
    LoopbackService service(LoopbackOptions{.objects_in_memory = in_memory});
    ASSERT_TRUE(service.start());
    const std::string user = service.create_account("b@example.org", "pw");
    const std::string token = service.create_session(user);
    TestClient client(service);
    int next_id = 50;
    // No body at all, a cut within the first buffer, and two cuts near the end; the last lacks a
    // single byte. Each cut gets a fresh id, so one case cannot hide behind the state another
    // left.
    for (const std::size_t sent : {std::size_t{0}, std::size_t{100}, body.size() - 64, body.size() - 1}) {
      SCOPED_TRACE(std::string(in_memory ? "in memory, " : "in files, ") + std::to_string(sent) + " bytes sent");
      const std::string id = id_of(next_id++);
      ASSERT_EQ(client.send_json("POST", "/v1/object-reservations", token,
                                 json{{"class", "catalog"}, {"parts", {{{"id", id}, {"size", 1}}}}})
                    .status,
                200);
      {
        RawConnection connection(service.port());
        ASSERT_TRUE(connection.send("PUT /v1/objects/" + id + "/data HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Authorization: Bearer " + token + "\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, sent)));
        // Ends the sending side only, so the reply can still be read from the same connection.
        connection.finish_sending();
        const std::string reply = connection.receive(-1);
        // A connection closed without a reply is accepted too; the checks of status and data below
        // decide whether anything was stored.
        EXPECT_TRUE(reply.empty() || reply.starts_with("HTTP/1.1 400 ")) << reply.substr(0, 80);
      }
      for (int i = 0; i < 6000 && service.object_status(user, id) == "uploading"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(service.object_status(user, id), "reserved");
      // nullopt differs from an empty string, which matters for the case of 0 bytes sent: an empty
      // object must not have been stored.
      EXPECT_EQ(service.object_bytes(user, id), std::nullopt);
      EXPECT_EQ(raw_exchange(service.port(), raw_get("/v1/objects/" + id + "/data", token)).substr(0, 13),
                "HTTP/1.1 404 ");

      // The whole body, sent again, is stored exactly.
      ASSERT_EQ(client.send("PUT", "/v1/objects/" + id + "/data", token, body, "application/octet-stream").status,
                200);
      EXPECT_EQ(service.object_bytes(user, id), body);
      const std::string served = raw_exchange(service.port(), raw_get("/v1/objects/" + id + "/data", token));
      EXPECT_EQ(served.substr(served.find("\r\n\r\n") + 4), body);
    }
  }
}

// Dropping an account's objects forgets them and their data; objects stored
// afterwards are stored and served as before, in files or in memory.
TEST_F(LoopbackStorageTest, DroppedObjectsAreGoneAndLaterOnesAreStoredAnew) {
  for (const bool in_memory : {false, true}) {
    SCOPED_TRACE(in_memory ? "in memory" : "in files");
    LoopbackService service(LoopbackOptions{.objects_in_memory = in_memory});
    ASSERT_TRUE(service.start());
    const std::string user = service.create_account("c@example.org", "pw");
    const std::string token = service.create_session(user);
    TestClient client(service);
    for (int round = 0; round < 3; ++round) {
      const std::string id = id_of(60 + round);
      // Length and letter change with the round (1000 of 'a', 1300 of 'b', 1600 of 'c'), so data
      // left from an earlier round could not pass for the new.
      const std::string bytes(1000 + 300 * static_cast<std::size_t>(round), static_cast<char>('a' + round));
      ASSERT_EQ(client.send_json("POST", "/v1/object-reservations", token,
                                 json{{"class", "catalog"}, {"parts", {{{"id", id}, {"size", 1}}}}})
                    .status,
                200);
      ASSERT_EQ(client.send("PUT", "/v1/objects/" + id + "/data", token, bytes, "application/octet-stream").status,
                200);
      EXPECT_EQ(service.object_bytes(user, id), bytes);
      const std::string served = raw_exchange(service.port(), raw_get("/v1/objects/" + id + "/data", token));
      EXPECT_EQ(served.substr(served.find("\r\n\r\n") + 4), bytes);
      // The account and its session outlive the objects: the next round reserves with the same
      // token.
      service.drop_objects(user);
      EXPECT_EQ(service.object_status(user, id), "");
      EXPECT_EQ(service.object_bytes(user, id), std::nullopt);
    }
    if (!in_memory) {
      // Checks the files themselves, since the lookups above would also come back empty if just
      // the records were gone.
      EXPECT_TRUE(std::filesystem::is_empty(service.object_dir()));
    }
  }
}

// The sender stays open to the end of the test, so it is stop() and not a broken connection that
// ends the upload.
TEST_F(LoopbackStorageTest, StopEndsAnUploadThatWaitsForItsBody) {
  const std::string id = id_of(42);
  ASSERT_EQ(reserve({{id, 1}}, "catalog").status, 200);
  RawConnection sender(service_.port());
  ASSERT_TRUE(sender.send("PUT /v1/objects/" + id + "/data HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                          token_ + "\r\nContent-Length: 10000000\r\n\r\n" + std::string(300'000, 'x')));
  for (int i = 0; i < 500 && service_.object_status(user_, id) != "uploading"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Without this the service might be stopped before the request reached its route, and the test
  // would pass without an upload to interrupt.
  ASSERT_EQ(service_.object_status(user_, id), "uploading");
  service_.stop();  // returns although the body never completes
  EXPECT_EQ(service_.object_status(user_, id), "reserved");
}

// Walks the pages as a client would, passing the last id seen as the next cursor, until an empty
// page ends the list.
TEST_F(LoopbackStorageTest, ExpiredIdsArePagedStrictlyAfterTheCursor) {
  std::vector<std::string> ids;
  // Handed over in descending order, so the ascending order checked below has to come from the
  // service.
  for (int i = 250; i > 0; --i) ids.push_back(id_of(i));
  service_.expire_parts(user_, ids);

  std::vector<std::string> seen;
  std::string cursor;
  // With at most 100 ids a page, 250 ids take at least three pages and an empty one; the bound of
  // 10 keeps a cursor that does not advance from looping forever.
  for (int pages = 0; pages < 10; ++pages) {
    const json page = client_.send("GET", "/v1/storage/expired?after=" + cursor, token_).json();
    ASSERT_TRUE(page.is_array());
    if (page.empty()) break;
    EXPECT_LE(page.size(), 100u);
    for (const json& id : page) {
      // The cursor moves with each id, so this checks the order inside a page as well as across
      // pages and rules out duplicates. The first cursor is empty, and any id sorts after it.
      EXPECT_GT(id.get<std::string>(), cursor);
      cursor = id.get<std::string>();
      seen.push_back(cursor);
    }
  }
  ASSERT_EQ(seen.size(), 250u);
  EXPECT_EQ(seen.front(), id_of(1));
  EXPECT_EQ(seen.back(), id_of(250));
}

TEST_F(LoopbackStorageTest, InvitesAndConfig) {
  EXPECT_EQ(client_.send("GET", "/v1/invites").status, 401);
  const TestReply created = client_.send("POST", "/v1/invites", token_, "");
  ASSERT_EQ(created.status, 200);
  EXPECT_EQ(created.json()["token"].get<std::string>().size(), 64u);
  const json list = client_.send("GET", "/v1/invites", token_).json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["used_by"], nullptr);
  EXPECT_EQ(list[0]["revoked"], false);
  const std::string id = list[0]["id"];
  // Revoking keeps the invite in the list and marks it, so the client can still show it; an
  // unknown id gets 404.
  EXPECT_EQ(client_.send("DELETE", "/v1/invites/" + id, token_).status, 200);
  EXPECT_EQ(client_.send("GET", "/v1/invites", token_).json()[0]["revoked"], true);
  EXPECT_EQ(client_.send("DELETE", "/v1/invites/" + id_of(5), token_).status, 404);

  // An unset site is reported as JSON null, not left out, and the config is readable without a
  // token.
  service_.set_config(ServiceConfig{.invite_site = std::nullopt, .update_site = "https://up.example.org", .update_hours = 2});
  EXPECT_EQ(client_.send("GET", "/v1/config").json(),
            (json{{"invite_site", nullptr}, {"update_hours", 2}, {"update_site", "https://up.example.org"}}));
}

}  // namespace
}  // namespace sc::testing
