/*
 * Pins down the JSON reader, the record binder, the writer and the arena by feeding texts through
 * parse and checking what comes out. A parse yields a document whose root is walked directly,
 * handed to the read_ helpers, bound to a table of fields, or written back as compact text. The
 * record tests share the two field tables declared halfway down. The memory tests look at raw
 * bytes and pointers, so they depend on the order in which views are taken, trees are wiped and
 * documents are destroyed.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

namespace sc::json {
namespace {

// Drops both the document and the error, so it can only tell accepted from refused; tests that
// care which error came back call parse themselves.
bool parses(std::string_view text) { return parse(text).has_value(); }

// Doubled backslashes in a row reach the parser as JSON escapes, while single ones such as \x01 or
// \xC3 put the raw byte into the text. That is how the table tells an escaped surrogate from one
// encoded directly in UTF-8.
TEST(JsonReader, WellFormedAndMalformedTexts) {
  const struct {
    std::string_view text;
    bool ok;
    const char* why;
  } table[] = {
      {"{}", true, "empty object"},
      {" \t\r\n[1, 2 ,3]\n", true, "JSON whitespace around and inside"},
      {"\"x\"", true, "a lone string"},
      {"null", true, "a literal"},
      {"-0", true, "negative zero is well-formed JSON"},
      {"1.5e-3", true, "fraction and exponent are well-formed"},
      {"", false, "nothing"},
      {"   ", false, "only whitespace"},
      {"\xEF\xBB\xBF{}", false, "byte order mark"},
      {"{} {}", false, "two values"},
      {"{}x", false, "trailing text"},
      {"[1,]", false, "trailing comma"},
      {"{\"a\":1,}", false, "trailing comma in object"},
      {"{\"a\" 1}", false, "missing colon"},
      {"{a:1}", false, "unquoted key"},
      {"[01]", false, "leading zero"},
      {"[1.]", false, "fraction without digits"},
      {"[.5]", false, "no integer part"},
      {"[+1]", false, "plus sign"},
      {"[1e]", false, "exponent without digits"},
      {"[tru]", false, "cut literal"},
      {"[True]", false, "capitalised literal"},
      {"\"a\tb\"", false, "raw tab in a string"},
      {"\"a\x01\"", false, "raw control character"},
      {"\"\\x41\"", false, "unknown escape"},
      {"\"\\u12\"", false, "short unicode escape"},
      {"\"\\ud800\"", false, "lone high surrogate"},
      {"\"\\udc00\"", false, "lone low surrogate"},
      {"\"\\ud800\\u0041\"", false, "high surrogate without a low one"},
      {"\"\\ud83d\\ude00\"", true, "surrogate pair"},
      {"\"\xC3\x28\"", false, "bad continuation byte"},
      {"\"\xC0\xAF\"", false, "overlong encoding"},
      {"\"\xED\xA0\x80\"", false, "encoded surrogate"},
      {"\"\xF4\x90\x80\x80\"", false, "past U+10FFFF"},
      {"\"\xE2\x82\"", false, "cut multi-byte sequence"},
      {"\"\xD1\x91\"", true, "two-byte letter"},
      {"\"\xF0\x9F\x98\x80\"", true, "four-byte character"},
      {"\"unterminated", false, "unterminated string"},
      {"[1", false, "unclosed array"},
      {"]", false, "close without open"},
      {"{\"a\":1]", false, "mismatched close"},
  };
  // A failing row prints its reason and the loop goes on, so one run reports all the rows that
  // fail.
  for (const auto& c : table) EXPECT_EQ(parses(c.text), c.ok) << c.why;
}

// The first text is also unclosed, so asking for TooDeep shows that the depth limit stops the
// reader before it runs out of input.
TEST(JsonReader, DeepNestingFailsCleanly) {
  const std::string deep(10'000, '[');
  auto parsed = parse(deep);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), JsonError::TooDeep);

  // The cap is inclusive: 64 nested arrays pass and 65 fail. Both texts are balanced, so depth is
  // the only thing that can refuse the second.
  std::string at_cap = std::string(64, '[') + std::string(64, ']');
  EXPECT_TRUE(parses(at_cap));
  std::string past_cap = std::string(65, '[') + std::string(65, ']');
  EXPECT_FALSE(parses(past_cap));
}

TEST(JsonReader, OverSizeInputIsRefusedBeforeReading) {
  ParseOptions small;
  // The accepted text is 7 bytes long and the refused one 9. Both are well-formed, so only the
  // limit of 8 separates them.
  small.max_bytes = 8;
  EXPECT_TRUE(parse("[1,2,3]", small).has_value());
  auto parsed = parse("[1,2,3,4]", small);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), JsonError::TooLarge);
}

// The raw string literal keeps the C++ compiler from decoding the escapes, so the parser receives
// each backslash and has to do the work itself.
TEST(JsonReader, StringEscapesDecode) {
  auto doc = parse(R"(["\"\\\/\b\f\n\r\t", "\u0041\u0451", "\ud83d\ude00", "\u0000"])");
  ASSERT_TRUE(doc.has_value());
  const auto& items = doc->root().items();
  EXPECT_EQ(items[0].string_value(), "\"\\/\b\f\n\r\t");
  // U+0451 needs two bytes in UTF-8: its upper bits 10001 go into D1 and its lower six bits 010001
  // into 91.
  EXPECT_EQ(items[1].string_value(), "A\xD1\x91");
  // The pair combines as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, one character of four bytes and
  // not two of three.
  EXPECT_EQ(items[2].string_value(), "\xF0\x9F\x98\x80");
  // Built with an explicit length, since a plain "\0" literal would compare as an empty string and
  // hide a lost NUL.
  EXPECT_EQ(items[3].string_value(), std::string(1, '\0'));
}

TEST(JsonReader, IntegersAreExactForTheirWidth) {
  // The auto return type makes this return a copy of the root. The document is a temporary that
  // dies with the return statement, so a reference into it would dangle.
  auto number = [](std::string_view text) { return parse(text)->root(); };
  EXPECT_EQ(read_u64(number("0")).value(), 0u);
  EXPECT_EQ(read_u64(number("18446744073709551615")).value(), UINT64_MAX);
  EXPECT_EQ(read_u32(number("4294967295")).value(), UINT32_MAX);
  EXPECT_EQ(read_u8(number("255")).value(), 255);

  const struct {
    std::string_view text;
    const char* why;
  } refused[] = {
      {"18446744073709551616", "2^64"},
      {"-1", "negative"},
      {"-0", "negative zero carries a sign"},
      {"1.0", "fraction"},
      {"1e3", "exponent"},
      {"1E0", "upper-case exponent"},
      {"\"1\"", "a string"},
      {"null", "null"},
      {"true", "a boolean"},
  };
  // The spelling decides, not the numeric value: 1.0 and 1e3 are whole numbers, yet both are
  // refused, and so is -0 although it equals zero.
  for (const auto& c : refused) EXPECT_FALSE(read_u64(number(c.text)).has_value()) << c.why;
  // Each narrower reader is tried one past its largest value, 2^32 here and 2^8 below, so a reader
  // that cut off the high bits and returned 0 would be caught.
  EXPECT_FALSE(read_u32(number("4294967296")).has_value());
  EXPECT_FALSE(read_u8(number("256")).has_value());
}

// The result is the position of the name in the table passed in, so reordering such a table
// changes the numbers that callers get.
TEST(JsonReader, EnumerationsByNameOrOneMemberObject) {
  constexpr std::string_view names[] = {"upfront", "as_used"};
  EXPECT_EQ(read_enum(parse("\"as_used\"")->root(), names).value(), 1u);
  // The object form counts only with exactly one member whose value is null; the refusals below
  // break one of these conditions each, or the letter case of the name.
  EXPECT_EQ(read_enum(parse("{\"upfront\":null}")->root(), names).value(), 0u);
  EXPECT_FALSE(read_enum(parse("\"Upfront\"")->root(), names).has_value());
  EXPECT_FALSE(read_enum(parse("{\"upfront\":1}")->root(), names).has_value());
  EXPECT_FALSE(read_enum(parse("{\"upfront\":null,\"as_used\":null}")->root(), names).has_value());
  // 0 would be a valid position in the table, but a JSON number is not taken as a name.
  EXPECT_FALSE(read_enum(parse("0")->root(), names).has_value());
}

TEST(JsonReader, ByteArrays) {
  EXPECT_EQ(read_byte_array(parse("[0,255,7]")->root()).value(), (Bytes{0, 255, 7}));
  EXPECT_EQ(read_byte_array(parse("[]")->root()).value(), Bytes{});
  EXPECT_FALSE(read_byte_array(parse("[256]")->root()).has_value());
  // An array of two elements is refused when 3 is passed as the length.
  EXPECT_FALSE(read_byte_array(parse("[1,2]")->root(), 3).has_value());
  std::uint8_t out[2];
  EXPECT_TRUE(read_byte_array_into(parse("[1,2]")->root(), out).has_value());
  // The destination has room for two bytes; a third element makes the whole read fail.
  EXPECT_FALSE(read_byte_array_into(parse("[1,2,3]")->root(), out).has_value());
}

// A record of the shape of a folder head: {"version": u64, "object": optional text}.
constexpr Field kHeadFields[] = {{"version"}, {"object", Presence::Optional}};
// A record with a defaulted trailing field.
constexpr Field kCatalogLike[] = {{"format"}, {"version"}, {"files"}, {"trash", Presence::Trailing}};

// The four texts describe the same record, so one set of checks serves them all.
TEST(JsonRecord, MembersInAnyOrderOrTheArrayForm) {
  const std::string_view same[] = {
      R"({"version":3,"object":"ab"})",
      R"({"object":"ab","version":3})",
      R"({ "extra" : [1,{"x":2}], "object" : "ab" , "version" : 3 })",
      R"([3,"ab"])",
  };
  for (auto text : same) {
    auto doc = parse(text);
    ASSERT_TRUE(doc.has_value()) << text;
    // Skip is needed for the third text, whose "extra" member is in no field table; Refuse would
    // turn it down.
    auto record = bind_record(doc->root(), kHeadFields, UnknownMembers::Skip);
    ASSERT_TRUE(record.has_value()) << text;
    // The index is the field's place in kHeadFields, not its place in the text, so 0 is the
    // version even where "object" comes first.
    EXPECT_EQ(read_u64(record->at(0)).value(), 3u);
    // get yields a pointer because an optional field may be absent or null; the dereference is
    // fine here since each of the four texts gives "object" a string.
    EXPECT_EQ(read_string(*record->get(1)).value(), "ab");
  }
}

TEST(JsonRecord, ManyFieldsBindInBothForms) {
  // More fields than a record view keeps inline.
  constexpr std::size_t kFields = RecordView::kInlineFields + 4;
  // The names are all in place before a Field is made from one of them, because growing this
  // vector could move the strings and their characters.
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kFields; ++i) names.push_back("f" + std::to_string(i));
  std::vector<Field> fields;
  for (const std::string& name : names) fields.push_back(Field{name});
  std::string object = "{";
  std::string array = "[";
  // The test happens before the decrement, so the body sees kFields - 1 down to 0 and the unsigned
  // index never wraps inside it.
  for (std::size_t i = kFields; i-- > 0;) {  // members in reverse order
    // The member written first is the one with the highest index, so that is the one without a
    // leading comma.
    object += (i + 1 == kFields ? "\"" : ",\"") + names[i] + "\":" + std::to_string(i);
  }
  // The array form has no names, so its elements must follow the order of the fields.
  for (std::size_t i = 0; i < kFields; ++i) array += (i == 0 ? "" : ",") + std::to_string(i);
  object += "}";
  array += "]";
  for (const std::string& text : {object, array}) {
    auto doc = parse(text);
    ASSERT_TRUE(doc.has_value()) << text;
    auto record = bind_record(doc->root(), fields, UnknownMembers::Refuse);
    ASSERT_TRUE(record.has_value()) << text;
    // Every field holds its own index, so a value bound to the wrong slot shows up as a wrong
    // number.
    for (std::size_t i = 0; i < kFields; ++i) EXPECT_EQ(read_u64(record->at(i)).value(), i) << text;
  }
  // A field given twice is still found out past the inline slots.
  auto doc = parse(R"({"f19":1,"f19":2})");
  ASSERT_TRUE(doc.has_value());
  // The other fields are required and absent here, so the repeated member is reported ahead of the
  // missing ones. The text relies on f19 being a declared field, which takes a kFields of at least
  // 20; otherwise it would be an unknown member to skip.
  EXPECT_EQ(bind_record(doc->root(), fields, UnknownMembers::Skip).error(), JsonError::Duplicate);
}

// Two rows are easy to misread. A member given first as null and then as text is still a
// duplicate, because being present is tracked apart from being null. And [3] has a bad length
// although "object" is optional: in the array form an Optional field still needs its element, and
// only Trailing fields may be left off.
TEST(JsonRecord, BindingFailures) {
  const struct {
    std::string_view text;
    UnknownMembers unknown;
    JsonError error;
  } table[] = {
      {R"({"version":1,"version":2})", UnknownMembers::Skip, JsonError::Duplicate},
      {R"({"version":1,"object":null,"object":"a"})", UnknownMembers::Skip, JsonError::Duplicate},
      {R"({"version":1,"other":0})", UnknownMembers::Refuse, JsonError::Unknown},
      {R"({"object":"a"})", UnknownMembers::Skip, JsonError::Missing},
      {R"([3])", UnknownMembers::Skip, JsonError::BadLength},
      {R"([3,"a","b"])", UnknownMembers::Skip, JsonError::BadLength},
      {R"("text")", UnknownMembers::Skip, JsonError::WrongType},
  };
  for (const auto& c : table) {
    auto doc = parse(c.text);
    ASSERT_TRUE(doc.has_value()) << c.text;
    auto record = bind_record(doc->root(), kHeadFields, c.unknown);
    ASSERT_FALSE(record.has_value()) << c.text;
    EXPECT_EQ(record.error(), c.error) << c.text;
  }
}

// A caller that gets nullptr from get cannot tell a missing member from a null one, so no format
// built on this binder can give the two different meanings.
TEST(JsonRecord, NullAndMissingOptionalReadTheSame) {
  for (std::string_view text : {R"({"version":0})", R"({"version":0,"object":null})", R"([0,null])"}) {
    auto doc = parse(text);
    auto record = bind_record(doc->root(), kHeadFields, UnknownMembers::Skip);
    ASSERT_TRUE(record.has_value()) << text;
    EXPECT_EQ(record->get(1), nullptr) << text;
  }
  // A required field given as null is there for the binder and refused by its reader.
  auto doc = parse(R"({"version":null})");
  auto record = bind_record(doc->root(), kHeadFields, UnknownMembers::Skip);
  ASSERT_TRUE(record.has_value());
  // at returns the null value itself, and the refusal comes from read_u64. Code that uses at
  // without a reader has to check the type on its own.
  EXPECT_FALSE(read_u64(record->at(0)).has_value());
}

// The table has four fields with one Trailing at the end, so three or four elements bind, while
// two would leave the required "files" without a value.
TEST(JsonRecord, TrailingDefaultsMayBeLeftOffTheArray) {
  auto with = parse(R"([1,2,[],[]])");
  auto without = parse(R"([1,2,[]])");
  auto too_short = parse(R"([1,2])");
  EXPECT_TRUE(bind_record(with->root(), kCatalogLike, UnknownMembers::Refuse).has_value());
  auto record = bind_record(without->root(), kCatalogLike, UnknownMembers::Refuse);
  ASSERT_TRUE(record.has_value());
  // A field left off the array looks the same as an absent optional one, so supplying the default
  // is up to the caller.
  EXPECT_EQ(record->get(3), nullptr);
  EXPECT_FALSE(bind_record(too_short->root(), kCatalogLike, UnknownMembers::Refuse).has_value());
}

TEST(JsonWriter, EscapesByteByByte) {
  Writer w;
  w.begin_object().key("text").string("\"\\\n\x01\x0b\x7f/\xD1\x91\b\f\r\t").end_object();
  EXPECT_EQ(w.text(), "{\"text\":\"\\\"\\\\\\n\\u0001\\u000b\x7f/\xD1\x91\\b\\f\\r\\t\"}");
}

TEST(JsonWriter, RecordsInDeclarationOrderWithoutWhitespace) {
  Writer w;
  const std::uint8_t key[32] = {};
  // The calls name no commas or colons; the writer places them from what it has written so far,
  // also after the nested empty array closes.
  w.begin_object()
      .key("version").u64(18446744073709551615ull)
      .key("object").null()
      .key("ok").boolean(true)
      .key("list").begin_array().u64(0).string("a").begin_array().end_array().end_array()
      .key("key").byte_array(key)
      .end_object();
  EXPECT_EQ(w.text(),
            "{\"version\":18446744073709551615,\"object\":null,\"ok\":true,\"list\":[0,\"a\",[]],\"key\":[" +
                std::string("0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0") + "]}");
  Writer zeros;
  zeros.byte_array(key);
  // 32 elements take 31 commas and 2 brackets, which leaves 32 characters for the elements
  // themselves.
  EXPECT_EQ(zeros.text().size(), 65u);
}

// The members go in out of order, and set only appends, so both "action" members are in the tree
// until the writer picks the later one.
TEST(JsonWriter, GenericObjectsSortKeysByBytesAndLastDuplicateWins) {
  Value body = Value::object();
  body.set("payload", Value::number(1));
  body.set("action", Value::string("x"));
  body.set("\xD1\x91", Value::null());
  body.set("Z", Value::boolean(false));
  body.set("action", Value::string("y"));
  // The order is by unsigned byte: Z is 0x5A, a is 0x61, p is 0x70 and the two-byte key starts
  // with 0xD1. Comparing signed chars would put that last key first.
  EXPECT_EQ(write_value(body), "{\"Z\":false,\"action\":\"y\",\"payload\":1,\"\xD1\x91\":null}");
  EXPECT_EQ(body.find("action")->string_value(), "y");
}

// The record is always written in the object form, so the array text comes out with its member
// names and not as it went in.
TEST(JsonWriter, RoundTripsRecordsInBothForms) {
  for (std::string_view text : {R"({"version":7,"object":"0123"})", R"([7,"0123"])"}) {
    auto doc = parse(text);
    auto record = bind_record(doc->root(), kHeadFields, UnknownMembers::Skip);
    ASSERT_TRUE(record.has_value());
    Writer w;
    w.begin_object().key("version").u64(read_u64(record->at(0)).value());
    w.key("object").string(read_string(*record->get(1)).value()).end_object();
    EXPECT_EQ(w.text(), R"({"version":7,"object":"0123"})");
  }
}

TEST(JsonDocument, WipeOptionClearsWhatItHeld) {
  ParseOptions options;
  options.wipe = true;
  auto doc = parse(R"({"secret":"correct horse battery staple","n":[12345]})", options);
  ASSERT_TRUE(doc.has_value());
  // The pointer and length have to be saved before the wipe, which resets both in the string
  // value.
  const std::string_view secret = doc->root().members()[0].value.string_value();
  const char* buffer = secret.data();
  const std::size_t size = secret.size();
  // Wiped by hand while doc is still alive: the document keeps the memory, so the loop below may
  // read it.
  doc->root().wipe();
  for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(buffer[i], 0);
}

TEST(JsonDocument, WipeAndReleaseEmptiesTreesOfAnyDepth) {
  auto doc = parse(R"({"a":[1,"two",{"b":null,"c":true}],"d":"x"})");
  ASSERT_TRUE(doc.has_value());
  doc->root().wipe_and_release();
  // Each value is replaced by a fresh one on release, so the root ends as null and not as an empty
  // object.
  EXPECT_TRUE(doc->root().is_null());

  // Built by hand far deeper than the reader allows: nothing recurses.
  Value deep = Value::array();
  // tip follows the innermost container. Each container gets just one child, so no later growth
  // moves the value that tip points to.
  Value* tip = &deep;
  for (int i = 0; i < 100'000; ++i) {
    Value next = i % 2 == 0 ? Value::object() : Value::array();
    // The kinds alternate: an object is pushed into the outer array at i = 0, an array is set
    // under "k" in that object at i = 1, and so on.
    tip = tip->is_array() ? &tip->push(std::move(next)) : &tip->set("k", std::move(next));
  }
  // This has to happen before deep goes out of scope, because the default destructor descends one
  // call level or more per nested container.
  deep.wipe_and_release();
  EXPECT_TRUE(deep.is_null());
}

// Generated documents: our reader agrees with a second, independent parser on
// what is well-formed, and our generic writer gives the same compact text.
TEST(JsonOracle, AgreesWithASecondParserOnGeneratedInputs) {
  // The fixed seed, with plain remainders in place of library distributions, gives the same texts
  // on every platform, so a failing text can be reproduced.
  std::mt19937 rng(12345);
  const std::string_view atoms[] = {"0", "17", "-3", "1.5", "true", "false", "null", "\"a\"", "\"\\u00e9\"",
                                    "\"\\n\"", "[]", "{}"};
  const std::string_view breakers[] = {",", "]", "}", ":", "\"", "\\", "01", "tru", "\x01"};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    int depth = 0;
    const int steps = 1 + static_cast<int>(rng() % 12);
    std::vector<char> open;
    for (int s = 0; s < steps; ++s) {
      const unsigned pick = rng() % 10;
      // Six open levels stay far below the reader's cap of 64, so nesting depth never decides
      // whether the two parsers agree.
      if (pick < 2 && depth < 6) {
        const bool object = rng() % 2;
        // Three possible key names make duplicate keys likely within one object, which exercises
        // the rule that the last one wins.
        text += object ? "{\"k" + std::to_string(rng() % 3) + "\":" : "[";
        open.push_back(object ? '}' : ']');
        ++depth;
      } else {
        text += atoms[rng() % std::size(atoms)];
        if (!open.empty() && rng() % 3 == 0) {
          text += open.back();
          open.pop_back();
          --depth;
        }
        // A container that is still open expects another element, so a comma follows, and in an
        // object the next key too. With nothing open, the next step joins straight on: "true" then
        // "null" gives "truenull", which both parsers must refuse.
        if (!open.empty()) text += open.back() == '}' ? ",\"k" + std::to_string(rng() % 3) + "\":" : ",";
      }
      // About one step in forty adds a stray piece, which can spoil a text that would otherwise be
      // well-formed.
      if (rng() % 40 == 0) text += breakers[rng() % std::size(breakers)];
    }
    // A text that stops after a separator gets one last value, so "[17," becomes "[17,1" and then
    // "[17,1]". Without this, many texts would be malformed merely because the steps ran out.
    if (!text.empty() && (text.back() == ',' || text.back() == ':')) text += "1";
    while (!open.empty()) {
      text += open.back();
      open.pop_back();
    }
    const bool ours = parses(text);
    const bool theirs = nlohmann::json::accept(text);
    ASSERT_EQ(ours, theirs) << text;
    if (ours) {
      // nlohmann keeps the last duplicate and sorts keys, like our generic writer.
      EXPECT_EQ(write_value(parse(text)->root()), nlohmann::json::parse(text).dump()) << text;
    }
  }
}

// A parsed tree lives in its document's arena: a large one spans several
// blocks, and every value reads back as written.
TEST(JsonDocument, LargeDocumentReadsBackAcrossArenaBlocks) {
  // Each name carries an escape, so it must be decoded into new bytes and cannot be taken over as
  // it stands.
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) {
    if (i != 0) text += ',';
    text += R"({"name":"file-)" + std::to_string(i) + R"(\u00e9","size":)" + std::to_string(i * 7) +
            R"(,"flags":[true,null]})";
  }
  text += "]";
  auto doc = parse(text);
  ASSERT_TRUE(doc.has_value());
  const auto items = doc->root().items();
  ASSERT_EQ(items.size(), 20000u);
  // The stride samples 21 items, from 0 to 19,940, and so reaches early and late parts of the
  // tree. Item 997, for example, must have size 6,979.
  for (int i = 0; i < 20000; i += 997) {
    const Value& item = items[static_cast<std::size_t>(i)];
    ASSERT_TRUE(item.is_object());
    EXPECT_EQ(item.find("name")->string_value(), "file-" + std::to_string(i) + "\xc3\xa9");
    EXPECT_EQ(read_u64(*item.find("size")).value(), static_cast<std::uint64_t>(i) * 7);
    EXPECT_TRUE(item.find("flags")->items()[0].bool_value());
    EXPECT_TRUE(item.find("flags")->items()[1].is_null());
  }
}

// A copy owns what it holds, so it outlives the document it was taken from.
TEST(JsonDocument, CopyOfAParsedValueOutlivesItsDocument) {
  Value copy;
  {
    auto doc = parse(R"({"device":{"id":"abc","keys":[1,2]},"n":5})", ParseOptions{.wipe = true});
    ASSERT_TRUE(doc.has_value());
    // find returns a pointer to const, so this is a copy and not a move. The document is destroyed
    // at the closing brace, before the copy is read.
    copy = *doc->root().find("device");
  }
  EXPECT_EQ(write_value(copy), R"({"id":"abc","keys":[1,2]})");
  // Adding a member needs a value that owns its storage, which the copy does and a value straight
  // from the parser does not.
  copy.set("more", Value::string("x"));
  EXPECT_EQ(write_value(copy), R"({"id":"abc","keys":[1,2],"more":"x"})");
}

TEST(JsonArena, WipeClearsEveryByteHandedOut) {
  Arena arena;
  std::vector<std::string_view> texts;
  // The texts come to 52,890 bytes, which takes blocks of 4, 8, 16 and 32 KiB, so the wipe has to
  // cover more than the current block.
  for (int i = 0; i < 3000; ++i) texts.push_back(arena.copy("secret number " + std::to_string(i)));
  // The arena keeps its blocks after a wipe, which is why the saved views can still be read.
  arena.wipe();
  for (std::string_view text : texts) {
    for (char c : text) ASSERT_EQ(c, 0);
  }
}

// A borrowing parse reads the same as a copying one; texts held as they
// stand point into the input, those with escapes do not.
TEST(JsonDocument, BorrowingParseReadsTheSameAndPointsIntoTheInput) {
  std::string text = R"({"plain":"abc","escaped":"a\nb","unicode":"\u00e9x","utf8":"Ã©tÃ©",)"
                     R"("n":1234,"f":-1.5e3,"list":["x",7,true,null,"y\"z"],"k\u0065y":"")"
                     R"(,"nested":{"deep":[{"a":"b"}]}})";
  // Both ends are checked, so a view that starts in the input and runs past it does not count as
  // inside.
  const auto inside = [&text](std::string_view view) {
    return view.data() >= text.data() && view.data() + view.size() <= text.data() + text.size();
  };
  // The wiping pass comes last, and the stream parser below reads the same text again, so the end
  // of a wiping document must leave borrowed input as it was.
  for (const bool wipe : {false, true}) {
    auto copied = parse(text);
    auto borrowed = parse(text, ParseOptions{.wipe = wipe, .borrow_input = true});
    ASSERT_TRUE(copied.has_value());
    ASSERT_TRUE(borrowed.has_value());
    EXPECT_EQ(write_value(borrowed->root()), write_value(copied->root()));
    const Value& root = borrowed->root();
    EXPECT_TRUE(inside(root.find("plain")->string_value()));
    EXPECT_TRUE(inside(root.find("utf8")->string_value()));
    EXPECT_TRUE(inside(root.find("n")->number_token()));
    EXPECT_TRUE(inside(root.find("f")->number_token()));
    EXPECT_TRUE(inside(root.members()[0].key));
    EXPECT_FALSE(inside(root.find("escaped")->string_value()));
    EXPECT_FALSE(inside(root.find("unicode")->string_value()));
    EXPECT_EQ(root.find("key")->string_value(), "");
    EXPECT_FALSE(inside(root.members()[7].key));
    EXPECT_EQ(root.find("list")->items()[4].string_value(), "y\"z");
    EXPECT_EQ(root.find("nested")->find("deep")->items()[0].find("a")->string_value(), "b");
    EXPECT_TRUE(inside(root.find("nested")->find("deep")->items()[0].find("a")->string_value()));
  }
  // A stream parser never borrows: what it is fed goes away.
  StreamParser stream(ParseOptions{.borrow_input = true});
  // The first 20 characters end inside the key "escaped", after its fourth letter, so the parser
  // has to carry a partial string from one feed to the next.
  ASSERT_TRUE(stream.feed(std::string_view(text).substr(0, 20)));
  ASSERT_TRUE(stream.feed(std::string_view(text).substr(20)));
  auto streamed = stream.finish();
  ASSERT_TRUE(streamed.has_value());
  EXPECT_FALSE(inside(streamed->root().find("plain")->string_value()));
  EXPECT_FALSE(inside(streamed->root().find("n")->number_token()));
}

// Documents parsed one after another with the same blocks read back as
// parsed alone, whatever the sizes of the documents before them; the blocks
// come back when a document goes, and a wiping document hands them back
// wiped.
TEST(JsonArena, BlocksGivenBackServeTheNextDocuments) {
  const auto document_of = [](int count, std::string_view word) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
      if (i != 0) text += ',';
      text += R"({"name":")" + std::string(word) + std::to_string(i) + R"(","n":)" + std::to_string(i) + "}";
    }
    return text + "]";
  };
  // Declared before the documents that use it, since an arena gives its blocks back through a
  // pointer to this object.
  ArenaBlocks blocks;
  std::vector<std::string_view> seen;
  // A small document after a large one meets blocks far bigger than it needs, and 50,000 items
  // after 30,000 need more than has been given back so far.
  for (const int count : {30000, 10, 30000, 50000, 3}) {
    const std::string text = document_of(count, "secret-");
    auto doc = parse(text, ParseOptions{.wipe = true, .blocks = &blocks});
    ASSERT_TRUE(doc.has_value());
    ASSERT_EQ(doc->root().items().size(), static_cast<std::size_t>(count));
    // The comparison parse uses no shared blocks, so leftovers from an earlier document would show
    // up as a difference.
    EXPECT_EQ(write_value(doc->root()), write_value(parse(text)->root())) << count;
    seen.clear();
    for (const Value& item : doc->root().items()) seen.push_back(item.find("name")->string_value());
    // Replacing the document destroys the tree and returns its blocks; the views in seen were
    // collected before that and are only good for the byte check below.
    doc = Document();
    EXPECT_GT(blocks.held(), text.size()) << count;
    // The names' bytes are still this process's memory (the blocks are
    // held): each was wiped.
    for (std::string_view name : seen) {
      for (char c : name) ASSERT_EQ(c, 0);
    }
  }
  // A failed parse gives its blocks back too.
  const std::size_t held = blocks.held();
  // The stray comma comes after the closing bracket, so the parser has built the whole tree by the
  // time it fails.
  EXPECT_FALSE(parse(document_of(20000, "x") + ",", ParseOptions{.wipe = true, .blocks = &blocks}).has_value());
  // Equality shows two things: no block was lost, and the parse was served from blocks already
  // held, since a new one would have raised the sum.
  EXPECT_EQ(blocks.held(), held);
}

}  // namespace
}  // namespace sc::json
