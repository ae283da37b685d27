// The reader fed in pieces gives what it gives for the whole input, wherever
// the input is split.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"

namespace sc::json {
namespace {

// Type, text and order of everything (members in their given order,
// duplicates included).
bool same_value(const Value& a, const Value& b) {
  // Comparing types first means one switch on a can safely pick the accessor for both values.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::Null:
      return true;
    case Type::Bool:
      return a.bool_value() == b.bool_value();
    case Type::Number:
      // Numbers are compared as written, so 1.0 and 1 differ here; cutting a number in two must
      // not change its spelling.
      return a.number_token() == b.number_token();
    case Type::String:
      return a.string_value() == b.string_value();
    case Type::Array:
      if (a.items().size() != b.items().size()) return false;
      for (std::size_t i = 0; i < a.items().size(); ++i) {
        if (!same_value(a.items()[i], b.items()[i])) return false;
      }
      return true;
    case Type::Object:
      if (a.members().size() != b.members().size()) return false;
      for (std::size_t i = 0; i < a.members().size(); ++i) {
        // Members are compared by position and not looked up by key, which is what lets repeated
        // keys such as the two "a" members in the table be checked one against the other.
        if (a.members()[i].key != b.members()[i].key) return false;
        if (!same_value(a.members()[i].value, b.members()[i].value)) return false;
      }
      return true;
  }
  return false;
}

// Feeds `text` cut at the given ascending positions.
JsonResult<Document> streamed(std::string_view text, const ParseOptions& options, const std::vector<std::size_t>& cuts) {
  StreamParser parser(options);
  std::size_t from = 0;
  // Equal neighbouring cuts feed an empty piece: "null" with cuts 1 and 1 goes in as "n", "" and
  // "ull". A descending cut would make cut - from wrap around and feed bytes twice, hence the
  // ascending order.
  for (const std::size_t cut : cuts) {
    (void)parser.feed(text.substr(from, cut - from));
    from = cut;
  }
  (void)parser.feed(text.substr(from));
  // The feed results were dropped above, so a failure in any piece has to surface here for the
  // comparison to see it.
  return parser.finish();
}

// Each view points at the loop's own copy of the character, which is gone by the next turn. The
// parser therefore has to keep whatever it needs from a piece before feed returns.
JsonResult<Document> byte_by_byte(std::string_view text, const ParseOptions& options) {
  StreamParser parser(options);
  for (const char c : text) (void)parser.feed(std::string_view(&c, 1));
  return parser.finish();
}

::testing::AssertionResult same_result(const JsonResult<Document>& whole, const JsonResult<Document>& pieces) {
  // This check comes first so that below either both results hold an error or both hold a
  // document. Failures must also agree on the error code, not merely on having failed.
  if (whole.has_value() != pieces.has_value()) {
    return ::testing::AssertionFailure() << "whole " << (whole ? "reads" : "fails") << ", pieces "
                                         << (pieces ? "read" : "fail");
  }
  if (!whole) {
    if (whole.error() == pieces.error()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "errors " << static_cast<int>(whole.error()) << " and "
                                         << static_cast<int>(pieces.error());
  }
  if (same_value(whole->root(), pieces->root())) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "values differ: " << write_value(whole->root()) << " and "
                                       << write_value(pieces->root());
}

// The table fills these fields by position, as text, error, byte limit and depth limit, so
// reordering them would change the meaning of its rows.
struct Case {
  std::string text;
  std::optional<JsonError> error;  // none: reads
  // 64u << 20 is 67108864 bytes, far above any text in the table, so only rows that give their own
  // limit can run into it.
  std::size_t max_bytes = 64u << 20;
  std::size_t max_depth = 64;
};

// Shared by the split test and the mutation test. The last rows also fix which error wins:
// "x[1,2,3]" is malformed at its first byte, yet at 8 bytes against a limit of 7 it must report
// TooLarge. Between depth and syntax the earlier one wins, so "[[[[x" is TooDeep and "[[x[[" is
// Malformed.
std::vector<Case> documents() {
  return {
      // Records and nesting.
      {R"({"id":"0123abcd","status":"protected"})", {}},
      {R"( {"a":[1,{"b":[true,false,null]},[]],"c":{},"a":"dup"} )", {}},
      {R"([[[[[[[[]]]]]]]])", {}},
      {"\t\r\n[1 , 2 ,\n3 ]\n", {}},
      {R"({"k":{"k":{"k":{"k":"v"}}}})", {}},
      // Scalars at the top.
      {"null", {}},
      {"true", {}},
      {"false", {}},
      {"0", {}},
      {"  -12.5e+3  ", {}},
      {"18446744073709551616", {}},
      {"1.5", {}},
      {"-2E+05", {}},
      {"[-0,0.0,1E9,2e-7,123456789012345678901234567890]", {}},
      // Strings: escapes, surrogate pairs, UTF-8.
      {R"(["\"\\\/\b\f\n\r\t","\u0041\u0451\u20AC","\ud83d\ude00","\u0000"])", {}},
      {"[\"\xD1\x91\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF\"]", {}},
      {R"({"k\u00e9y":"a\\b","":""})", {}},
      {"\"" + std::string(300, 'x') + "\\n" + std::string(40, 'y') + "\xC3\xA9" + "\"", {}},
      // Malformed, each at another place in the machine.
      {"", JsonError::Malformed},
      {"   ", JsonError::Malformed},
      {"{} {}", JsonError::Malformed},
      {"{}x", JsonError::Malformed},
      {"1x", JsonError::Malformed},
      {"[1,]", JsonError::Malformed},
      {R"({"a":1,})", JsonError::Malformed},
      {R"({"a" 1})", JsonError::Malformed},
      {"{a:1}", JsonError::Malformed},
      {"[01]", JsonError::Malformed},
      {"[1.]", JsonError::Malformed},
      {"[1.e5]", JsonError::Malformed},
      {"[1e]", JsonError::Malformed},
      {"[1e+]", JsonError::Malformed},
      {"-", JsonError::Malformed},
      {"[-a]", JsonError::Malformed},
      {"[+1]", JsonError::Malformed},
      {"[tru]", JsonError::Malformed},
      {"nul", JsonError::Malformed},
      {"[True]", JsonError::Malformed},
      {"\"a\tb\"", JsonError::Malformed},
      {R"("\x41")", JsonError::Malformed},
      {R"("\u12")", JsonError::Malformed},
      {R"("\u12G4")", JsonError::Malformed},
      {R"("\ud800")", JsonError::Malformed},
      {R"("\udc00")", JsonError::Malformed},
      {R"("\ud800\u0041")", JsonError::Malformed},
      {R"("\ud800x")", JsonError::Malformed},
      {R"("\ud800\n")", JsonError::Malformed},
      {"\"\xC3\x28\"", JsonError::Malformed},
      {"\"\xC0\xAF\"", JsonError::Malformed},
      {"\"\xED\xA0\x80\"", JsonError::Malformed},
      {"\"\xF4\x90\x80\x80\"", JsonError::Malformed},
      {"\"\xE2\x82\"", JsonError::Malformed},
      {"\"\xFF\"", JsonError::Malformed},
      {"\"unterminated", JsonError::Malformed},
      {"\"\\", JsonError::Malformed},
      {"[1", JsonError::Malformed},
      {"]", JsonError::Malformed},
      {R"({"a":1])", JsonError::Malformed},
      {"\xEF\xBB\xBF{}", JsonError::Malformed},
      // Depth: the cap, one past it, and a malformed byte before the cap is reached.
      {"[[[]]]", {}, 64, 3},
      {"[[[[]]]]", JsonError::TooDeep, 64, 3},
      {"[[x[[", JsonError::Malformed, 64, 3},
      {"[[[[x", JsonError::TooDeep, 64, 3},
      // Size: at the limit, past it, and past it after an earlier failure.
      {"[1,2,3]", {}, 7},
      {"[1,2,3] ", JsonError::TooLarge, 7},
      {"x[1,2,3]", JsonError::TooLarge, 7},
      {"[[[[[[[[", JsonError::TooLarge, 7, 2},
  };
}

// wipe is a parameter and not part of a case, so the same text can be run with it on and off and
// must give the same result.
ParseOptions options_of(const Case& c, bool wipe) {
  ParseOptions options;
  options.max_bytes = c.max_bytes;
  options.max_depth = c.max_depth;
  options.wipe = wipe;
  return options;
}

TEST(JsonStream, EverySplitOfEveryDocumentReadsAsTheWhole) {
  for (const Case& c : documents()) {
    for (const bool wipe : {false, true}) {
      const ParseOptions options = options_of(c, wipe);
      const auto whole = parse(c.text, options);
      // The whole parse is held to the table before it serves as the reference; otherwise two
      // readers that were wrong in the same way would pass.
      ASSERT_EQ(whole.has_value(), !c.error.has_value()) << c.text;
      if (c.error) {
        ASSERT_EQ(whole.error(), *c.error) << c.text;
      }

      ASSERT_TRUE(same_result(whole, byte_by_byte(c.text, options))) << c.text;
      ASSERT_TRUE(same_result(whole, streamed(c.text, options, {}))) << c.text;
      // Both ends are included, so a cut at 0 or at the full size also tests an empty first or
      // last piece.
      for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
        ASSERT_TRUE(same_result(whole, streamed(c.text, options, {cut}))) << c.text << " cut at " << cut;
      }
      // Two cuts, for the shorter documents: every token cut twice over.
      if (c.text.size() > 64) continue;
      // Starting b at a includes an empty middle piece. A text of n bytes has (n+1)(n+2)/2 such
      // pairs, 2145 for 64 bytes, which is why longer texts are skipped above.
      for (std::size_t a = 0; a <= c.text.size(); ++a) {
        for (std::size_t b = a; b <= c.text.size(); ++b) {
          ASSERT_TRUE(same_result(whole, streamed(c.text, options, {a, b}))) << c.text << " cut at " << a << ", " << b;
        }
      }
    }
  }
}

