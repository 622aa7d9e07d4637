// The texts of errors that name what they are about (a folder, what is in the way): an
// error code holds a number alone, so its category keeps each text once and its codes
// stand for them.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamri::platform {

// A few texts in a run (the same failure again is the same text); past `bound` a new text
// is no longer kept, and its error says only why, as its category words it.
class KeptTexts {
 public:
  explicit KeptTexts(std::size_t bound) : bound_(bound) {}

  // The code that stands for `text`, from 1 on; 0 when it is new and the bound is reached.
  int code_of(std::string text) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < texts_.size(); ++i)
      if (texts_[i] == text) return static_cast<int>(i + 1);
    if (texts_.size() == bound_) return 0;
    texts_.push_back(std::move(text));
    return static_cast<int>(texts_.size());
  }

  // The text `code` stands for, if it is one of these.
  std::optional<std::string> text_of(int code) const {
    std::lock_guard lock(mutex_);
    const auto index = static_cast<std::size_t>(code - 1);
    if (code < 1 || index >= texts_.size()) return std::nullopt;
    return texts_[index];
  }

 private:
  std::size_t bound_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> texts_;
};

}  // namespace tamri::platform
