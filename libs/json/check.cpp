// Checking JSON text in one pass without building anything, and cutting the members of an
// object text out of it on the way.
#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/digits.h"
#include "json/json.h"
#include "json/scan.h"

namespace tamri::json {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a number as written reads as a finite double (read in the C locale, whatever
// the program's locale is).
bool finite_number(const char* begin, const char* end) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string token(begin, end);
  return std::isfinite(strtod_l(token.c_str(), nullptr, c_locale));
}

// One walk over a text. The nesting is kept as a string of '{' and '[' (no allocation
// for the first fifteen levels); `on_member` is called with the key (as written, quotes
// included) and the value of every member of an object at the top.
class Walk {
 public:
  Walk(std::string_view text, std::size_t max_depth)
      : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

  enum class Outcome : std::uint8_t { Ok, Malformed, TooDeep };

  template <class OnMember>
  Outcome run(OnMember&& on_member) {
    const char* key_begin = nullptr;
    const char* key_end = nullptr;
    const char* value_begin = nullptr;
    blanks();
  value:
    if (p_ == end_) return Outcome::Malformed;
    switch (*p_) {
      case '{':
      case '[': {
        if (nesting_.size() >= max_depth_) return Outcome::TooDeep;
        const char open = *p_++;
        nesting_.push_back(open);
        blanks();
        if (p_ != end_ && *p_ == (open == '{' ? '}' : ']')) {
          ++p_;
          nesting_.pop_back();
          goto after_value;
        }
        if (open == '[') goto value;
        goto key;
      }
      case '"':
        if (!string()) return Outcome::Malformed;
        goto after_value;
      case 't':
        if (!word("true")) return Outcome::Malformed;
        goto after_value;
      case 'f':
        if (!word("false")) return Outcome::Malformed;
        goto after_value;
      case 'n':
        if (!word("null")) return Outcome::Malformed;
        goto after_value;
      default:
        if (!number()) return Outcome::Malformed;
        goto after_value;
    }
  key:
    if (p_ == end_ || *p_ != '"') return Outcome::Malformed;
    {
      const char* quoted = p_;
      if (!string()) return Outcome::Malformed;
      const bool top = nesting_.size() == 1;
      if (top) {
        key_begin = quoted;
        key_end = p_;
      }
      blanks();
      if (p_ == end_ || *p_ != ':') return Outcome::Malformed;
      ++p_;
      blanks();
      if (top) value_begin = p_;
    }
    goto value;
  after_value:
    if (nesting_.size() == 1 && nesting_[0] == '{')
      on_member(std::string_view(key_begin, key_end - key_begin), std::string_view(value_begin, p_ - value_begin));
    if (nesting_.empty()) {
      blanks();
      return p_ == end_ ? Outcome::Ok : Outcome::Malformed;
    }
    blanks();
    if (p_ == end_) return Outcome::Malformed;
    if (*p_ == ',') {
      ++p_;
      blanks();
      if (nesting_.back() == '{') goto key;
      goto value;
    }
    if (*p_ != (nesting_.back() == '{' ? '}' : ']')) return Outcome::Malformed;
    ++p_;
    nesting_.pop_back();
    goto after_value;
  }

 private:
  void blanks() {
    while (p_ != end_ && is_blank(*p_)) ++p_;
  }

  bool word(std::string_view expected) {
    if (static_cast<std::size_t>(end_ - p_) < expected.size() || std::string_view(p_, expected.size()) != expected)
      return false;
    p_ += expected.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, and a double must hold it.
  bool number() {
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    const char* integer = p_;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    const std::size_t integer_digits = static_cast<std::size_t>(p_ - integer);
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    bool exponent = false;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      exponent = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    // Without an exponent, only more integer digits than the largest double has can
    // leave its range.
    return (!exponent && integer_digits <= 308) || finite_number(start, p_);
  }

  // Four hex digits after "\u" at p_; p_ moves past them.
  int code_unit() {
    if (end_ - p_ < 4) return -1;
    int unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit_value(p_[i]);
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    p_ += 4;
    return unit;
  }

  // The bytes that continue a UTF-8 sequence whose first continuation byte lies in
  // [low, high] (the rest in [0x80, 0xBF]).
  bool continuation(int count, unsigned char low, unsigned char high) {
    if (end_ - p_ < count) return false;
    for (int i = 0; i < count; ++i) {
      const auto byte = static_cast<unsigned char>(p_[i]);
      if (byte < (i == 0 ? low : 0x80) || byte > (i == 0 ? high : 0xBF)) return false;
    }
    p_ += count;
    return true;
  }

  // A string: no control characters, valid escapes (surrogates in pairs only), and
  // well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
  bool string() {
    ++p_;  // the opening quote
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_++);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (p_ == end_) return false;
        const char escaped = *p_++;
        if (escaped == 'u') {
          const int unit = code_unit();
          if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            const int low = code_unit();
            if (low < 0xDC00 || low > 0xDFFF) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(escaped) == std::string_view::npos) {
          return false;
        }
        continue;
      }
      if (c < 0x80) continue;
      bool ok = false;
      if (c >= 0xC2 && c <= 0xDF) ok = continuation(1, 0x80, 0xBF);
      else if (c == 0xE0) ok = continuation(2, 0xA0, 0xBF);
      else if (c == 0xED) ok = continuation(2, 0x80, 0x9F);
      else if (c >= 0xE1 && c <= 0xEF) ok = continuation(2, 0x80, 0xBF);
      else if (c == 0xF0) ok = continuation(3, 0x90, 0xBF);
      else if (c >= 0xF1 && c <= 0xF3) ok = continuation(3, 0x80, 0xBF);
      else if (c == 0xF4) ok = continuation(3, 0x80, 0x8F);
      if (!ok) return false;
    }
    return false;
  }

  const char* p_;
  const char* end_;
  const std::size_t max_depth_;
  std::string nesting_;
};

}  // namespace

std::string string_text(std::string_view quoted) {
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  return Value::parse(quoted).get<std::string>();  // a checked string literal: cannot throw
}

bool well_formed(std::string_view text, std::size_t max_depth) {
  if (scan::byte_order_mark(text)) return false;
  return Walk(text, max_depth).run([](std::string_view, std::string_view) {}) == Walk::Outcome::Ok;
}

expected<void, Error> for_each_member(std::string_view text, std::size_t max_depth, MemberVisitor& visitor) {
  if (auto mark = scan::byte_order_mark(text)) return unexpected(std::move(*mark));
  const auto outcome =
      Walk(text, std::max<std::size_t>(max_depth, 1)).run([&](std::string_view quoted, std::string_view value) {
        visitor.member(string_text(quoted), value);
      });
  if (outcome == Walk::Outcome::TooDeep) return unexpected(Error{ErrorKind::Syntax, "recursion limit exceeded"});
  if (outcome == Walk::Outcome::Malformed) return unexpected(Error{ErrorKind::Syntax, "malformed JSON"});
  std::size_t at = 0;
  while (is_blank(text[at])) ++at;
  if (text[at] != '{') return unexpected(Error{ErrorKind::Data, "invalid type: expected a map"});
  return {};
}

}  // namespace tamri::json
