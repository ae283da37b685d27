/*
 * Implements the JSON value tree and the arena that parsed trees live in. A value refers to its
 * text, items or members through a pointer and a size; one built in code also holds an Owned block
 * that this pointer leads into, while a borrowed one has none and relies on memory kept alive
 * elsewhere. Copying always produces the owning kind. The arena hands out bytes from growing
 * blocks and may draw them from, and return them to, a shared ArenaBlocks. Wiping has to come
 * before release, since giving a block back resets the count of bytes to clear.
 */
#include <algorithm>
#include <deque>
#include <new>
#include <utility>

#include "core/json.h"
#include "core/secret.h"

namespace sc::json {

// What a value built in code owns: its text, or its items, or its members
// with their keys (each key at a fixed address, which its member refers to).
struct Value::Owned {
  std::string text;
  std::vector<Value> items;
  std::vector<Member> members;
  // Appending to a deque leaves its elements in place. A vector would move short strings,
  // characters included, when it grows, and the members' keys would dangle.
  std::deque<std::string> keys;
};

// Defined here, where Owned is complete, so that the delete runs its destructor.
void Value::FreeOwned::operator()(Owned* owned) const { delete owned; }

// Owned children are destroyed by recursion, so a very deep tree should go through
// wipe_and_release first. Borrowed values free nothing.
Value::~Value() = default;

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // `other` may be one of this value's own items: taken out first, before
    // what this value owns goes.
    Value taken(std::move(other));
    owned_.reset();
    take(taken);
  }
  return *this;
}

// Rebuilds the tree through the owning factories, so the result shares no memory with the source,
// whether that was owned or borrowed. Duplicate keys are kept in order. Recurses once per level of
// nesting.
Value::Value(const Value& other) {
  switch (other.type()) {
    case Type::Null:
      break;
    case Type::Bool:
      *this = boolean(other.bool_value());
      break;
    case Type::Number:
      *this = number_text(std::string(other.number_token()));
      break;
    case Type::String:
      *this = string(std::string(other.string_value()));
      break;
    case Type::Array:
      *this = array();
      owned_->items.reserve(other.size_);
      for (const Value& item : other.items()) push(Value(item));
      break;
    case Type::Object:
      *this = object();
      owned_->members.reserve(other.size_);
      for (const Member& member : other.members()) set(std::string(member.key), Value(member.value));
      break;
  }
}

Value& Value::operator=(const Value& other) {
  // The copy is complete before anything here is released, so other may lie inside this value, and
  // a copy that throws leaves this value unchanged.
  if (this != &other) *this = Value(other);
  return *this;
}

Value Value::boolean(bool b) {
  Value v;
  v.type_ = Type::Bool;
  v.bool_ = b;
  return v;
}

// Kept as decimal text and not as a double, so 18446744073709551615 survives digit for digit.
Value Value::number(std::uint64_t n) { return number_text(std::to_string(n)); }

// The text is not checked; the caller must pass a valid JSON number.
Value Value::number_text(std::string text) {
  Value v = string(std::move(text));
  v.type_ = Type::Number;
  return v;
}

Value Value::string(std::string text) {
  Value v;
  v.type_ = Type::String;
  v.owned_.reset(new Owned());
  v.owned_->text = std::move(text);
  // Taken only after the text has reached its final place. Moving the Value later moves just the
  // pointer to Owned, so even a short string stored inside its own object keeps its address.
  v.data_ = v.owned_->text.data();
  // Sizes are stored as 32 bits, so a text or element count must stay below 2^32.
  v.size_ = static_cast<std::uint32_t>(v.owned_->text.size());
  return v;
}

Value Value::array() {
  Value v;
  v.type_ = Type::Array;
  v.owned_.reset(new Owned());
  return v;
}

Value Value::object() {
  Value v;
  v.type_ = Type::Object;
  v.owned_.reset(new Owned());
  return v;
}

Value Value::borrowed_number(std::string_view text) {
  Value v = borrowed_string(text);
  v.type_ = Type::Number;
  return v;
}

