#include "desktop-core/paths/path_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop-core/paths/unicode_text.h"

namespace sc {
namespace {

std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

struct RuleCase {
  std::string path;
  bool accepted;
  std::string key;  // checked when accepted and not empty
};

TEST(PathRules, TableOfNamesAndPaths) {
  const std::string cjk = "\xE4\xB8\xAD";          // U+4E2D, one UTF-16 unit
  const std::string smiley = "\xF0\x9F\x98\x80";   // U+1F600, two UTF-16 units
  const RuleCase cases[] = {
      {"Documents/Report.pdf", true, "DOCUMENTS/REPORT.PDF"},
      {"stra\xC3\x9F" "e.txt", true, "STRASSE.TXT"},
      {"\xD0\xB2\xD1\x81\xD0\xB5\xD0\xB3\xD0\xB4\xD0\xB0", true, "\xD0\x92\xD0\xA1\xD0\x95\xD0\x93\xD0\x94\xD0\x90"},
      // Structure: empty components, "." and "..".
      {"", false, ""},
      {"/a", false, ""},
      {"a/", false, ""},
      {"a//b", false, ""},
      {".", false, ""},
      {"..", false, ""},
      {"a/../b", false, ""},
      // Trailing dot and space; leading ones are fine.
      {"name.", false, ""},
      {"name ", false, ""},
      {".hidden", true, ".HIDDEN"},
      {" lead", true, " LEAD"},
      // Reserved device names.
      {"con", false, ""},
      {"Con.txt", false, ""},
      {"CON  .log", false, ""},
      {"aux.tar.gz", false, ""},
      {"lpt1", false, ""},
      {"COM\xC2\xB2", false, ""},   // COM²
      {"com\xC2\xB9.txt", false, ""},
      {"LPT\xC2\xB3", false, ""},
      {"nul", false, ""},
      {"prn.doc", false, ""},
      {"conin$", false, ""},
      {"CONOUT$.x", false, ""},
      {"dir/COM9/file", false, ""},
      {"con_1.txt", true, "CON_1.TXT"},
      {"COM0", true, "COM0"},
      {"COM10", true, "COM10"},
      {"LPT\xC2\xB9" "0", true, ""},
      {"CONSOLE", true, "CONSOLE"},
      {"AUX1", true, "AUX1"},
      {"conout$x", true, "CONOUT$X"},
      {"con\xC4\xB1n$.txt", false, ""},  // a dotless i upper-cases to I: CONIN$
      // Lengths in UTF-16 code units.
      {repeat(cjk, 255), true, ""},
      {repeat(cjk, 256), false, ""},
      {repeat(smiley, 127) + "a", true, ""},
      {repeat(smiley, 128), false, ""},
      {repeat("a", 255), true, ""},
      {repeat("a", 256), false, ""},
      // Control characters; U+007F and the C1 range pass.
      {"a\tb", false, ""},
      {"a\x1F", false, ""},
      {std::string("a\0b", 3), false, ""},
      {"a\x7F", true, ""},
      {"a\xC2\x80" "b", true, ""},
      // Not UTF-8.
      {"bad\xFF", false, ""},
      {"\xC0\xAF", false, ""},
      {"\xED\xA0\x80", false, ""},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    auto key = sanitize_path_component(c.path);
    EXPECT_EQ(key.has_value(), c.accepted) << "path: " << printable_utf8(c.path);
    if (key) {
      if (!c.key.empty()) {
        EXPECT_EQ(*key, c.key) << c.path;
      }
    } else {
      EXPECT_EQ(key.error(), ErrorCode::Invalid);
    }
  }
  // Each forbidden character, alone in a name and inside one.
  for (char forbidden : std::string("\"*:<>?\\|")) {
    EXPECT_FALSE(sanitize_path_component(std::string(1, forbidden)).has_value()) << forbidden;
    EXPECT_FALSE(sanitize_path_component(std::string("notes") + forbidden + ".txt").has_value()) << forbidden;
  }
  // Every control character below U+0020.
  for (int c = 1; c < 0x20; ++c)
    EXPECT_FALSE(sanitize_path_component(std::string("x") + static_cast<char>(c)).has_value()) << c;
}

TEST(PathRules, KeysIgnoreLetterCaseOnly) {
  EXPECT_EQ(sanitize_path_component("a/B.txt"), sanitize_path_component("A/b.TXT"));
  EXPECT_EQ(sanitize_path_component("Stra\xC3\x9F" "e"), sanitize_path_component("STRASSE"));
  EXPECT_NE(sanitize_path_component("a/b"), sanitize_path_component("a_b"));
  // The root locale: a dotted capital I is not produced from i.
  EXPECT_EQ(*sanitize_path_component("file"), "FILE");
}

TEST(PathRules, TruncateUtf16) {
  const std::string smiley = "\xF0\x9F\x98\x80";
  EXPECT_EQ(truncate_utf16(repeat(smiley, 150)), repeat(smiley, 100));
  EXPECT_EQ(truncate_utf16(repeat("a", 199) + smiley), repeat("a", 199));
  EXPECT_EQ(truncate_utf16(repeat("a", 250)), repeat("a", 200));
  EXPECT_EQ(truncate_utf16("short"), "short");
  EXPECT_EQ(utf16_length(repeat(smiley, 3)), 6u);
}

TEST(PathRules, NamesThatFitThisFileSystem) {
  const std::string ya = "\xD0\xAF";  // Я, two bytes
  EXPECT_TRUE(fits_local_names(repeat("a", 255)));
  EXPECT_FALSE(fits_local_names(repeat("a", 256)));
  EXPECT_TRUE(fits_local_names("dir/" + repeat(ya, 127) + "a"));
  EXPECT_FALSE(fits_local_names(repeat(ya, 150) + ".txt"));
  EXPECT_FALSE(fits_local_names(repeat(ya, 150) + "/inner.txt"));
  EXPECT_FALSE(fits_local_names("a/" + repeat(ya, 128) + "/b"));
  // Cut at whole characters so that the name and the longest suffix fit.
  EXPECT_EQ(cut_generated_name(repeat(ya, 120), 35), repeat(ya, 110));
  EXPECT_EQ(cut_generated_name(repeat(ya, 120), 36), repeat(ya, 109));
  EXPECT_EQ(cut_generated_name("a" + repeat(ya, 120), 35), "a" + repeat(ya, 109));
  EXPECT_EQ(cut_generated_name(repeat("a", 250), 35), repeat("a", 200));
  EXPECT_EQ(cut_generated_name("short", 35), "short");
}

}  // namespace
}  // namespace sc