TEST(JsonStream, LongStringsAcrossManyPiecesKeepTheirText) {
  // Plain runs, escapes and multi-byte characters, long enough to span many
  // pieces of any size.
  std::string text = "{\"secret\":\"";
  std::string expected;
  for (int i = 0; i < 20'000; ++i) {
    // Each round adds 17 bytes of input that decode to 12 bytes of text. As 17 shares no factor
    // with the piece sizes below, the cuts drift through every position of the pattern, including
    // inside the escapes and the two-byte character.
    text += "abcdefg\\u00e9\xD1\x91\\\"";
    expected += "abcdefg\xC3\xA9\xD1\x91\"";
  }
  text += "\",\"n\":1234567890123}";
  for (const bool wipe : {false, true}) {
    ParseOptions options;
    options.wipe = wipe;
    for (const std::size_t piece : {1u, 3u, 7u, 4096u, 16'384u}) {
      StreamParser parser(options);
      for (std::size_t at = 0; at < text.size(); at += piece) {
        // Every feed must succeed here, unlike in streamed(), which ignores the results; substr
        // shortens the last piece to what is left.
        ASSERT_TRUE(parser.feed(std::string_view(text).substr(at, piece)).has_value());
      }
      auto doc = parser.finish();
      ASSERT_TRUE(doc.has_value()) << piece;
      EXPECT_EQ(doc->root().find("secret")->string_value(), expected) << piece;
      EXPECT_EQ(doc->root().find("n")->number_token(), "1234567890123") << piece;
    }
  }
}

TEST(JsonStream, FeedReportsAFailureAsSoonAsItIsKnown) {
  StreamParser parser;
  // "[1," could still become a valid array, so it is accepted; only the "]" after the comma
  // settles the failure.
  ASSERT_TRUE(parser.feed(std::string_view("[1,")).has_value());
  auto fed = parser.feed(std::string_view("]"));
  ASSERT_FALSE(fed.has_value());
  EXPECT_EQ(fed.error(), JsonError::Malformed);
  // Later bytes change nothing, and nothing is read any more.
  EXPECT_FALSE(parser.feed(std::string_view("[]")).has_value());
  // finish() must repeat the error that feed gave, even though more bytes were offered in between.
  auto done = parser.finish();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), JsonError::Malformed);
  // A finished parser takes nothing more.
  EXPECT_FALSE(parser.feed(std::string_view("1")).has_value());

  // The size limit is counted over every piece.
  ParseOptions small;
  // The pieces bring the total to 2, 4 and then 5 bytes. Reaching the limit exactly is allowed,
  // and since "[1,2]" is valid JSON, only its size can make the last feed fail.
  small.max_bytes = 4;
  StreamParser limited(small);
  ASSERT_TRUE(limited.feed(std::string_view("[1")).has_value());
  ASSERT_TRUE(limited.feed(std::string_view(",2")).has_value());
  fed = limited.feed(std::string_view("]"));
  ASSERT_FALSE(fed.has_value());
  EXPECT_EQ(fed.error(), JsonError::TooLarge);
}

