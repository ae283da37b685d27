#pragma once
// The project's own strict JSON reader and compact writer.
//
// Reading: exactly one value, optionally surrounded by JSON whitespace; strict
// strings (standard escapes, surrogate pairs, no raw control characters, valid
// UTF-8); numbers kept as their text so each field checks its own width;
// non-recursive with a nesting cap, so a deep "[[[[..." fails cleanly.
// The input is read whole (parse) or in pieces as it arrives (StreamParser),
// with the same results.
// Records are then bound to their declared field lists with bind_record.
//
// Writing: compact, no whitespace; records field by field in declaration
// order; generic values with object keys in ascending byte order.
#include <array>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace sc::json {

enum class JsonError : std::uint8_t {
  Malformed,    // not well-formed JSON, or trailing text
  TooLarge,     // input longer than the caller allows
  TooDeep,      // nesting beyond the cap
  WrongType,    // a value of another type than the field wants
  OutOfRange,   // a number with sign, fraction, exponent, or too wide for its field
  Duplicate,    // a declared member given twice
  Unknown,      // a member the record refuses
  Missing,      // a required member absent
  BadLength,    // an array of the wrong length
  BadName,      // an enumeration name that is not one of the declared ones
};

template <typename T>
using JsonResult = std::expected<T, JsonError>;

enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Member;

// A JSON value. A value built in code (request bodies) owns its text and its
// items; a parsed value refers to the storage of its Document (one arena for
// the whole tree), so it lives no longer than that document.
class Value {
 public:
  Value() = default;
  ~Value();
  Value(Value&& other) noexcept { take(other); }
  Value& operator=(Value&& other) noexcept;
  // A copy owns all it holds, whatever the original refers to.
  Value(const Value& other);
  Value& operator=(const Value& other);

  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value number(std::uint64_t n);
  // A number from its JSON text (the caller guarantees it is well-formed).
  static Value number_text(std::string text);
  static Value string(std::string text);
  static Value array();
  static Value object();

  // Values that refer to storage which outlives them (a document's arena):
  // the reader builds its trees from these.
  static Value borrowed_number(std::string_view text);
  static Value borrowed_string(std::string_view text);
  static Value borrowed_array(const Value* items, std::size_t count);
  static Value borrowed_object(const Member* members, std::size_t count);

  Type type() const { return type_; }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_number() const { return type() == Type::Number; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Valid only for the matching type; a view lives as long as the value.
  bool bool_value() const { return bool_; }
  std::string_view number_token() const { return text(); }
  std::string_view string_value() const { return text(); }
  std::span<const Value> items() const { return {static_cast<const Value*>(data_), size_}; }
  std::span<const Member> members() const;
  // The same for changing items and members in place.
  std::span<Value> items() { return {static_cast<Value*>(const_cast<void*>(data_)), size_}; }
  std::span<Member> members();

  // Building generic values (request bodies): append an item or a member.
  Value& push(Value item);
  Value& set(std::string key, Value item);
  // The member's value by key; the last one wins, as for generic values.
  const Value* find(std::string_view key) const;

  // Overwrites every text and number it holds with zeros, then empties it.
  void wipe();
  // The same, freeing each part once it is wiped (one walk over the tree
  // instead of wiping and then destroying); leaves a null.
  void wipe_and_release();

 private:
  struct Owned;
  struct FreeOwned {
    void operator()(Owned* owned) const;
  };
  std::string_view text() const { return {static_cast<const char*>(data_), size_}; }
  // Wipes the text this value holds itself (a string, a number, the keys of
  // an object it owns), not its children's.
  void wipe_own_text();
  void take(Value& other) noexcept {
    type_ = other.type_;
    bool_ = other.bool_;
    size_ = other.size_;
    data_ = other.data_;
    owned_ = std::move(other.owned_);
    other.type_ = Type::Null;
    other.bool_ = false;
    other.size_ = 0;
    other.data_ = nullptr;
  }

  Type type_ = Type::Null;
  bool bool_ = false;
  std::uint32_t size_ = 0;      // bytes of text, or items or members
  const void* data_ = nullptr;  // the text, the first item or the first member
  std::unique_ptr<Owned, FreeOwned> owned_;  // for a value built in code
};

struct Member {
  std::string_view key;  // stored with the object (or its document)
  Value value;
};

inline std::span<const Member> Value::members() const { return {static_cast<const Member*>(data_), size_}; }
inline std::span<Member> Value::members() { return {static_cast<Member*>(const_cast<void*>(data_)), size_}; }

struct ArenaBlock {
  std::unique_ptr<std::byte[]> bytes;
  std::size_t size = 0;
  std::size_t used = 0;
};

// Blocks that finished arenas give back for later ones, so that a caller
// parsing large documents again and again reuses the same memory instead of
// taking fresh pages each time. A block comes back with its used bytes
// wiped when its document wiped itself (a document that does not wipe holds
// nothing secret). Lent to one arena at a time; it must outlive the arenas
// (and so the documents) it is lent to.
class ArenaBlocks {
 public:
  ArenaBlocks() = default;
  ArenaBlocks(const ArenaBlocks&) = delete;
  ArenaBlocks& operator=(const ArenaBlocks&) = delete;
  // Bytes held for reuse.
  std::size_t held() const;

