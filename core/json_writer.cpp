// The compact JSON writer.
#include <algorithm>
#include <numeric>

#include "core/json.h"
#include "core/secret.h"

namespace sc::json {

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // Without this cast, a platform with signed char would see a UTF-8 byte such as 0xC3 as
    // negative, and the test below 0x20 would escape it. Bytes from 0x80 up are copied as they
    // are, and nothing here checks that they form valid UTF-8.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0F]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// first_ holds one flag per open container, true until its first member is written. A value that
// follows a key takes no comma, because key() has already placed it; a value outside every
// container returns before either flag is touched.
void Writer::before_value() {
  if (first_.empty()) return;
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

// Needs a matching begin_object(): the pop leaves the parent's flag on top, which begin_object()
// had already cleared through before_value().
Writer& Writer::end_object() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
  append_escaped(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  append_escaped(out_, text);
  return *this;
}

Writer& Writer::u64(std::uint64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::byte_array(ByteView bytes) {
  begin_array();
  for (std::uint8_t b : bytes) u64(b);
  return end_array();
}

// The text goes in unescaped and unchecked, so it must be exactly one complete JSON value.
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

Writer& Writer::value(const Value& v) {
  switch (v.type()) {
    case Type::Null: return null();
    case Type::Bool: return boolean(v.bool_value());
    case Type::Number: return raw(v.number_token());
    case Type::String: return string(v.string_value());
    case Type::Array:
      begin_array();
      for (const auto& item : v.items()) value(item);
      return end_array();
    case Type::Object: {
      const auto& members = v.members();
      // Indices are sorted, so the const members stay in place. Stability keeps equal keys in the
      // order they were added, which the skip below relies on: keys b, a, a give the order 1, 2,
      // 0, and member 1 is dropped.
      std::vector<std::size_t> order(members.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
      begin_object();
      for (std::size_t i = 0; i < order.size(); ++i) {
        // Of equal keys the last one added wins.
        if (i + 1 < order.size() && members[order[i]].key == members[order[i + 1]].key) continue;
        key(members[order[i]].key);
        value(members[order[i]].value);
      }
      return end_object();
    }
  }
  return *this;
}

void Writer::wipe() {
  wipe_string(out_);
  first_.clear();
  after_key_ = false;
}

std::string write_value(const Value& v) {
  Writer w;
  w.value(v);
  return w.take();
}

}  // namespace sc::json
