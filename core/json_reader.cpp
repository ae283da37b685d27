// The strict JSON reader: a loop over an explicit stack of open containers,
// fed its input in pieces. A token cut by the end of a piece (a string, a
// number, a literal) keeps its place and goes on with the next piece, so
// the input is read once whatever its split.
#include <algorithm>
#include <charconv>
#include <limits>
#include <new>

#include "core/json.h"
#include "core/secret.h"
#include "core/utf8.h"

namespace sc::json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace detail {

class Parser {
 public:
  explicit Parser(const ParseOptions& options) : options_(options), arena_(options.blocks) {}

  // Reads the next piece of the input.
  void feed(std::string_view piece);
  // The input has ended: the value it held, or why there is none.
  JsonResult<Value> finish();
  bool failed() const { return failed_; }
  JsonError error() const { return error_; }
  Arena take_arena() { return std::move(arena_); }
  // Wipes what the parser holds besides the finished document: all of it
  // after a failure, the scratch and working stacks after a success.
  void wipe_partial();
  void wipe_working();

 private:
  enum class Expect : std::uint8_t { Value, ValueOrClose, KeyOrClose, Key, Colon, CommaOrClose };
  // A token that the current piece may end in the middle of.
  enum class Token : std::uint8_t { None, ValueString, KeyString, Number, Literal };
  // Where a string stands: in plain text, after a backslash, in the hex
  // digits of a \u escape (of a high surrogate's low partner for LowHex),
  // expecting the low partner's backslash or 'u', or inside a multi-byte
  // UTF-8 sequence.
  enum class Str : std::uint8_t { Plain, Escape, Hex, PairBackslash, PairU, LowHex, Utf8 };
  // Where a number stands: before its first character, after the minus, after
  // a leading zero, in the integer digits, after the point, in the fraction,
  // after the 'e', after the exponent's sign, in the exponent.
  enum class Num : std::uint8_t { Start, Minus, Zero, Int, Point, Frac, E, ESign, Exp };
  enum class Step : std::uint8_t { Done, More, Fail };
  // An open container: its finished values wait on the parser's shared
  // stacks (from `first` on) until it closes and moves them to the arena.
  struct Frame {
    bool object = false;
    std::size_t first = 0;
    std::string_view key;  // the member key waiting for its value (in the arena)
  };

  bool run();
  bool fail(JsonError error) {
    failed_ = true;
    error_ = error;
    return false;
  }
  void skip_ws() {
    while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
  }
  // The number of bytes from `from` that a string holds as they are: ASCII
  // other than controls, the quotation mark and the backslash.
  std::size_t plain_run(std::size_t from) const {
    std::size_t end = from;
    while (end < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[end]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++end;
    }
    return end - from;
  }
  // Room for `more` bytes in a token's text. With wipe on, a text outgrowing
  // its buffer moves to a larger one and the old one is wiped, rather than
  // being left behind by the string's own growth.
  void make_room(std::string& out, std::size_t more) {
    const std::size_t need = out.size() + more;
    if (need <= out.capacity() || !options_.wipe) return;
    std::string bigger;
    bigger.reserve(std::max(need, out.capacity() * 2));
    bigger.append(out);
    wipe_string(out);
    out = std::move(bigger);
  }
  void append(std::string& out, std::string_view text) {
    if (out.empty()) {
      out.assign(text);
      return;
    }
    make_room(out, text.size());
    out.append(text);
  }
  void append_byte(std::string& out, char c) {
    make_room(out, 1);
    out.push_back(c);
  }
  void append_code_point(std::string& out, std::uint32_t c) {
    make_room(out, 4);
    append_utf8(out, c);
  }
  // The finished text of a token that began at `start` of the text being read and
  // ended here: the input's own bytes when they may be borrowed and are the
  // text as it stands (an escape always reads longer than what it stands
  // for), else a copy in the arena.
  std::string_view keep(const std::string& text, std::size_t start, std::size_t quotes) {
    if (options_.borrow_input && pos_ - start == text.size() + quotes) return s_.substr(start, text.size());
    return arena_.copy(text);
  }
  // Each goes on with its token from the current position.
  Step string_part(std::string& out);
  Step number_part(std::string& out);
  Step literal_part();
  // The token that ended is taken as a value (or as the key).
  void end_token();
  // Hands a finished value to the open container, or makes it the root.
  void complete(Value v);
  void open_container(bool object) {
    stack_.push_back(Frame{object, object ? members_.size() : items_.size(), {}});
  }
  // The container's values go to the arena in one piece, in order.
  void close_container() {
    const Frame frame = stack_.back();
    stack_.pop_back();
    Value closed;
    if (frame.object) {
      const std::size_t count = members_.size() - frame.first;
      auto* stored = static_cast<Member*>(arena_.allocate(count * sizeof(Member), alignof(Member)));
      for (std::size_t i = 0; i < count; ++i) new (stored + i) Member(std::move(members_[frame.first + i]));
      members_.resize(frame.first);
      closed = Value::borrowed_object(stored, count);
    } else {
      const std::size_t count = items_.size() - frame.first;
      auto* stored = static_cast<Value*>(arena_.allocate(count * sizeof(Value), alignof(Value)));
      for (std::size_t i = 0; i < count; ++i) new (stored + i) Value(std::move(items_[frame.first + i]));
      items_.resize(frame.first);
      closed = Value::borrowed_array(stored, count);
    }
    complete(std::move(closed));
  }

