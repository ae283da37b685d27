/*
 * Signs a small script with freshly made test keys and checks which signature files
 * verify_minisign accepts. The fixture parses the first key's setting once, and the tests then
 * change one input at a time, so a refusal points at the check that input exercises. Both
 * signature forms go through the same tampering cases.
 */
#include "desktop/src/shell_core/update/minisign.h"

#include <gtest/gtest.h>

#include "desktop/src/shell_core/update/update_test_support.h"

namespace sc::shell::update {
namespace {

using test::MinisignKey;
using test::TempDir;

class Minisign : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs with an unparsed
  // key.
  void SetUp() override {
    ASSERT_TRUE(key_.ok());
    ASSERT_TRUE(other_.ok());
    auto parsed = parse_update_public_key(key_.setting());
    ASSERT_TRUE(parsed);
    public_key_ = *parsed;
  }
  // Declared before the keys because both are built from its path; members are constructed in
  // declaration order and destroyed in reverse.
  TempDir dir_;
  MinisignKey key_{dir_.path() / "key"};
  MinisignKey other_{dir_.path() / "other"};
  UpdatePublicKey public_key_;
  const std::string installer_ = "#!/bin/sh\necho installer\n";
};

TEST_F(Minisign, KeySettingIsTheBase64OfThePublicKeyFile) {
  // 152 base64 characters hold 112 to 114 bytes, the whole two-line file; the 42-byte key line
  // alone would take 56.
  EXPECT_EQ(key_.setting().size(), 152u);
  EXPECT_EQ(parse_update_public_key("").error(), ErrorCode::Invalid);
  EXPECT_EQ(parse_update_public_key("not base64").error(), ErrorCode::Invalid);
  // The key line alone, without the comment line, is not a key file.
  const std::string file = test::read_text(dir_.path() / "key" / "key.pub");
  const std::string key_line = file.substr(file.find('\n') + 1);
  EXPECT_FALSE(parse_update_public_key(base64_encode(as_bytes(key_line))));
}

TEST_F(Minisign, PrehashedAndLegacySignaturesVerify) {
  EXPECT_TRUE(verify_minisign(public_key_, key_.sign(installer_, false), as_bytes(installer_)));
  EXPECT_TRUE(verify_minisign(public_key_, key_.sign(installer_, true), as_bytes(installer_)));
}

TEST_F(Minisign, TamperedInputsAreRefused) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string file = key_.sign_file(installer_, legacy);
    const std::string good = base64_encode(as_bytes(file));

    std::string flipped = installer_;
    // Turns the 'b' of "/bin" into 'c', so the length stays the same and only the content differs.
    flipped[3] ^= 0x01;
    EXPECT_EQ(verify_minisign(public_key_, good, as_bytes(flipped)).error(), ErrorCode::Trust);

    EXPECT_EQ(verify_minisign(public_key_, other_.sign(installer_, legacy), as_bytes(installer_)).error(),
              ErrorCode::Trust);

    std::string edited = file;
    // The leading newline keeps the search from matching inside "untrusted comment: "; the pattern
    // is 18 characters long, so the insertion lands at the start of the comment text.
    const std::size_t comment = edited.find("\ntrusted comment: ") + 18;
    edited.insert(comment, "x");
    EXPECT_EQ(verify_minisign(public_key_, base64_encode(as_bytes(edited)), as_bytes(installer_)).error(),
              ErrorCode::Trust);

    // The untrusted comment is not covered by any signature.
    std::string untrusted = file;
    // "untrusted comment: " is 19 characters long, so this edits the text after the prefix.
    untrusted.insert(19, "x");
    EXPECT_TRUE(verify_minisign(public_key_, base64_encode(as_bytes(untrusted)), as_bytes(installer_)));

    // Ten bytes off the end cut into the global signature, the last line, and leave the signature
    // line whole.
    const std::string truncated = base64_encode(as_bytes(file.substr(0, file.size() - 10)));
    EXPECT_EQ(verify_minisign(public_key_, truncated, as_bytes(installer_)).error(), ErrorCode::Trust);
    EXPECT_EQ(verify_minisign(public_key_, good.substr(0, good.size() - 4), as_bytes(installer_)).error(),
              ErrorCode::Trust);
    EXPECT_EQ(verify_minisign(public_key_, "", as_bytes(installer_)).error(), ErrorCode::Trust);
  }
}

TEST_F(Minisign, SignatureUnderAnotherKeyIdIsRefusedEvenWithTheRightKeyBytes) {
  // The key id in the signature must be the key's own.
  UpdatePublicKey wrong_id = public_key_;
  // The key bytes still match the signature, so the refusal has to come from the id comparison.
  wrong_id.key_id[0] ^= 0x80;
  EXPECT_EQ(verify_minisign(wrong_id, key_.sign(installer_), as_bytes(installer_)).error(), ErrorCode::Trust);
}

}  // namespace
}  // namespace sc::shell::update
