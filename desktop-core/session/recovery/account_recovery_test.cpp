/*
 * Runs recover_account end to end against a loopback service, with two clients and two memory
 * stores playing the old and the new computer. SetUp signs the old computer in and takes the sheet
 * code from its record; the tests then offer that code, or a damaged or foreign one, from the new
 * computer. They judge the outcome by the returned error, the service's request log, the stored
 * chain and the new computer's record. The log is cleared at the end of SetUp, so the request
 * counts cover only what a test itself sends.
 */
#include "desktop-core/session/recovery/account_recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>

#include "account/account_chain.h"
#include "core/hex.h"
#include "desktop-core/recovery_sheet/recovery_pdf.h"
#include "desktop-core/recovery_sheet/sheet_code.h"
#include "desktop-core/recovery_sheet/sheet_test_fixtures.h"
#include "desktop-core/session/account_chain_fetch.h"
#include "desktop-core/session/account_devices.h"
#include "desktop-core/session/sign_in.h"
#include "testing/loopback_service.h"

namespace sc {
namespace {

constexpr std::string_view kEmail = "anna@example.org";
constexpr std::string_view kPassword = "correct horse";

// An account made by a first computer, which holds the recovery code, and a
// second computer that has only the sheet.
class RecoveryTest : public ::testing::Test {
 protected:
  // The order matters: the account must exist before the sign-in, and recovery_code_text reads the
  // code from the session which that sign-in gives.
  void SetUp() override {
    ASSERT_TRUE(service.start());
    user_id = service.create_account(kEmail, kPassword);
    old_client.emplace(*new_api_client(service.base_url()));
    new_client.emplace(*new_api_client(service.base_url()));
    std::string password(kPassword);
    auto signed_in = sign_in(*old_client, old_store, kEmail, password, system_random());
    ASSERT_TRUE(signed_in.has_value()) << static_cast<int>(signed_in.error());
    old_computer = *signed_in;
    auto text = recovery_code_text(*old_computer);
    ASSERT_TRUE(text.has_value());
    sheet_code = std::string(text->text());
    auto key = parse_hex_fixed<32>(service.service_key_hex());
    ASSERT_TRUE(key.has_value());
    service_key = *key;
    // Drops the old computer's sign-in requests, so that count() starts from zero in the tests.
    service.clear_requests();
  }

  RecoveryResult<std::shared_ptr<AccountSession>> recover(const RecoveryCodeSource& code) {
    // A fresh copy for each call, because recover_account wipes the string it is given; a test can
    // therefore recover twice.
    std::string password(kPassword);
    return recover_account(*new_client, new_store, service_key, kEmail, password, code, system_random(), clock);
  }

  // Counts exact matches of method and path in a copy of the log taken at the time of the call.
  std::size_t count(std::string_view method, std::string_view path) const {
    const auto log = service.requests();
    return static_cast<std::size_t>(std::count_if(
        log.begin(), log.end(), [&](const testing::LoggedRequest& r) { return r.method == method && r.path == path; }));
  }

  // The recovered account: the new computer is its only active member and
  // the old computer's keys no longer open it.
  void expect_taken_over(const std::shared_ptr<AccountSession>& recovered) {
    // The first state made by the old computer plus the one recovery state.
    EXPECT_EQ(service.account_states(user_id).size(), 2u);
    // Reads the chain with the recovered session's own token, so the check also shows that the
    // service accepts that token.
    auto polled = poll_account_state(*new_client, recovered->login.token, std::nullopt);
    ASSERT_TRUE(polled.has_value());
    const AccountState& head = chain_head(polled->chain);
    EXPECT_EQ(head.kind, StateKind::Recover);
    const auto active = active_member_keys(head);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active.front(), device_public_keys(recovered->device_keys));
    EXPECT_TRUE(open_account_keys(*recovered, *new_client).has_value());
    // The old computer is still signed in, but the new head no longer lists its keys, so opening
    // the account is refused as Trust.
    EXPECT_EQ(open_account_keys(*old_computer, *old_client).error(), ErrorCode::Trust);

