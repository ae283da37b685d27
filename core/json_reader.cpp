// The strict JSON reader: a loop over an explicit stack of open containers.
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

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options) : s_(text), options_(options) {}

  JsonResult<Value> run();
  Arena take_arena() { return std::move(arena_); }
  // Wipes what the parser holds besides the finished document: all of it
  // after a failure, the scratch and working stacks after a success.
  void wipe_partial();
  void wipe_working();

 private:
  enum class Expect : std::uint8_t { Value, ValueOrClose, KeyOrClose, Key, Colon, CommaOrClose };
  // An open container: its finished values wait on the parser's shared
  // stacks (from `first` on) until it closes and moves them to the arena.
  struct Frame {
    bool object = false;
    std::size_t first = 0;
    std::string_view key;  // the member key waiting for its value (in the arena)
  };

  void skip_ws() {
    while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
  }
  bool parse_string(std::string& out);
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
  bool parse_unicode_escape(std::uint32_t& unit);
  bool parse_number(std::string& out);
  bool parse_literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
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

  std::string_view s_;
  const ParseOptions& options_;
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
  // The finished values of all open arrays and objects, innermost last.
  std::vector<Value> items_;
  std::vector<Member> members_;
  Arena arena_;
  Value root_;
  bool done_ = false;
  Expect expect_ = Expect::Value;
  std::string scratch_;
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

bool Parser::parse_unicode_escape(std::uint32_t& unit) {
  // At the 'u' of "\uXXXX".
  if (pos_ + 5 > s_.size()) return false;
  unit = 0;
  for (std::size_t i = 1; i <= 4; ++i) {
    const int d = hex_digit(s_[pos_ + i]);
    if (d < 0) return false;
    unit = unit << 4 | static_cast<std::uint32_t>(d);
  }
  pos_ += 5;
  return true;
}

bool Parser::parse_string(std::string& out) {
  // At the opening quotation mark.
  ++pos_;
  // Most strings are plain ASCII without escapes: take that run at once
  // (and, when it ends the string, with one allocation of its exact size).
  const std::size_t run = plain_run(pos_);
  if (pos_ + run < s_.size() && s_[pos_ + run] == '"') {
    out.assign(s_.data() + pos_, run);
    pos_ += run + 1;
    return true;
  }
  out.assign(s_.data() + pos_, run);
  pos_ += run;
  while (true) {
    if (pos_ >= s_.size()) return false;
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (++pos_ >= s_.size()) return false;
      const char e = s_[pos_];
      switch (e) {
        case '"': out.push_back('"'); ++pos_; break;
        case '\\': out.push_back('\\'); ++pos_; break;
        case '/': out.push_back('/'); ++pos_; break;
        case 'b': out.push_back('\b'); ++pos_; break;
        case 'f': out.push_back('\f'); ++pos_; break;
        case 'n': out.push_back('\n'); ++pos_; break;
        case 'r': out.push_back('\r'); ++pos_; break;
        case 't': out.push_back('\t'); ++pos_; break;
        case 'u': {
          std::uint32_t unit = 0;
          if (!parse_unicode_escape(unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // lone low surrogate
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return false;
            ++pos_;
            std::uint32_t low = 0;
            if (!parse_unicode_escape(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, unit);
          break;
        }
        default:
          return false;
      }
      continue;
    }
    if (c < 0x80) {
      const std::size_t plain = plain_run(pos_);
      out.append(s_.data() + pos_, plain);
      pos_ += plain;
      continue;
    }
    // A multi-byte UTF-8 sequence: exact lead and continuation ranges, which
    // rule out overlong forms, encoded surrogates and values past U+10FFFF.
    std::size_t extra = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c == 0xE0) {
      extra = 2, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      extra = 2;
    } else if (c == 0xED) {
      extra = 2, hi = 0x9F;
    } else if (c == 0xF0) {
      extra = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      extra = 3;
    } else if (c == 0xF4) {
      extra = 3, hi = 0x8F;
    } else {
      return false;
    }
    if (pos_ + extra >= s_.size()) return false;
    for (std::size_t i = 1; i <= extra; ++i) {
      const auto b = static_cast<unsigned char>(s_[pos_ + i]);
      const unsigned char min = i == 1 ? lo : 0x80;
      const unsigned char max = i == 1 ? hi : 0xBF;
      if (b < min || b > max) return false;
    }
    out.append(s_.substr(pos_, extra + 1));
    pos_ += extra + 1;
  }
}

bool Parser::parse_number(std::string& out) {
  const std::size_t start = pos_;
  auto digit = [&](std::size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
  if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
  if (!digit(pos_)) return false;
  if (s_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    if (!digit(pos_)) return false;
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (!digit(pos_)) return false;
    while (digit(pos_)) ++pos_;
  }
  out.assign(s_.substr(start, pos_ - start));
  return true;
}

JsonResult<Value> Parser::run() {
  // Lengths and counts are kept in 32 bits.
  if (s_.size() > options_.max_bytes || s_.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(JsonError::TooLarge);
  while (!done_) {
    skip_ws();
    if (pos_ >= s_.size()) return std::unexpected(JsonError::Malformed);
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
          if (stack_.size() >= options_.max_depth) return std::unexpected(JsonError::TooDeep);
          ++pos_;
          open_container(c == '{');
          expect_ = c == '{' ? Expect::KeyOrClose : Expect::ValueOrClose;
        } else if (c == '"') {
          if (!parse_string(scratch_)) return std::unexpected(JsonError::Malformed);
          complete(Value::borrowed_string(arena_.copy(scratch_)));
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          if (!parse_number(scratch_)) return std::unexpected(JsonError::Malformed);
          complete(Value::borrowed_number(arena_.copy(scratch_)));
        } else if (parse_literal("true")) {
          complete(Value::boolean(true));
        } else if (parse_literal("false")) {
          complete(Value::boolean(false));
        } else if (parse_literal("null")) {
          complete(Value::null());
        } else {
          return std::unexpected(JsonError::Malformed);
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
        if (c != '"' || !parse_string(scratch_)) return std::unexpected(JsonError::Malformed);
        stack_.back().key = arena_.copy(scratch_);
        expect_ = Expect::Colon;
        break;
      case Expect::Colon:
        if (c != ':') return std::unexpected(JsonError::Malformed);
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
          return std::unexpected(JsonError::Malformed);
        }
        break;
      }
    }
  }
  skip_ws();
  if (pos_ != s_.size()) return std::unexpected(JsonError::Malformed);
  return std::move(root_);
}

void Parser::wipe_partial() {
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
}

}  // namespace

JsonResult<Document> parse(std::string_view text, const ParseOptions& options) {
  Parser parser(text, options);
  auto root = parser.run();
  if (!root) {
    if (options.wipe) parser.wipe_partial();
    return std::unexpected(root.error());
  }
  if (options.wipe) parser.wipe_working();
  return Document(std::move(*root), parser.take_arena(), options.wipe);
}

}  // namespace sc::json
