#pragma once
// A secret text (a password, a key, a session id) whose bytes are wiped when it is dropped or
// replaced, so that they do not linger in freed memory. Never printed or logged.
#include <openssl/crypto.h>

#include <string>
#include <string_view>
#include <utility>

namespace brivane {

class Secret {
 public:
  Secret() = default;
  Secret(std::string text) : text_(std::move(text)) {}  // NOLINT: taking a text in is the point
  Secret(const char* text) : text_(text) {}             // NOLINT
  Secret(const Secret& other) : text_(other.text_) {}
  Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.Wipe(); }
  Secret& operator=(const Secret& other) {
    if (this != &other) {
      Wipe();
      text_ = other.text_;
    }
    return *this;
  }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      Wipe();
      text_ = std::move(other.text_);
      other.Wipe();
    }
    return *this;
  }
  ~Secret() { Wipe(); }

  const std::string& Reveal() const { return text_; }
  std::string_view View() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }
  // Compares with any text; Secret == Secret compares through View().
  bool operator==(std::string_view other) const { return text_ == other; }

  // Wipes the whole buffer (capacity included: a shorter text may have been assigned) and empties it.
  void Wipe() {
    if (text_.capacity() > 0) OPENSSL_cleanse(text_.data(), text_.capacity());
    text_.clear();
  }

 private:
  std::string text_;
};

}  // namespace brivane