 private:
  friend class Arena;
  std::vector<ArenaBlock> free_;  // smallest first
};

// Storage of a parsed document: a few large blocks instead of one heap
// allocation per string, number or container. Addresses stay fixed.
class Arena {
 public:
  Arena() = default;
  // Takes its blocks from `reuse` where it can and gives them back when it
  // goes.
  explicit Arena(ArenaBlocks* reuse) : reuse_(reuse) {}
  ~Arena() { give_back(); }
  Arena(Arena&& other) noexcept;
  Arena& operator=(Arena&& other) noexcept;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Room for `bytes` bytes at a multiple of `align` (a power of two up to
  // alignof(std::max_align_t)).
  void* allocate(std::size_t bytes, std::size_t align);
  std::string_view copy(std::string_view text);
  // Overwrites every byte handed out with zeros.
  void wipe();
  bool empty() const { return blocks_.empty(); }

 private:
  void give_back();
  std::vector<ArenaBlock> blocks_;
  ArenaBlocks* reuse_ = nullptr;
};

struct ParseOptions {
  std::size_t max_bytes = 64u << 20;
  std::size_t max_depth = 64;
  // Wipe everything the document held when it is destroyed (and, on a
  // failed parse, whatever was read so far).
  bool wipe = false;
  // Where the document's arena takes its blocks from and gives them back.
  ArenaBlocks* blocks = nullptr;
  // parse() only: strings without escapes, keys and numbers refer to the
  // input where it holds them as they stand, instead of a copy in the arena.
  // The input must then outlive the document and stays the caller's to
  // wipe; with wipe on it must be writable, as the document's wipe may
  // overwrite parts of it too.
  bool borrow_input = false;
};

// A parsed value with the storage it refers to; it can wipe itself when it
// goes away.
class Document {
 public:
  Document() = default;
  Document(Value root, bool wipe) : root_(std::move(root)), wipe_(wipe) {}
  Document(Value root, Arena arena, bool wipe) : arena_(std::move(arena)), root_(std::move(root)), wipe_(wipe) {}
  ~Document() { release(); }
  Document(Document&& other) noexcept
      : arena_(std::move(other.arena_)), root_(std::move(other.root_)), wipe_(other.wipe_) {}
  Document& operator=(Document&& other) noexcept {
    if (this != &other) {
      release();
      arena_ = std::move(other.arena_);
      root_ = std::move(other.root_);
      wipe_ = other.wipe_;
    }
    return *this;
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Value& root() const { return root_; }
  Value& root() { return root_; }

 private:
  void release() {
    if (wipe_) {
      // A parsed tree lives in the arena: wiping its blocks wipes all of it.
      if (arena_.empty()) {
        root_.wipe_and_release();
      } else {
        arena_.wipe();
        root_.wipe();
      }
    }
    root_ = Value();
    arena_ = Arena();
  }

  Arena arena_;  // before the root, which refers to it
  Value root_;
  bool wipe_ = false;
};

[[nodiscard]] JsonResult<Document> parse(std::string_view text, const ParseOptions& options = {});
[[nodiscard]] inline JsonResult<Document> parse(ByteView bytes, const ParseOptions& options = {}) {
  return parse(as_text(bytes), options);
}

namespace detail {
class Parser;
}

// The same reading fed in pieces as they arrive (from a connection, say):
// feed() each piece in order, then finish(). Whatever the split, the result
// and the error are those of parse() over the whole input; the input is read
// once, a token cut between two pieces going on where it stopped.
class StreamParser {
 public:
  explicit StreamParser(const ParseOptions& options = {});
  // With wipe on, a parse that failed or was never finished wipes what it read.
  ~StreamParser();
  StreamParser(StreamParser&& other) noexcept;
  StreamParser& operator=(StreamParser&&) = delete;
  StreamParser(const StreamParser&) = delete;
  StreamParser& operator=(const StreamParser&) = delete;

  // The next piece. An error means the parse has failed: finish() gives that
  // error, or TooLarge if later pieces take the input past max_bytes. The
  // caller may stop feeding at the first error.
  JsonResult<void> feed(std::string_view piece);
  JsonResult<void> feed(ByteView piece) { return feed(as_text(piece)); }
  // The input has ended. Call once; feeding afterwards fails.
  [[nodiscard]] JsonResult<Document> finish();