  ParseOptions options_;
  // The piece being read and the position in it.
  std::string_view s_;
  std::size_t pos_ = 0;
  // Bytes fed so far, over every piece (never above max_bytes).
  std::size_t fed_ = 0;
  std::vector<Frame> stack_;
  // The finished values of all open arrays and objects, innermost last.
  std::vector<Value> items_;
  std::vector<Member> members_;
  Arena arena_;
  Value root_;
  bool done_ = false;
  bool failed_ = false;
  bool wiped_ = false;
  JsonError error_ = JsonError::Malformed;
  Expect expect_ = Expect::Value;
  std::string scratch_;
  // The member key being read, until it is complete and goes to the arena.
  std::string key_scratch_;

  // The token in progress.
  Token token_ = Token::None;
  Str str_ = Str::Plain;
  Num num_ = Num::Start;
  // A \u escape: its digits so far, its value, and the high surrogate of a pair.
  std::uint8_t hex_count_ = 0;
  std::uint32_t unit_ = 0;
  std::uint32_t high_ = 0;
  // A multi-byte UTF-8 sequence: continuation bytes still to come, and the
  // range the next one must lie in.
  std::uint8_t utf8_left_ = 0;
  unsigned char utf8_lo_ = 0x80;
  unsigned char utf8_hi_ = 0xBF;
  // A literal: its word and how much of it has been matched.
  std::string_view literal_;
  std::size_t literal_matched_ = 0;
};

void Parser::complete(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    done_ = true;
    return;
  }
  Frame& top = stack_.back();
  if (!top.object) {
    items_.push_back(std::move(v));
  } else {
    members_.push_back(Member{top.key, std::move(v)});
    top.key = {};
  }
  expect_ = Expect::CommaOrClose;
}