// Keeps only pointer and length: the bytes must outlive this value and any value moved from it.
Value Value::borrowed_string(std::string_view text) {
  Value v;
  v.type_ = Type::String;
  v.data_ = text.data();
  v.size_ = static_cast<std::uint32_t>(text.size());
  return v;
}

Value Value::borrowed_array(const Value* items, std::size_t count) {
  Value v;
  v.type_ = Type::Array;
  v.data_ = items;
  v.size_ = static_cast<std::uint32_t>(count);
  return v;
}

Value Value::borrowed_object(const Member* members, std::size_t count) {
  Value v;
  v.type_ = Type::Object;
  v.data_ = members;
  v.size_ = static_cast<std::uint32_t>(count);
  return v;
}

// Only for arrays made by array() or by copying; a borrowed array has no Owned to add to. Growth
// may move the items, so data_ is refreshed each time and the returned reference holds only until
// the next push.
Value& Value::push(Value item) {
  auto& list = owned_->items;
  list.push_back(std::move(item));
  data_ = list.data();
  size_ = static_cast<std::uint32_t>(list.size());
  return list.back();
}

// Appends without looking for an existing key; find and its backward search make the later
// duplicate win. The key is stored first because the member refers to the stored string. Has the
// same precondition as push.
Value& Value::set(std::string key, Value item) {
  owned_->keys.push_back(std::move(key));
  auto& list = owned_->members;
  list.push_back(Member{owned_->keys.back(), std::move(item)});
  data_ = list.data();
  size_ = static_cast<std::uint32_t>(list.size());
  return list.back().value;
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto list = members();
  // Searches from the end: after setting "a" to 1 and then to 2, this finds 2.
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

// Clears only what this value holds itself; children are left to the callers. Arrays and objects
// keep data_ and size_, because wipe still walks their children afterwards.
void Value::wipe_own_text() {
  switch (type()) {
    case Type::Number:
    case Type::String:
      // A parsed text lives in its document's arena, which is not const.
      wipe_memory(const_cast<void*>(data_), size_);
      if (owned_) wipe_string(owned_->text);
      data_ = nullptr;
      size_ = 0;
      break;
    case Type::Object:
      if (owned_) {
        for (auto& key : owned_->keys) wipe_string(key);
      } else {
        for (const Member& member : members()) wipe_memory(const_cast<char*>(member.key.data()), member.key.size());
      }
      break;
    case Type::Bool:
      bool_ = false;
      break;
    case Type::Array:
    case Type::Null:
      break;
  }
}

void Value::wipe_and_release() {
  // Children before their container, so each container is freed once its
  // items are wiped and freed; iterative, so depth does not matter.
  std::vector<std::pair<Value*, bool>> pending{{this, false}};
  while (!pending.empty()) {
    auto& [v, opened] = pending.back();
    if (!opened && (v->is_array() || v->is_object())) {
      opened = true;
      // Copied out because v is a reference into pending, which the pushes below may reallocate.
      Value* container = v;
      if (container->is_array()) {
        for (const Value& item : container->items()) pending.push_back({const_cast<Value*>(&item), false});
      } else {
        for (const Member& member : container->members())
          pending.push_back({const_cast<Value*>(&member.value), false});
      }
      continue;
    }
    Value* done = v;
    pending.pop_back();
    // Must precede the assignment below, which frees the owned text and keys.
    done->wipe_own_text();
    *done = Value();
  }
}

// Leaves the shape of the tree standing: containers keep their elements and values keep their
// types, with texts emptied.
void Value::wipe() {
  // Iterative, so the depth of the tree does not matter.
  std::vector<Value*> pending{this};
  while (!pending.empty()) {
    Value* v = pending.back();
    pending.pop_back();
    v->wipe_own_text();
    if (v->is_array()) {
      for (const Value& item : v->items()) pending.push_back(const_cast<Value*>(&item));
    } else if (v->is_object()) {
      for (const Member& member : v->members()) pending.push_back(const_cast<Value*>(&member.value));
    }
  }
}

namespace {

// The first block is small (most documents are short replies); later blocks
// double up to a cap, so a large document takes a handful of allocations.
constexpr std::size_t kFirstBlockBytes = 4096;
// Doubling from 4096 reaches this 8 MiB cap with the twelfth block.
constexpr std::size_t kLargestBlockBytes = 8u << 20;

}  // namespace

// Counts whole block sizes, and only blocks given back, not those an arena is using.
std::size_t ArenaBlocks::held() const {
  std::size_t bytes = 0;
  for (const ArenaBlock& block : free_) bytes += block.size;
  return bytes;
}

// The source loses its link to the shared blocks as well, so it has nothing to give back when it
// is destroyed.
Arena::Arena(Arena&& other) noexcept
    : blocks_(std::move(other.blocks_)), reuse_(std::exchange(other.reuse_, nullptr)) {
  other.blocks_.clear();
}

Arena& Arena::operator=(Arena&& other) noexcept {
  if (this != &other) {
    // Runs while reuse_ still names the place the old blocks came from.
    give_back();
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
    reuse_ = std::exchange(other.reuse_, nullptr);
  }
  return *this;
}

void Arena::give_back() {
  if (reuse_ != nullptr && !blocks_.empty()) {
    std::vector<ArenaBlock>& free = reuse_->free_;
    for (ArenaBlock& block : blocks_) {
      // Starts the block afresh for its next arena. The extent that wipe relies on is lost here,
      // so any wipe must come earlier.
      block.used = 0;
      free.push_back(std::move(block));
    }
    // allocate takes the first block that is large enough, which is the smallest such block only
    // in ascending order.
    std::sort(free.begin(), free.end(), [](const ArenaBlock& a, const ArenaBlock& b) { return a.size < b.size; });
  }
  blocks_.clear();
}

void* Arena::allocate(std::size_t bytes, std::size_t align) {
  const auto fits = [&](const ArenaBlock& block) {
    // Rounds up to the alignment: with 13 bytes used and an alignment of 8, the next value starts
    // at 16.
    const std::size_t at = (block.used + align - 1) / align * align;
    return at <= block.size && block.size - at >= bytes;
  };
  // Only the last block is tried; space left at the end of earlier ones stays unused.
  if (blocks_.empty() || !fits(blocks_.back())) {
    const std::size_t next =
        blocks_.empty() ? kFirstBlockBytes : std::min(blocks_.back().size * 2, kLargestBlockBytes);
    // A request larger than the next step, even one above the cap, gets a block of its own size.
    const std::size_t size = std::max(next, bytes);
    std::vector<ArenaBlock>* free = reuse_ != nullptr ? &reuse_->free_ : nullptr;
    // The smallest block given back that is as large as the next one.
    auto reused = free != nullptr ? std::find_if(free->begin(), free->end(),
                                                 [size](const ArenaBlock& block) { return block.size >= size; })
                                  : std::vector<ArenaBlock>::iterator();
    if (free != nullptr && reused != free->end()) {
      blocks_.push_back(std::move(*reused));
      // Erasing keeps the remaining blocks in ascending order, so no new sort is needed.
      free->erase(reused);
    } else {
      // Not zero-filled: only the bytes handed out are ever used. A new
      // block is aligned for any value.
      blocks_.push_back(ArenaBlock{std::make_unique_for_overwrite<std::byte[]>(size), size, 0});
    }
  }
  ArenaBlock& block = blocks_.back();
  block.used = (block.used + align - 1) / align * align;
  void* at = block.bytes.get() + block.used;
  block.used += bytes;
  return at;
}

std::string_view Arena::copy(std::string_view text) {
  // An empty text takes no space and yields a view with a null pointer.
  if (text.empty()) return {};
  char* at = static_cast<char*>(allocate(text.size(), 1));
  std::copy(text.begin(), text.end(), at);
  return {at, text.size()};
}

void Arena::wipe() {
  // Covers the bytes handed out, up to used, and leaves the blocks and their counts as they are,
  // so existing views stay readable.
  for (ArenaBlock& block : blocks_) wipe_memory(block.bytes.get(), block.used);
}

}  // namespace sc::json
