// Reading the members of an object text with a streaming parse: the depth is known
// before anything is built, and repeated keys are kept as they were written.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "json/scan.h"

namespace tamri::json {

namespace {

std::string json_string(const std::string& text) { return dump(Value(text)); }

// Writes each member's value back as compact JSON text while the parser reads it.
class MemberWriter final : public nlohmann::json_sax<Value> {
 public:
  MemberWriter(std::vector<Member>& members, std::size_t max_depth) : members_(members), max_depth_(max_depth) {}

  std::optional<Error> error;

  bool null() override { return scalar("null"); }
  bool boolean(bool value) override { return scalar(value ? "true" : "false"); }
  bool number_integer(number_integer_t value) override { return scalar(std::to_string(value)); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(std::to_string(value)); }
  bool number_float(number_float_t, const string_t& text) override { return scalar(text); }
  bool string(string_t& value) override { return scalar(json_string(value)); }
  bool binary(binary_t&) override { return fail(ErrorKind::Syntax, "binary values are not JSON"); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      if (done_) return fail(ErrorKind::Syntax, "trailing characters");
      depth_ = 1;
      return true;
    }
    if (!open_container('{')) return false;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      members_.push_back(Member{name, {}});
      return true;
    }
    std::string& out = members_.back().text;
    if (!first_.back()) out += ',';
    first_.back() = false;
    out += json_string(name);
    out += ':';
    after_key_ = true;
    return true;
  }
  bool end_object() override { return close_container('}'); }
  bool start_array(std::size_t) override { return open_container('['); }
  bool end_array() override { return close_container(']'); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(ErrorKind::Syntax, scan::without_exception_prefix(e.what()));
  }

 private:
  bool fail(ErrorKind kind, std::string message) {
    if (!error) error = Error{kind, std::move(message)};
    return false;
  }
  // Before a value inside a member: the comma between array elements.
  bool begin_value() {
    if (depth_ == 0) return fail(ErrorKind::Data, "invalid type: expected a map");
    if (depth_ > 1 && !after_key_) {
      std::string& out = members_.back().text;
      if (!first_.back()) out += ',';
      first_.back() = false;
    }
    after_key_ = false;
    return true;
  }
  bool scalar(std::string_view text) {
    if (!begin_value()) return false;
    members_.back().text += text;
    return true;
  }
  bool open_container(char bracket) {
    if (!begin_value()) return false;
    if (++depth_ > max_depth_) return fail(ErrorKind::Syntax, "recursion limit exceeded");
    members_.back().text += bracket;
    first_.push_back(true);
    return true;
  }
  bool close_container(char bracket) {
    if (depth_ == 1) {
      depth_ = 0;
      done_ = true;
      return true;
    }
    --depth_;
    first_.pop_back();
    members_.back().text += bracket;
    return true;
  }

  std::vector<Member>& members_;
  const std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool done_ = false;
  bool after_key_ = false;
  std::vector<bool> first_;  // per open container inside a member: nothing written yet
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && is_blank(text[at])) ++at;
  return at;
}

// Just past the value that starts at `at`, in text already known to be valid JSON.
std::size_t past_value(std::string_view text, std::size_t at) {
  if (text[at] == '"') return scan::past_string(text, at);
  if (text[at] != '{' && text[at] != '[') {
    while (at < text.size() && !is_blank(text[at]) && text[at] != ',' && text[at] != '}' && text[at] != ']') ++at;
    return at;
  }
  std::size_t depth = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      at = scan::past_string(text, at) - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return at + 1;
    }
  }
  return at;
}

}  // namespace

expected<std::vector<MemberSlice>, Error> member_slices(std::string_view text, std::size_t max_depth) {
  if (auto mark = scan::byte_order_mark(text)) return unexpected(std::move(*mark));
  // The depth first, so that the check below walks nothing deeper; the check refuses
  // whatever is not JSON (invalid UTF-8 and lone surrogates included) without building
  // anything; the walk that cuts the slices then meets valid JSON only.
  if (scan::too_deep(text, std::max<std::size_t>(max_depth, 1)))
    return unexpected(Error{ErrorKind::Syntax, "recursion limit exceeded"});
  if (!Value::accept(text)) return unexpected(Error{ErrorKind::Syntax, "malformed JSON"});
  std::size_t at = skip_blanks(text, 0);
  if (text[at] != '{') return unexpected(Error{ErrorKind::Data, "invalid type: expected a map"});
  std::vector<MemberSlice> members;
  at = skip_blanks(text, at + 1);
  while (text[at] != '}') {
    const std::size_t key_end = scan::past_string(text, at);
    const std::string_view quoted = text.substr(at, key_end - at);
    MemberSlice member;
    if (quoted.find('\\') == std::string_view::npos)
      member.key = std::string(quoted.substr(1, quoted.size() - 2));
    else
      member.key = Value::parse(quoted).get<std::string>();  // valid: checked above
    at = skip_blanks(text, skip_blanks(text, key_end) + 1);  // past the colon
    const std::size_t value_end = past_value(text, at);
    member.text = text.substr(at, value_end - at);
    members.push_back(std::move(member));
    at = skip_blanks(text, value_end);
    if (text[at] == ',') at = skip_blanks(text, at + 1);
  }
  return members;
}

expected<std::vector<Member>, Error> read_members(std::string_view text, std::size_t max_depth) {
  if (auto mark = scan::byte_order_mark(text)) return unexpected(std::move(*mark));
  std::vector<Member> members;
  MemberWriter writer(members, max_depth < 1 ? 1 : max_depth);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &writer, nlohmann::detail::input_format_t::json,
                          /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return unexpected(Error{ErrorKind::Syntax, e.what()});
  }
  if (writer.error) return unexpected(std::move(*writer.error));
  if (!ok) return unexpected(Error{ErrorKind::Syntax, "malformed JSON"});
  return members;
}

}  // namespace tamri::json
