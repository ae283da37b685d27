/*
 * Checks the table linked into this test against the source folder it was made from,
 * SC_TEST_SITE_DIR. The tests read the original files for comparison, look entries up by key and
 * feed altered copies of one entry to the unpacking. They depend on the folder holding exactly
 * app.css, app.js and index.html.
 */
#include "desktop/src/program/embedded_site.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace sc::program {
namespace {

// Reads in binary mode, so the bytes compare exactly. A file that cannot be opened gives an empty
// string, which shows up as a mismatch in the caller.
std::string read_source(const std::string& name) {
  std::ifstream in(std::filesystem::path(SC_TEST_SITE_DIR) / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedSite, HoldsEveryFileOfTheFolderUnderItsKeyAndGivesItBackExactly) {
  const auto& site = embedded_site();
  std::vector<std::string> keys;
  for (const auto& asset : site.assets) keys.emplace_back(asset.key);
  // The expected list is in ascending order, so this also checks the order that find_asset's
  // binary search needs.
  EXPECT_EQ(keys, (std::vector<std::string>{"/app.css", "/app.js", "/index.html"}));
  for (const auto& name : {"app.css", "app.js", "index.html"}) {
    const auto* asset = find_asset(site, std::string("/") + name);
    ASSERT_NE(asset, nullptr) << name;
    EXPECT_NE(asset->packed.size(), asset->size) << "stored compressed";
    EXPECT_EQ(unpack_asset(*asset), read_source(name)) << name;
  }
}

TEST(EmbeddedSite, LooksKeysUpExactly) {
  const auto& site = embedded_site();
  // Near misses: no leading slash, other case, a trailing space, a mere prefix, the empty key, and
  // a slash too many at either end.
  for (const auto& key : {"app.js", "/App.js", "/app.js ", "/app", "/", "", "/index.html/", "//app.js"}) {
    EXPECT_EQ(find_asset(site, key), nullptr) << key;
  }
}

TEST(EmbeddedSite, ScriptHashIsTheSha256OfAppJsBeforeCompression) {
  const std::string script = read_source("app.js");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  // Base64 turns the 32 digest bytes into 44 characters, and EVP_EncodeBlock adds a terminating
  // zero, so 64 bytes are enough.
  unsigned char text[64] = {};
  const int n = EVP_EncodeBlock(text, digest, sizeof digest);
  EXPECT_EQ(embedded_site().script_hash,
            "'sha256-" + std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n)) + "'");
}

TEST(EmbeddedSite, DamagedOrMisSizedStreamsAreRefused) {
  const auto* asset = find_asset(embedded_site(), "/app.js");
  ASSERT_NE(asset, nullptr);
  // A copy, because the packed bytes in the table are const.
  std::vector<unsigned char> broken(asset->packed.begin(), asset->packed.end());
  broken[broken.size() / 2] ^= 0x55;
  EXPECT_FALSE(unpack_asset({asset->key, broken, asset->size}).has_value());
  // One byte too little room stops the decoder; with one byte too much, below, it succeeds but
  // reports a smaller size than recorded. The last case cuts off the stream's final byte, so the
  // decoder never reaches its end.
  EXPECT_FALSE(unpack_asset({asset->key, asset->packed, asset->size - 1}).has_value());
  EXPECT_FALSE(unpack_asset({asset->key, asset->packed, asset->size + 1}).has_value());
  EXPECT_FALSE(unpack_asset({asset->key, asset->packed.first(asset->packed.size() - 1), asset->size}).has_value());
}

TEST(EmbeddedSite, MediaTypesFollowTheExtension) {
  EXPECT_EQ(media_type("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(media_type("/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(media_type("/fonts/inter.css"), "text/css; charset=utf-8");
  EXPECT_EQ(media_type("/fonts/inter-latin.woff2"), "font/woff2");
  EXPECT_EQ(media_type("/fonts/jetbrains-mono.ttf"), "font/ttf");
  EXPECT_EQ(media_type("/fonts/inter-OFL.txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(media_type("/unknown"), "application/octet-stream");
}

}  // namespace
}  // namespace sc::program