Parser::Step Parser::string_part(std::string& out) {
  if (str_ == Str::Plain && out.empty()) {
    // A fresh string of plain ASCII that ends within the piece (the most
    // common kind) is taken at once, with one allocation of its exact size.
    const std::size_t run = plain_run(pos_);
    if (pos_ + run < s_.size() && s_[pos_ + run] == '"') {
      make_room(out, run);
      out.assign(s_.data() + pos_, run);
      pos_ += run + 1;
      return Step::Done;
    }
  }
  while (true) {
    switch (str_) {
      case Str::Plain: {
        // Plain ASCII without escapes is taken a run at a time.
        const std::size_t run = plain_run(pos_);
        if (pos_ + run < s_.size() && s_[pos_ + run] == '"') {
          append(out, s_.substr(pos_, run));
          pos_ += run + 1;
          return Step::Done;
        }
        append(out, s_.substr(pos_, run));
        pos_ += run;
        if (pos_ >= s_.size()) return Step::More;
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c < 0x20) return Step::Fail;
        ++pos_;
        if (c == '\\') {
          str_ = Str::Escape;
          continue;
        }
        // A multi-byte UTF-8 sequence: exact lead and continuation ranges,
        // which rule out overlong forms, encoded surrogates and values past
        // U+10FFFF.
        utf8_lo_ = 0x80;
        utf8_hi_ = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
          utf8_left_ = 1;
        } else if (c == 0xE0) {
          utf8_left_ = 2, utf8_lo_ = 0xA0;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
          utf8_left_ = 2;
        } else if (c == 0xED) {
          utf8_left_ = 2, utf8_hi_ = 0x9F;
        } else if (c == 0xF0) {
          utf8_left_ = 3, utf8_lo_ = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
          utf8_left_ = 3;
        } else if (c == 0xF4) {
          utf8_left_ = 3, utf8_hi_ = 0x8F;
        } else {
          return Step::Fail;
        }
        append_byte(out, static_cast<char>(c));
        str_ = Str::Utf8;
        continue;
      }
      case Str::Utf8:
        while (utf8_left_ > 0) {
          if (pos_ >= s_.size()) return Step::More;
          const auto b = static_cast<unsigned char>(s_[pos_]);
          if (b < utf8_lo_ || b > utf8_hi_) return Step::Fail;
          append_byte(out, static_cast<char>(b));
          ++pos_;
          --utf8_left_;
          utf8_lo_ = 0x80;
          utf8_hi_ = 0xBF;
        }
        str_ = Str::Plain;
        continue;
      case Str::Escape: {
        if (pos_ >= s_.size()) return Step::More;
        const char e = s_[pos_++];
        char plain = 0;
        switch (e) {
          case '"': plain = '"'; break;
          case '\\': plain = '\\'; break;
          case '/': plain = '/'; break;
          case 'b': plain = '\b'; break;
          case 'f': plain = '\f'; break;
          case 'n': plain = '\n'; break;
          case 'r': plain = '\r'; break;
          case 't': plain = '\t'; break;
          case 'u':
            hex_count_ = 0;
            unit_ = 0;
            str_ = Str::Hex;
            continue;
          default:
            return Step::Fail;
        }
        append_byte(out, plain);
        str_ = Str::Plain;
        continue;
      }
      case Str::Hex:
      case Str::LowHex:
        while (hex_count_ < 4) {
          if (pos_ >= s_.size()) return Step::More;
          const int d = hex_digit(s_[pos_]);
          if (d < 0) return Step::Fail;
          unit_ = unit_ << 4 | static_cast<std::uint32_t>(d);
          ++pos_;
          ++hex_count_;
        }
        if (str_ == Str::Hex) {
          if (unit_ >= 0xDC00 && unit_ <= 0xDFFF) return Step::Fail;  // lone low surrogate
          if (unit_ >= 0xD800 && unit_ <= 0xDBFF) {
            high_ = unit_;
            str_ = Str::PairBackslash;
            continue;
          }
          append_code_point(out, unit_);
        } else {
          if (unit_ < 0xDC00 || unit_ > 0xDFFF) return Step::Fail;
          append_code_point(out, 0x10000 + ((high_ - 0xD800) << 10) + (unit_ - 0xDC00));
        }
        unit_ = 0;
        high_ = 0;
        str_ = Str::Plain;
        continue;
      case Str::PairBackslash:
      case Str::PairU:
        if (pos_ >= s_.size()) return Step::More;
        if (s_[pos_] != (str_ == Str::PairBackslash ? '\\' : 'u')) return Step::Fail;
        ++pos_;
        if (str_ == Str::PairBackslash) {
          str_ = Str::PairU;
        } else {
          hex_count_ = 0;
          unit_ = 0;
          str_ = Str::LowHex;
        }
        continue;
    }
  }
}

Parser::Step Parser::number_part(std::string& out) {
  const std::size_t start = pos_;
  const char* const p = s_.data();
  const std::size_t n = s_.size();
  const auto digits = [&] {
    while (pos_ < n && is_digit(p[pos_])) ++pos_;
  };
  if (num_ == Num::Start) {
    // Most numbers are integers that end within the piece: take them at once.
    std::size_t end = pos_ + (p[pos_] == '-' ? 1 : 0);
    const std::size_t first = end;
    while (end < n && is_digit(p[end])) ++end;
    const std::size_t count = end - first;
    if (end < n && count != 0 && (count == 1 || p[first] != '0') && p[end] != '.' && p[end] != 'e' &&
        p[end] != 'E') {
      out.assign(p + start, end - start);
      pos_ = end;
      return Step::Done;
    }
  }
  while (pos_ < n) {
    switch (num_) {
      case Num::Start:
        // Only entered at a '-' or a digit.
        num_ = p[pos_] == '-' ? Num::Minus : p[pos_] == '0' ? Num::Zero : Num::Int;
        ++pos_;
        continue;
      case Num::Minus:
        if (!is_digit(p[pos_])) return Step::Fail;
        num_ = p[pos_] == '0' ? Num::Zero : Num::Int;
        ++pos_;
        continue;
      case Num::Int:
        digits();
        if (pos_ >= n) continue;
        [[fallthrough]];
      case Num::Zero:
        if (p[pos_] == '.') {
          num_ = Num::Point;
          ++pos_;
          continue;
        }
        if (p[pos_] == 'e' || p[pos_] == 'E') {
          num_ = Num::E;
          ++pos_;
          continue;
        }
        break;
      case Num::Point:
        if (!is_digit(p[pos_])) return Step::Fail;
        num_ = Num::Frac;
        ++pos_;
        continue;
      case Num::Frac:
        digits();
        if (pos_ >= n) continue;
        if (p[pos_] == 'e' || p[pos_] == 'E') {
          num_ = Num::E;
          ++pos_;
          continue;
        }
        break;
      case Num::E:
        if (p[pos_] == '+' || p[pos_] == '-') {
          num_ = Num::ESign;
          ++pos_;
          continue;
        }
        [[fallthrough]];
      case Num::ESign:
        if (!is_digit(p[pos_])) return Step::Fail;
        num_ = Num::Exp;
        ++pos_;
        continue;
      case Num::Exp:
        digits();
        if (pos_ >= n) continue;
        break;
    }
    // The character at pos_ is not part of the number.
    append(out, s_.substr(start, pos_ - start));
    return Step::Done;
  }
  append(out, s_.substr(start, pos_ - start));
  return Step::More;
}

