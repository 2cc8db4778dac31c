// The shared record: checks, text form and the reader of the stored text.
#include <cstddef>
#include <limits>
#include <set>

#include "net.hpp"

namespace tovra::net {
namespace {

using nlohmann::json;

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool valid_refresh_token(std::string_view token) {
  return token.size() >= 16 && token.size() <= 4096 && valid_token_chars(token);
}

enum class Field { v, user_id, refresh_token, updated_at, other };

Field field_named(std::string_view key) {
  if (key == "v") return Field::v;
  if (key == "user_id") return Field::user_id;
  if (key == "refresh_token") return Field::refresh_token;
  if (key == "updated_at") return Field::updated_at;
  return Field::other;
}

// What the reader found, before the record checks.
struct RawRecord {
  std::optional<std::uint8_t> v;
  std::optional<std::string> user_id;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> updated_at;
};

// SAX reader: a top-level object or array of the record's fields. The DOM
// parser would let a repeated key silently win, so the structure is followed
// event by event: values below the top level belong to skipped keys.
class RecordReader {
 public:
  RawRecord raw;
  std::size_t elements = 0;  // array form
  bool is_array = false;

  bool null() { return scalar(Value{}); }
  bool boolean(bool) { return scalar(Value{}); }
  bool number_integer(json::number_integer_t n) { return scalar(Value{.integer = n}); }
  bool number_unsigned(json::number_unsigned_t n) { return scalar(Value{.unsigned_integer = n}); }
  bool number_float(json::number_float_t, const std::string&) { return scalar(Value{}); }
  bool string(std::string& s) { return scalar(Value{.text = &s}); }
  bool binary(json::binary_t&) { return scalar(Value{}); }

  bool start_object(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(true); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    if (depth_ != 1) return true;
    if (!seen_.insert(name).second) return false;  // the same key twice
    current_ = field_named(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Value {
    std::optional<json::number_integer_t> integer{};
    std::optional<json::number_unsigned_t> unsigned_integer{};
    std::string* text = nullptr;
  };

  int depth_ = 0;
  Field current_ = Field::other;
  std::set<std::string, std::less<>> seen_;

  // The field that the next top-level value fills.
  Field target() {
    if (!is_array) return current_;
    std::size_t index = elements++;
    constexpr Field order[] = {Field::v, Field::user_id, Field::refresh_token, Field::updated_at};
    return index < 4 ? order[index] : Field::other;
  }

  bool open(bool array) {
    if (depth_ == 0) {
      is_array = array;
    } else if (depth_ == 1) {
      // A nested value is fine only for a key the record does not know.
      if (is_array || target() != Field::other) return false;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  bool scalar(const Value& value) {
    if (depth_ == 0) return false;  // the record is an object or an array
    if (depth_ > 1) return true;
    Field field = target();
    if (is_array && elements > 4) return false;
    switch (field) {
      case Field::v: return take_version(value);
      case Field::user_id: return take_text(value, raw.user_id);
      case Field::refresh_token: return take_text(value, raw.refresh_token);
      case Field::updated_at: return take_time(value);
      case Field::other: return true;
    }
    return false;
  }

  bool take_version(const Value& value) {
    std::optional<std::uint64_t> n;
    if (value.unsigned_integer) n = *value.unsigned_integer;
    if (value.integer && *value.integer >= 0) n = static_cast<std::uint64_t>(*value.integer);
    if (!n || *n > 255) return false;
    raw.v = static_cast<std::uint8_t>(*n);
    return true;
  }

  bool take_text(const Value& value, std::optional<std::string>& out) {
    if (value.text == nullptr) return false;
    out = std::move(*value.text);
    return true;
  }

  bool take_time(const Value& value) {
    if (value.integer) {
      raw.updated_at = *value.integer;
      return true;
    }
    if (value.unsigned_integer && *value.unsigned_integer <= std::numeric_limits<std::int64_t>::max()) {
      raw.updated_at = static_cast<std::int64_t>(*value.unsigned_integer);
      return true;
    }
    return false;
  }
};

std::optional<RawRecord> read_raw_record(std::string_view text) {
  // Only JSON's own white space may surround the value.
  if (parser_would_pass_over(text)) return std::nullopt;
  RecordReader reader;
  // Strict: white space may surround the value, nothing else may follow it.
  bool ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true, false);
  if (!ok) return std::nullopt;
  if (reader.is_array && reader.elements != 3 && reader.elements != 4) return std::nullopt;
  const RawRecord& raw = reader.raw;
  if (!raw.v || !raw.user_id || !raw.refresh_token) return std::nullopt;
  return reader.raw;
}

}  // namespace

bool parser_would_pass_over(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos;
}

bool valid_user_id(std::string_view user_id) {
  if (user_id.empty() || user_id.size() > 64) return false;
  for (char c : user_id) {
    auto byte = static_cast<unsigned char>(c);
    if (!ascii_alnum(byte) && c != '-' && c != '_') return false;
  }
  return true;
}

bool valid_token_chars(std::string_view token) {
  constexpr std::string_view extra = "+-./=_~";
  for (char c : token) {
    if (!ascii_alnum(static_cast<unsigned char>(c)) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::optional<SharedRecord> new_shared_record(std::string_view user_id, std::string_view refresh_token) {
  if (!valid_user_id(user_id) || !valid_refresh_token(refresh_token)) return std::nullopt;
  return SharedRecord{.v = 1,
                      .user_id = std::string(user_id),
                      .refresh_token = std::string(refresh_token),
                      .updated_at = now_ms()};
}

std::string shared_record_to_json(const SharedRecord& record) {
  nlohmann::ordered_json text_form;
  text_form["v"] = record.v;
  text_form["user_id"] = record.user_id;
  text_form["refresh_token"] = record.refresh_token;
  text_form["updated_at"] = record.updated_at;
  // The checked fields are ASCII, so replacing bad UTF-8 never happens; it
  // only keeps the writer from throwing.
  return text_form.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<SharedRecord> parse_shared_record(std::string_view text) {
  auto raw = read_raw_record(text);
  if (!raw) return std::nullopt;
  if (*raw->v != 1 || !valid_user_id(*raw->user_id) || !valid_refresh_token(*raw->refresh_token)) return std::nullopt;
  return SharedRecord{.v = *raw->v,
                      .user_id = std::move(*raw->user_id),
                      .refresh_token = std::move(*raw->refresh_token),
                      .updated_at = raw->updated_at.value_or(0)};
}

}  // namespace tovra::net
