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
    switch (done->type()) {
      case Type::Number:
        wipe_string(std::get<NumberText>(done->data_).text);
        break;
      case Type::String:
        wipe_string(std::get<std::string>(done->data_));
        break;
      case Type::Object:
        for (auto& member : done->members()) wipe_string(member.key);
        break;
      case Type::Array:
      case Type::Bool:
      case Type::Null:
        break;
    }
    done->data_ = std::monostate{};
  }
}

void Value::wipe() {
  // Iterative, so the depth of the tree does not matter.
  std::vector<Value*> pending{this};
  while (!pending.empty()) {
    Value* v = pending.back();
    pending.pop_back();
    switch (v->type()) {
      case Type::Number:
        wipe_string(std::get<NumberText>(v->data_).text);
        break;
      case Type::String:
        wipe_string(std::get<std::string>(v->data_));
        break;
      case Type::Array:
        for (auto& item : v->items()) pending.push_back(&item);
        break;
      case Type::Object:
        for (auto& member : v->members()) {
          wipe_string(member.key);
          pending.push_back(&member.value);
        }
        break;
      case Type::Bool:
        v->data_ = false;
        break;
      case Type::Null:
        break;
    }
  }
}

}  // namespace sc::json
