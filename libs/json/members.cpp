// Reading the members of an object text with a streaming parse: the depth is known
// before anything is built, and repeated keys are kept as they were written.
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

}  // namespace

expected<std::vector<Member>, Error> read_members(std::string_view text, std::size_t max_depth) {
  if (auto mark = scan::byte_order_mark(text)) return unexpected(std::move(*mark));
  if (auto nul = scan::nul_byte(text)) return unexpected(std::move(*nul));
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

Arguments read_arguments(std::string_view text) {
  Arguments out;
  auto parsed = parse(text);
  if (parsed) {
    out.value = std::move(*parsed);
    return out;
  }
  if (parsed.error().kind != ErrorKind::Data) return out;
  // A key given twice somewhere: each top-level member is read on its own, so that a
  // repetition at the top keeps the last value and one inside a value refuses only
  // that argument.
  auto members = read_members(text);
  if (!members) return out;
  Value object = Value::object();
  for (auto& member : *members) {
    std::erase_if(out.refused, [&](const auto& entry) { return entry.first == member.key; });
    auto value = parse(member.text);
    if (value) {
      object[member.key] = std::move(*value);
    } else {
      object.erase(member.key);
      out.refused.emplace_back(member.key, std::move(value.error().message));
    }
  }
  out.value = std::move(object);
  return out;
}

std::optional<std::string_view> Arguments::refusal(std::string_view key) const {
  for (const auto& [name, message] : refused)
    if (name == key) return message;
  return std::nullopt;
}

}  // namespace tamri::json
