#include "webshell/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "webshell/text.hpp"

namespace webshell {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint64_t kOnes = ~std::uint64_t{0} / 255;  // 0x0101...01
constexpr std::uint64_t kHighs = kOnes * 0x80;            // 0x8080...80

constexpr std::uint64_t has_zero_byte(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// True when any of the eight bytes ends the plain run of a string: a quote,
// a backslash, a control character or a byte of a multi-byte sequence.
constexpr bool needs_care(std::uint64_t w) {
  std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  return ((w & kHighs) | below_space | has_zero_byte(w ^ (kOnes * '"')) | has_zero_byte(w ^ (kOnes * '\\'))) != 0;
}

// One open array or object. Object members are gathered first and put in
// place when it closes, so duplicate keys cost a sort, not a search per key.
struct Frame {
  bool object = false;
  Json array;
  std::vector<std::pair<std::string, Json>> members;
};

// Keeps each key's first place and its last value, in the order of first places.
Json close_object(std::vector<std::pair<std::string, Json>>& members) {
  Json out = Json::object();
  auto& map = out.get_ref<Json::object_t&>();
  map.reserve(members.size());
  std::vector<std::size_t> order(members.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].first < members[b].first; });
  // last_of[i]: the member whose value goes to first place i; npos for places given up.
  constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::vector<std::size_t> last_of(members.size(), npos);
  for (std::size_t at = 0; at < order.size();) {
    std::size_t next = at + 1;
    while (next < order.size() && members[order[next]].first == members[order[at]].first) ++next;
    last_of[order[at]] = order[next - 1];
    at = next;
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (last_of[i] == npos) continue;
    map.emplace_back(std::move(members[i].first), std::move(members[last_of[i]].second));
  }
  return out;
}

class Reader {
 public:
  Reader(std::string_view text, std::size_t max_depth)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()), max_depth_(max_depth) {}

  std::expected<Json, JsonError> run() {
    std::vector<Frame> stack;
    Json value;
    skip_space();
    for (;;) {
      if (p_ < end_ && (*p_ == '[' || *p_ == '{')) {
        if (stack.size() >= max_depth_) return std::unexpected(JsonError::too_deep);
        bool object = *p_++ == '{';
        stack.emplace_back();
        stack.back().object = object;
        if (!object) stack.back().array = Json::array();
        skip_space();
        if (p_ < end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          value = close(stack.back());
          stack.pop_back();
        } else {
          if (object && !read_key(stack.back())) return std::unexpected(JsonError::syntax);
          continue;
        }
      } else if (!read_scalar(value)) {
        return std::unexpected(JsonError::syntax);
      }
      // A value is complete: it goes into its container, and every container it completes goes into its own.
      for (;;) {
        if (stack.empty()) {
          skip_space();
          if (p_ != end_) return std::unexpected(JsonError::syntax);
          return value;
        }
        Frame& top = stack.back();
        if (top.object)
          top.members.back().second = std::move(value);
        else
          top.array.get_ref<Json::array_t&>().push_back(std::move(value));
        skip_space();
        if (p_ == end_) return std::unexpected(JsonError::syntax);
        if (*p_ == ',') {
          ++p_;
          skip_space();
          if (top.object && !read_key(top)) return std::unexpected(JsonError::syntax);
          break;
        }
        if (*p_ != (top.object ? '}' : ']')) return std::unexpected(JsonError::syntax);
        ++p_;
        value = close(top);
        stack.pop_back();
      }
    }
  }

 private:
  static Json close(Frame& frame) { return frame.object ? close_object(frame.members) : std::move(frame.array); }

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // "key" : — leaves the reader at the member's value.
  bool read_key(Frame& frame) {
    std::string key;
    if (p_ == end_ || *p_ != '"' || !read_string(key)) return false;
    skip_space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skip_space();
    frame.members.emplace_back(std::move(key), Json());
    return true;
  }

  bool read_scalar(Json& out) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string text;
        if (!read_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        return read_word("true", out, Json(true));
      case 'f':
        return read_word("false", out, Json(false));
      case 'n':
        return read_word("null", out, Json(nullptr));
      default:
        return read_number(out);
    }
  }

  bool read_word(std::string_view word, Json& out, Json value) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    out = std::move(value);
    return true;
  }

  // At the opening quote; appends the text to `out` and leaves the reader after the closing quote.
  bool read_string(std::string& out) {
    ++p_;
    const unsigned char* run = p_;  // start of the plain run not yet copied
    for (;;) {
      while (end_ - p_ >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p_, 8);
        if (needs_care(word)) break;
        p_ += 8;
      }
      if (p_ == end_) return false;
      unsigned char c = *p_;
      if (c == '"') {
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
        ++p_;
        return true;
      }
      if (c == '\\') {
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
        if (!read_escape(out)) return false;
        run = p_;
        continue;
      }
      if (c < 0x20) return false;
      if (c < 0x80) {
        ++p_;
        continue;
      }
      std::size_t length = utf8_sequence_length(p_, end_);
      if (length == 0) return false;
      p_ += length;
    }
  }

  // At the backslash.
  bool read_escape(std::string& out) {
    if (end_ - p_ < 2) return false;
    unsigned char c = p_[1];
    p_ += 2;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    int unit = read_hex4();
    if (unit < 0) return false;
    char32_t code = static_cast<char32_t>(unit);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate alone
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      int low = read_hex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
    }
    append_utf8(out, code);
    return true;
  }

  int read_hex4() {
    if (end_ - p_ < 4) return -1;
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = hex_digit_value(static_cast<char>(p_[i]));
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    p_ += 4;
    return value;
  }

  bool digits() {
    const unsigned char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? as an unsigned or signed
  // 64-bit integer when it is one that fits, else as a double.
  bool read_number(Json& out) {
    const unsigned char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      digits();
    } else {
      return false;
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      integer = false;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      integer = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    if (integer) {
      if (read_integer<std::uint64_t>(first, last, out) || read_integer<std::int64_t>(first, last, out))
        return true;
    }
    double value = 0;
    auto [at, error] = std::from_chars(first, last, value);
    if (error == std::errc::result_out_of_range) value = out_of_range(first, last);
    else if (error != std::errc() || at != last) return false;
    // No JSON writer produces a number beyond a double; such a text is refused
    // rather than read as infinity. One that rounds to zero is read as zero.
    if (std::isinf(value)) return false;
    out = value;
    return true;
  }

  // Beyond 64 bits an integer is read as a double instead.
  template <typename Integer>
  static bool read_integer(const char* first, const char* last, Json& out) {
    Integer value = 0;
    if (std::from_chars(first, last, value).ec != std::errc()) return false;
    out = value;
    return true;
  }

  // What strtod makes of a number beyond a double: infinity or a rounded
  // zero, with its sign. Read in the C locale, whatever the process's is.
  static double out_of_range(const char* first, const char* last) {
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    std::string text(first, last);
    return strtod_l(text.c_str(), nullptr, c_locale);
  }

  const unsigned char* p_;
  const unsigned char* end_;
  std::size_t max_depth_;
};

}  // namespace

std::expected<nlohmann::ordered_json, JsonError> read_json(std::string_view text, std::size_t max_depth) {
  return Reader(text, max_depth).run();
}

}  // namespace webshell
