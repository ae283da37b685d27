#include <algorithm>

#include "core/json.h"
#include "core/secret.h"

namespace sc::json {

Value Value::boolean(bool b) {
  Value v;
  v.data_ = b;
  return v;
}

Value Value::number(std::uint64_t n) {
  Value v;
  v.data_ = NumberText{std::to_string(n)};
  return v;
}

Value Value::number_text(std::string text) {
  Value v;
  v.data_ = NumberText{std::move(text)};
  return v;
}

Value Value::string(std::string text) {
  Value v;
  v.data_ = std::move(text);
  return v;
}

Value Value::array() {
  Value v;
  v.data_ = std::vector<Value>{};
  return v;
}

Value Value::object() {
  Value v;
  v.data_ = std::vector<Member>{};
  return v;
}

Value& Value::push(Value item) {
  auto& list = items();
  list.push_back(std::move(item));
  return list.back();
}

Value& Value::set(std::string key, Value item) {
  auto& list = members();
  list.push_back(Member{std::move(key), std::move(item)});
  return list.back().value;
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& list = members();
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

void Value::wipe_own_text() {
  switch (type()) {
    case Type::Number:
      wipe_string(std::get<NumberText>(data_).text);
      break;
    case Type::String:
      wipe_string(std::get<std::string>(data_));
      break;
    case Type::Object:
      for (auto& member : members()) wipe_string(member.key);
      break;
    case Type::Bool:
      data_ = false;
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
      Value* container = v;
      if (container->is_array()) {
        for (auto& item : container->items()) pending.push_back({&item, false});
      } else {
        for (auto& member : container->members()) pending.push_back({&member.value, false});
      }
      continue;
    }
    Value* done = v;
    pending.pop_back();
    done->wipe_own_text();
    done->data_ = std::monostate{};
  }
}

void Value::wipe() {
  // Iterative, so the depth of the tree does not matter.
  std::vector<Value*> pending{this};
  while (!pending.empty()) {
    Value* v = pending.back();
    pending.pop_back();
    v->wipe_own_text();
    if (v->is_array()) {
      for (auto& item : v->items()) pending.push_back(&item);
    } else if (v->is_object()) {
      for (auto& member : v->members()) pending.push_back(&member.value);
    }
  }
}

}  // namespace sc::json