TEST(JsonStream, AbandonedParsesWithWipeOnEndCleanly) {
  ParseOptions options;
  options.wipe = true;
  // Given up inside a key, a string, a number and a nested container.
  for (const std::string_view text : {R"({"sec)", R"({"k":"secr)", R"([12345)", R"({"a":[{"b":"c"},"d)"}) {
    StreamParser parser(options);
    // finish() is never called, so the parser is destroyed at the end of each turn while still
    // holding a half-read value. That destruction is what is being exercised, and nothing is
    // asserted after it.
    ASSERT_TRUE(parser.feed(text).has_value());
  }
}

// Inputs mutated byte by byte from the table read the same whole and in
// random pieces, whatever they turn into.
TEST(JsonStream, MutatedDocumentsReadTheSameInRandomPieces) {
  // The fixed seed makes each run draw the same numbers, so a failure can be repeated. Adding a
  // row to the table changes the inputs, because its size takes part in the draw.
  std::mt19937 rng(24);
  const std::string_view alphabet = "{}[],:\"\\ -+.0123456789eEtrufalsn\x01\xC3\xA9\xF0ux";
  const auto cases = documents();
  for (int round = 0; round < 4000; ++round) {
    const Case& base = cases[rng() % cases.size()];
    std::string text = base.text;
    const int edits = 1 + static_cast<int>(rng() % 3);
    // An erase can leave the text empty, and the modulo by its size just below would then divide
    // by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: text.erase(at, 1); break;
        // The position is always below the size, so an insertion lands before an existing byte and
        // never at the very end.
        default: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      }
    }
    const ParseOptions options = options_of(base, round % 2 == 0);
    // Edits may turn a valid text invalid or the reverse, so the table's expected error is not
    // used; only agreement between the two ways of reading is checked. The limits still come from
    // the base case.
    const auto whole = parse(text, options);
    std::vector<std::size_t> cuts;
    // The first cut is always 0, giving an empty first piece, and later cuts lie 1 to 5 bytes
    // apart. An empty text gets no cuts and is fed once as an empty piece.
    for (std::size_t at = 0; at < text.size(); at += 1 + rng() % 5) cuts.push_back(at);
    ASSERT_TRUE(same_result(whole, streamed(text, options, cuts))) << text;
  }
}

}  // namespace
}  // namespace sc::json