Parser::Step Parser::literal_part() {
  if (literal_matched_ == 0 && s_.size() - pos_ >= literal_.size()) {
    if (s_.substr(pos_, literal_.size()) != literal_) return Step::Fail;
    pos_ += literal_.size();
    return Step::Done;
  }
  while (literal_matched_ < literal_.size()) {
    if (pos_ >= s_.size()) return Step::More;
    if (s_[pos_] != literal_[literal_matched_]) return Step::Fail;
    ++pos_;
    ++literal_matched_;
  }
  return Step::Done;
}

void Parser::end_token() {
  const Token token = token_;
  token_ = Token::None;
  switch (token) {
    case Token::ValueString:
      complete(Value::borrowed_string(arena_.copy(scratch_)));
      scratch_.clear();
      break;
    case Token::KeyString:
      stack_.back().key = arena_.copy(key_scratch_);
      key_scratch_.clear();
      expect_ = Expect::Colon;
      break;
    case Token::Number:
      complete(Value::borrowed_number(arena_.copy(scratch_)));
      scratch_.clear();
      break;
    case Token::Literal:
      if (literal_[0] == 't') {
        complete(Value::boolean(true));
      } else if (literal_[0] == 'f') {
        complete(Value::boolean(false));
      } else {
        complete(Value::null());
      }
      break;
    case Token::None:
      break;
  }
}

bool Parser::run() {
  while (true) {
    if (token_ != Token::None) {
      Step step = Step::Fail;
      switch (token_) {
        case Token::ValueString: step = string_part(scratch_); break;
        case Token::KeyString: step = string_part(key_scratch_); break;
        case Token::Number: step = number_part(scratch_); break;
        case Token::Literal: step = literal_part(); break;
        case Token::None: break;
      }
      if (step == Step::More) return true;
      if (step == Step::Fail) return fail(JsonError::Malformed);
      end_token();
    }
    skip_ws();
    if (pos_ >= s_.size()) return true;
    // Only whitespace may follow the value.
    if (done_) return fail(JsonError::Malformed);
    const char c = s_[pos_];
    switch (expect_) {
      case Expect::ValueOrClose:
        if (c == ']') {
          ++pos_;
          close_container();
          break;
        }
        [[fallthrough]];
      case Expect::Value:
        if (c == '{' || c == '[') {
          if (stack_.size() >= options_.max_depth) return fail(JsonError::TooDeep);
          ++pos_;
          open_container(c == '{');
          expect_ = c == '{' ? Expect::KeyOrClose : Expect::ValueOrClose;
        } else if (c == '"') {
          // Tokens are read on the spot; only one cut by the end of the
          // piece is left to go on with the next.
          ++pos_;
          const std::size_t start = pos_;
          str_ = Str::Plain;
          if (const Step step = string_part(scratch_); step != Step::Done) {
            token_ = Token::ValueString;
            return step == Step::More ? true : fail(JsonError::Malformed);
          }
          complete(Value::borrowed_string(keep(scratch_, start, 1)));
          scratch_.clear();
        } else if (c == '-' || is_digit(c)) {
          const std::size_t start = pos_;
          num_ = Num::Start;
          if (const Step step = number_part(scratch_); step != Step::Done) {
            token_ = Token::Number;
            return step == Step::More ? true : fail(JsonError::Malformed);
          }
          complete(Value::borrowed_number(keep(scratch_, start, 0)));
          scratch_.clear();
        } else if (c == 't' || c == 'f' || c == 'n') {
          token_ = Token::Literal;
          literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
          literal_matched_ = 0;
        } else {
          return fail(JsonError::Malformed);
        }
        break;
      case Expect::KeyOrClose:
        if (c == '}') {
          ++pos_;
          close_container();
          break;
        }
        [[fallthrough]];
      case Expect::Key:
        if (c != '"') return fail(JsonError::Malformed);
        ++pos_;
        str_ = Str::Plain;
        {
          const std::size_t start = pos_;
          if (const Step step = string_part(key_scratch_); step != Step::Done) {
            token_ = Token::KeyString;
            return step == Step::More ? true : fail(JsonError::Malformed);
          }
          stack_.back().key = keep(key_scratch_, start, 1);
        }
        key_scratch_.clear();
        expect_ = Expect::Colon;
        break;
      case Expect::Colon:
        if (c != ':') return fail(JsonError::Malformed);
        ++pos_;
        expect_ = Expect::Value;
        break;
      case Expect::CommaOrClose: {
        const bool in_object = stack_.back().object;
        ++pos_;
        if (c == ',') {
          expect_ = in_object ? Expect::Key : Expect::Value;
        } else if ((c == '}' && in_object) || (c == ']' && !in_object)) {
          close_container();
        } else {
          return fail(JsonError::Malformed);
        }
        break;
      }
    }
  }
}