    auto stored = new_store.load(user_id);
    // The outer value says the load worked, the inner one that a record exists; both are needed
    // before the record is read.
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    auto record = read_local_json((*stored)->view());
    ASSERT_TRUE(record.has_value());
    // A recovered computer counts as paired, although its record holds the code. This is what
    // makes recovery_code_text refuse it later.
    EXPECT_TRUE(record->paired);
    EXPECT_EQ(record->signed_create, old_computer->local.signed_create);
    EXPECT_EQ(record->recovery.text(), old_computer->local.recovery.text());
    EXPECT_EQ(recovered->account_id, old_computer->account_id);
    // Recovery leaves the session without group rules; a heartbeat has to adopt them.
    EXPECT_FALSE(session_rules(*recovered).has_value());
  }

  testing::LoopbackService service;
  ManualClock clock;
  std::optional<ApiClient> old_client;
  std::optional<ApiClient> new_client;
  // Separate from old_store, so the new computer starts without a device record and has only the
  // sheet to work with.
  MemorySecretStore old_store;
  MemorySecretStore new_store;
  std::string user_id;
  std::shared_ptr<AccountSession> old_computer;
  std::string sheet_code;
  PublicKey32 service_key{};
};

TEST_F(RecoveryTest, TypedSheetCodeTakesTheAccountOver) {
  // As a user might type it: upper case, groups on separate lines.
  std::string typed = sheet_code;
  // Every dash becomes a line break and letters become capitals: the start "SC2S-" turns into
  // "SC2S" and a new line. The reader must accept both changes.
  std::transform(typed.begin(), typed.end(), typed.begin(), [](char c) { return c == '-' ? '\n' : std::toupper(c); });
  auto recovered = recover(TypedRecoveryCode{typed});
  ASSERT_TRUE(recovered.has_value()) << ::testing::PrintToString(recovered.error());
  expect_taken_over(*recovered);
  EXPECT_EQ(count("POST", "/v1/recovery-attempts"), 1u);
  EXPECT_EQ(count("POST", "/v1/account-state"), 1u);
}

TEST_F(RecoveryTest, SavedSheetPdfTakesTheAccountOver) {
  auto pdf = write_recovery_pdf(sheet_code);
  ASSERT_TRUE(pdf.has_value());
  // RecoveryCodeFile only views the bytes, so `pdf` has to stay alive until recover returns.
  auto recovered = recover(RecoveryCodeFile{pdf->view()});
  ASSERT_TRUE(recovered.has_value()) << ::testing::PrintToString(recovered.error());
  expect_taken_over(*recovered);
}

// Prints the sheet to an image, spoils it as a camera would and recovers from the result. It needs
// outside tools and is skipped, not failed, where they are absent.
TEST_F(RecoveryTest, PhotoOfThePrintedSheetTakesTheAccountOver) {
  if (!sheet_test::tool_available("pdftoppm")) GTEST_SKIP() << "pdftoppm (poppler-utils) is not installed";
  if (!sheet_test::imagemagick_available()) GTEST_SKIP() << "ImageMagick convert is not installed";
  sheet_test::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  auto pdf = write_recovery_pdf(sheet_code);
  ASSERT_TRUE(pdf.has_value());
  ASSERT_TRUE(sheet_test::write_file(dir.file("sheet.pdf"), pdf->view()));
  // With -singlefile no page number is added to the name, so the prefix "page" gives exactly the
  // page.png that the next command reads.
  ASSERT_TRUE(sheet_test::run_tool("pdftoppm -r 200 -png -singlefile " + sheet_test::quoted(dir.file("sheet.pdf")) +
                                   " " + sheet_test::quoted(dir.file("page"))));
  // A tilt of 5 degrees, blur, noise and JPEG quality 55 imitate a poor photo. A convert that
  // fails here says nothing about recovery, hence the skip.
  if (!sheet_test::run_tool("convert " + sheet_test::quoted(dir.file("page.png")) +
                            " -background white -rotate 5 -blur 0x1.5 -attenuate 0.4 +noise Gaussian -quality 55 " +
                            sheet_test::quoted(dir.file("photo.jpg")))) {
    GTEST_SKIP() << "ImageMagick convert could not make the photo here";
  }
  const Bytes photo = sheet_test::read_file(dir.file("photo.jpg"));
  auto recovered = recover(RecoveryCodeFile{photo});
  ASSERT_TRUE(recovered.has_value()) << ::testing::PrintToString(recovered.error());
  expect_taken_over(*recovered);
}

TEST_F(RecoveryTest, SheetOfAnotherAccountIsWrongSheetAndPostsNoState) {
  // A well-formed code with a different secret: it parses, so the refusal comes from comparing it
  // with the account and not from reading the sheet.
  SecretBytes other = format_recovery_code(sheet_test::counting_secret());
  auto recovered = recover(TypedRecoveryCode{other.text()});
  ASSERT_FALSE(recovered.has_value());
  EXPECT_EQ(recovered.error(), RecoveryError::wrong_sheet());
  EXPECT_EQ(recovery_error_message(recovered.error()), "Этот лист восстановления не подходит к вашему аккаунту.");
  EXPECT_EQ(count("POST", "/v1/account-state"), 0u);
  EXPECT_EQ(service.account_states(user_id).size(), 1u);
  // The refused recovery must leave the old computer a working member.
  EXPECT_TRUE(open_account_keys(*old_computer, *old_client).has_value());
  auto stored = new_store.load(user_id);
  ASSERT_TRUE(stored.has_value());
  // The load succeeds but finds nothing, since a device record is written only after the service
  // took the recovery state.
  EXPECT_FALSE(stored->has_value());
}

TEST_F(RecoveryTest, CodeIsReadOnlyAfterTheAttemptAndCountsAgainstTheLimit) {
  // One attempt is allowed, so the mistyped code below uses it up.
  service.set_recovery_limit(1);
  std::string mistyped = sheet_code;
  // "SC2S-" fills indexes 0 to 4, so index 6 is the second character of group 1. A '0' becomes '1'
  // and anything else becomes '0', so the character is sure to change.
  mistyped[6] = mistyped[6] == '0' ? '1' : '0';  // inside the first group
  auto first = recover(TypedRecoveryCode{mistyped});
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), RecoveryError::of_sheet(SheetCodeError::group_error(1)));
  EXPECT_EQ(recovery_error_message(first.error()), "Проверьте группу 1 в коде восстановления.");
  EXPECT_EQ(count("POST", "/v1/recovery-attempts"), 1u);

  // The code is correct this time, yet the limit is reached first and the sheet error no longer
  // appears.
  auto limited = recover(TypedRecoveryCode{sheet_code});
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error(), RecoveryError::of_client(ErrorCode::RecoveryLimited));
  EXPECT_EQ(recovery_error_message(limited.error()), "Слишком много попыток восстановления. Попробуйте через час.");
  EXPECT_EQ(count("POST", "/v1/account-state"), 0u);
  EXPECT_EQ(service.account_states(user_id).size(), 1u);
}