 private:
  std::unique_ptr<detail::Parser> parser_;
  bool wipe_ = false;
};

// ---- Typed reading of values -------------------------------------------

[[nodiscard]] JsonResult<std::uint64_t> read_u64(const Value& v);
[[nodiscard]] JsonResult<std::uint32_t> read_u32(const Value& v);
[[nodiscard]] JsonResult<std::uint8_t> read_u8(const Value& v);
[[nodiscard]] JsonResult<bool> read_bool(const Value& v);
[[nodiscard]] JsonResult<std::string> read_string(const Value& v);
// A string without copying it.
[[nodiscard]] JsonResult<std::string_view> read_string_view(const Value& v);
// A byte string from an array of integers 0 to 255; `exact` > 0 demands that
// many bytes.
[[nodiscard]] JsonResult<Bytes> read_byte_array(const Value& v, std::size_t exact = 0);
// Into caller memory of exactly out.size() bytes (for secrets).
[[nodiscard]] JsonResult<void> read_byte_array_into(const Value& v, std::span<std::uint8_t> out);
// An enumeration without data: its name as a string, or an object with one
// member named after the value whose value is null. Gives the name's index.
[[nodiscard]] JsonResult<std::size_t> read_enum(const Value& v, std::span<const std::string_view> names);

// A list read item by item with the reader of its element.
template <typename T, typename Reader>
[[nodiscard]] JsonResult<std::vector<T>> read_list(const Value& value, Reader reader) {
  if (!value.is_array()) return std::unexpected(JsonError::WrongType);
  std::vector<T> out;
  out.reserve(value.items().size());
  for (const auto& item : value.items()) {
    auto read = reader(item);
    if (!read) return std::unexpected(read.error());
    out.push_back(std::move(*read));
  }
  return out;
}

// ---- Records ------------------------------------------------------------

enum class UnknownMembers : std::uint8_t { Skip, Refuse };

enum class Presence : std::uint8_t {
  Required,  // must be given (a null is then refused by the typed reader)
  Optional,  // may be missing or null in the object form; given (maybe null) in the array form
  Trailing,  // has a default: may be missing, and may be left off the end of the array form
};

struct Field {
  std::string_view name;
  Presence presence = Presence::Required;
};

// A record bound to its declared fields: one slot per field. Records of up
// to kInlineFields fields keep their slots inline (no allocation per record).
class RecordView {
 public:
  static constexpr std::size_t kInlineFields = 16;
  explicit RecordView(std::size_t fields) : fields_(fields) {
    if (fields > kInlineFields) overflow_.assign(fields, nullptr);
  }
  // The field's value, or nullptr when it is missing or null.
  const Value* get(std::size_t field) const {
    const Value* v = slot(field);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  // The field's value as given (a null included); nullptr when missing.
  const Value* raw(std::size_t field) const { return slot(field); }
  // For required fields (bind_record guarantees they are there).
  const Value& at(std::size_t field) const { return *slot(field); }
  void set(std::size_t field, const Value* v) {
    if (fields_ > kInlineFields) {
      overflow_[field] = v;
    } else {
      inline_[field] = v;
    }
  }

 private:
  const Value* slot(std::size_t field) const {
    return fields_ > kInlineFields ? overflow_[field] : inline_[field];
  }
  std::size_t fields_ = 0;
  std::array<const Value*, kInlineFields> inline_{};
  std::vector<const Value*> overflow_;
};

// Binds an object (members in any order) or an array (values in declaration
// order) to the field list. A declared member twice, a refused unknown member,
// a missing required field, or an array of the wrong length fail.
[[nodiscard]] JsonResult<RecordView> bind_record(const Value& v, std::span<const Field> fields,
                                                 UnknownMembers unknown);

// ---- Writing ------------------------------------------------------------

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t reserve) { out_.reserve(reserve); }

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& u64(std::uint64_t n);
  Writer& boolean(bool b);
  Writer& null();
  // A byte string as an array of decimal byte values.
  Writer& byte_array(ByteView bytes);
  // A generic value: objects with keys in ascending byte order, the last of
  // duplicate keys winning.
  Writer& value(const Value& v);
  // Already written compact JSON, taken as one value.
  Writer& raw(std::string_view json);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  // Wipes what was written (used bytes, then capacity).
  void wipe();

 private:
  void before_value();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
};

// Appends a JSON string literal with the compact escapes.
void append_escaped(std::string& out, std::string_view text);
// The compact form of a generic value.
[[nodiscard]] std::string write_value(const Value& v);

}  // namespace sc::json
