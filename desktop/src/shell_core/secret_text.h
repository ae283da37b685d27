#pragma once
// A text that holds a secret (a password, a recovery code, the recovery sheet,
// an invitation link): its buffer is overwritten with zeros, the used bytes and
// then the whole capacity, whenever it is replaced, moved from or destroyed.
// It is never copied by accident: copying is an explicit clone().
#include <string>
#include <string_view>
#include <utility>

#include "core/secret.h"

namespace sc::shell {

class SecretText {
 public:
  SecretText() = default;
  // Takes the buffer of `text` over; the caller's string is left wiped and
  // empty (a short text lives inside the string object itself).
  explicit SecretText(std::string&& text) : text_(std::move(text)) { wipe_string(text); }
  // Copies `text` into a new buffer; the caller still wipes its own copy.
  static SecretText copy_of(std::string_view text) { return SecretText(std::string(text)); }
  ~SecretText() { wipe_string(text_); }

  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { wipe_string(other.text_); }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe_string(text_);
      text_ = std::move(other.text_);
      wipe_string(other.text_);
    }
    return *this;
  }

  [[nodiscard]] SecretText clone() const { return copy_of(text_); }
  [[nodiscard]] std::string_view view() const { return text_; }
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] bool empty() const { return text_.empty(); }
  [[nodiscard]] std::size_t size() const { return text_.size(); }
  // Wipes and empties the text.
  void wipe() { wipe_string(text_); }
  bool operator==(std::string_view other) const { return text_ == other; }

 private:
  std::string text_;
};

}  // namespace sc::shell