TEST_F(RecoveryTest, UnreadableFileIsASheetError) {
  // Starts like a GIF, which is neither of the photo formats nor a PDF.
  const std::string not_a_sheet = "GIF89a not a sheet";
  auto recovered = recover(RecoveryCodeFile{as_bytes(not_a_sheet)});
  ASSERT_FALSE(recovered.has_value());
  EXPECT_EQ(recovered.error(), RecoveryError::of_sheet(SheetCodeError::file_error()));
  EXPECT_EQ(count("POST", "/v1/account-state"), 0u);
}

// A user id from the service is used as a store key, so a malformed one must end the recovery
// right after the sign-in.
TEST_F(RecoveryTest, NonCanonicalUserIdStopsBeforeAnyAttempt) {
  const std::string token = std::string(64, 'a');
  for (const std::string& user :
       {std::string(32, 'A'), std::string(31, 'a'), std::string("../") + std::string(29, 'a')}) {
    // Each round counts only its own requests.
    service.clear_requests();
    service.add_fault({.method = "POST",
                       .path = "/v1/sessions",
                       .replace_body = "{\"token\":\"" + token + "\",\"user_id\":\"" + user + "\"}"});
    auto recovered = recover(TypedRecoveryCode{sheet_code});
    ASSERT_FALSE(recovered.has_value()) << user;
    EXPECT_EQ(recovered.error(), RecoveryError::of_client(ErrorCode::Trust)) << user;
    EXPECT_EQ(count("POST", "/v1/recovery-attempts"), 0u) << user;
    EXPECT_EQ(count("POST", "/v1/account-state"), 0u) << user;
    // Not even the chain is fetched for such an id.
    EXPECT_EQ(count("GET", "/v1/account-state"), 0u) << user;
  }
}

