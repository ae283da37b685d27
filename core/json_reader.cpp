// The strict JSON reader: a loop over an explicit stack of open containers.
#include <algorithm>
#include <charconv>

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
  void wipe_partial();

 private:
  enum class Expect : std::uint8_t { Value, ValueOrClose, KeyOrClose, Key, Colon, CommaOrClose };
  struct Frame {
    Value container;
    std::string key;  // the member key waiting for its value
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
  // Records repeat their shape: a container starts with room for as many
  // values as the last one of its kind at its depth held (up to a small
  // cap), which spares most reallocations of small objects and arrays.
  void open_container(bool object) {
    const std::size_t depth = stack_.size();
    if (hints_.size() <= depth) hints_.resize(depth + 1);
    Value container = object ? Value::object() : Value::array();
    const std::size_t hint = object ? hints_[depth].object : hints_[depth].array;
    if (hint != 0) {
      if (object) {
        container.members().reserve(hint);
      } else {
        container.items().reserve(hint);
      }
    }
    stack_.push_back(Frame{std::move(container), {}});
  }
  void close_container() {
    Value closed = std::move(stack_.back().container);
    stack_.pop_back();
    Hint& hint = hints_[stack_.size()];
    if (closed.is_object()) {
      hint.object = static_cast<std::uint8_t>(std::min<std::size_t>(closed.members().size(), kMaxHint));
    } else {
      hint.array = static_cast<std::uint8_t>(std::min<std::size_t>(closed.items().size(), kMaxHint));
    }
    complete(std::move(closed));
  }
  struct Hint {
    std::uint8_t object = 0;
    std::uint8_t array = 0;
  };
  static constexpr std::size_t kMaxHint = 16;
  std::vector<Hint> hints_;

  std::string_view s_;
  const ParseOptions& options_;
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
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
  if (top.container.is_array()) {
    top.container.items().push_back(std::move(v));
  } else {
    top.container.members().push_back(Member{std::move(top.key), std::move(v)});
    top.key.clear();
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
  if (s_.size() > options_.max_bytes) return std::unexpected(JsonError::TooLarge);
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
          complete(Value::string(std::move(scratch_)));
          scratch_ = std::string();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          if (!parse_number(scratch_)) return std::unexpected(JsonError::Malformed);
          complete(Value::number_text(std::move(scratch_)));
          scratch_ = std::string();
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
        if (c != '"' || !parse_string(stack_.back().key)) return std::unexpected(JsonError::Malformed);
        expect_ = Expect::Colon;
        break;
      case Expect::Colon:
        if (c != ':') return std::unexpected(JsonError::Malformed);
        ++pos_;
        expect_ = Expect::Value;
        break;
      case Expect::CommaOrClose: {
        const bool in_object = stack_.back().container.is_object();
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
  for (auto& frame : stack_) {
    frame.container.wipe();
    wipe_string(frame.key);
  }
  root_.wipe();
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
  return Document(std::move(*root), options.wipe);
}

}  // namespace sc::json