void Parser::feed(std::string_view piece) {
  // The size limit holds over the whole input and outranks any other
  // failure, as if the input had been measured before it was read.
  if (failed_ && error_ == JsonError::TooLarge) return;
  // Lengths and counts in a document are kept in 32 bits.
  const std::size_t limit = std::min<std::size_t>(options_.max_bytes, std::numeric_limits<std::uint32_t>::max());
  if (fed_ > limit || piece.size() > limit - fed_) {
    fail(JsonError::TooLarge);
    return;
  }
  fed_ += piece.size();
  if (failed_) return;
  s_ = piece;
  pos_ = 0;
  run();
  s_ = {};
  pos_ = 0;
}

JsonResult<Value> Parser::finish() {
  if (failed_) return std::unexpected(error_);
  if (token_ == Token::Number &&
      (num_ == Num::Zero || num_ == Num::Int || num_ == Num::Frac || num_ == Num::Exp)) {
    end_token();
  }
  if (token_ != Token::None || !done_) {
    fail(JsonError::Malformed);
    return std::unexpected(error_);
  }
  return std::move(root_);
}

void Parser::wipe_partial() {
  if (wiped_) return;
  wiped_ = true;
  wipe_working();
  root_.wipe();
  arena_.wipe();
}

void Parser::wipe_working() {
  // Values waiting on the stacks hold only views into the arena, but a
  // boolean's value is their own.
  for (Value& item : items_) item.wipe();
  for (Member& member : members_) member.value.wipe();
  wipe_string(scratch_);
  wipe_string(key_scratch_);
  unit_ = 0;
  high_ = 0;
}

}  // namespace detail

JsonResult<Document> parse(std::string_view text, const ParseOptions& options) {
  detail::Parser parser(options);
  parser.feed(text);
  auto root = parser.finish();
  if (!root) {
    if (options.wipe) parser.wipe_partial();
    return std::unexpected(root.error());
  }
  if (options.wipe) parser.wipe_working();
  return Document(std::move(*root), parser.take_arena(), options.wipe);
}

namespace {

// What a stream parser is fed goes away once read: nothing may refer to it.
ParseOptions without_borrowing(ParseOptions options) {
  options.borrow_input = false;
  return options;
}

}  // namespace

StreamParser::StreamParser(const ParseOptions& options)
    : parser_(std::make_unique<detail::Parser>(without_borrowing(options))), wipe_(options.wipe) {}

StreamParser::StreamParser(StreamParser&& other) noexcept = default;

StreamParser::~StreamParser() {
  if (parser_ != nullptr && wipe_) parser_->wipe_partial();
}

JsonResult<void> StreamParser::feed(std::string_view piece) {
  if (parser_ == nullptr) return std::unexpected(JsonError::Malformed);
  parser_->feed(piece);
  if (!parser_->failed()) return {};
  if (wipe_) parser_->wipe_partial();
  return std::unexpected(parser_->error());
}

JsonResult<Document> StreamParser::finish() {
  if (parser_ == nullptr) return std::unexpected(JsonError::Malformed);
  auto root = parser_->finish();
  if (!root) {
    if (wipe_) parser_->wipe_partial();
    parser_.reset();
    return std::unexpected(root.error());
  }
  if (wipe_) parser_->wipe_working();
  Document document(std::move(*root), parser_->take_arena(), wipe_);
  parser_.reset();
  return document;
}

}  // namespace sc::json