TEST_F(RecoveryTest, TamperedWitnessIsTrust) {
  // Replaces the service's witness, without which the head of the chain is not vouched for;
  // recovery must stop before it signs and posts a state.
  service.add_fault({.method = "POST", .path = "/v1/recovery-attempts", .replace_body = "{\"proof\":\"AAAA\"}"});
  auto recovered = recover(TypedRecoveryCode{sheet_code});
  ASSERT_FALSE(recovered.has_value());
  EXPECT_EQ(recovered.error(), RecoveryError::of_client(ErrorCode::Trust));
  EXPECT_EQ(count("POST", "/v1/account-state"), 0u);
}

TEST_F(RecoveryTest, WrongPasswordKeepsTheSessionCode) {
  std::string password = "wrong";
  // Called directly and not through recover(), because the test has to look at the password string
  // afterwards.
  auto recovered = recover_account(*new_client, new_store, service_key, kEmail, password, TypedRecoveryCode{sheet_code},
                                   system_random(), clock);
  ASSERT_FALSE(recovered.has_value());
  EXPECT_EQ(recovered.error(), RecoveryError::of_client(ErrorCode::Authentication));
  // The password is wiped on a failed sign-in too.
  EXPECT_TRUE(password.empty());
  // A wrong password does not use up one of the counted attempts.
  EXPECT_EQ(count("POST", "/v1/recovery-attempts"), 0u);
}

TEST_F(RecoveryTest, RecoveredComputerShowsItsCodeOnlyWithThePassword) {
  auto recovered = recover(TypedRecoveryCode{sheet_code});
  ASSERT_TRUE(recovered.has_value()) << ::testing::PrintToString(recovered.error());
  // The record holds the code, but this computer did not create the account, so the call without a
  // password is refused.
  EXPECT_EQ(recovery_code_text(**recovered).error(), ErrorCode::Authentication);

  service.clear_requests();
  std::string wrong = "wrong";
  EXPECT_EQ(recovery_code_text_checked(**recovered, *new_client, wrong).error(), ErrorCode::Authentication);
  // The failed sign-in opened no session, so there is none to end.
  EXPECT_EQ(count("DELETE", "/v1/sessions"), 0u);

  std::string password(kPassword);
  auto text = recovery_code_text_checked(**recovered, *new_client, password);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->text(), sheet_code);
  // The session opened just to check the password is ended again; the recovered session's own
  // stays.
  EXPECT_EQ(count("DELETE", "/v1/sessions"), 1u);
  EXPECT_TRUE(password.empty());
}

// Pins the size and prefix of the shown code and that it parses back. The mistyped-code test
// relies on this prefix when it picks the character to change.
TEST_F(RecoveryTest, CreatingComputerShowsTheSheetCode) {
  EXPECT_EQ(sheet_code.size(), kSheetCodeChars);
  EXPECT_TRUE(sheet_code.starts_with("SC2S-"));
  auto secret = parse_sheet_code(sheet_code);
  ASSERT_TRUE(secret.has_value());
}

}  // namespace
}  // namespace sc
