#include "webshell/address.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "webshell/host.hpp"
#include "webshell/text.hpp"

namespace webshell {
namespace {

// ---------------------------------------------------------------- percent-encode sets

enum EncodeSet : std::uint8_t {
  kControlSet = 1,       // C0 controls and everything past "~": opaque paths and hosts
  kFragmentSet = 2,      // + space " < > `
  kQuerySet = 4,         // + space " # < >
  kSpecialQuerySet = 8,  // query set + '
  kPathSet = 16,         // query set + ? ^ ` { }
  kUserinfoSet = 32,     // path set + / : ; = @ [ \ ] |
};

constexpr std::array<std::uint8_t, 256> make_encode_table() {
  std::array<std::uint8_t, 256> table{};
  auto add = [&](std::string_view points, std::uint8_t sets) {
    for (char c : points) table[static_cast<unsigned char>(c)] |= sets;
  };
  constexpr std::uint8_t kAll = kControlSet | kFragmentSet | kQuerySet | kSpecialQuerySet | kPathSet | kUserinfoSet;
  for (int c = 0; c < 0x20; ++c) table[c] = kAll;
  for (int c = 0x7F; c < 0x100; ++c) table[c] = kAll;
  add(" \"<>", kFragmentSet | kQuerySet | kSpecialQuerySet | kPathSet | kUserinfoSet);
  add("`", kFragmentSet | kPathSet | kUserinfoSet);
  add("#", kQuerySet | kSpecialQuerySet | kPathSet | kUserinfoSet);
  add("'", kSpecialQuerySet);
  add("?^{}", kPathSet | kUserinfoSet);
  add("/:;=@[\\]|", kUserinfoSet);
  return table;
}
constexpr auto kEncodeTable = make_encode_table();

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (!(kEncodeTable[byte] & set)) continue;
    static constexpr char kHex[] = "0123456789ABCDEF";
    const char encoded[3] = {'%', kHex[byte >> 4], kHex[byte & 0xF]};
    out.append(text.data() + run, i - run).append(encoded, 3);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

// ---------------------------------------------------------------- schemes

struct SchemeInfo {
  bool special = false;
  int default_port = -1;  // -1: none
};

SchemeInfo scheme_info(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return {true, 80};
  if (scheme == "https" || scheme == "wss") return {true, 443};
  if (scheme == "ftp") return {true, 21};
  if (scheme == "file") return {true, -1};
  return {};
}

bool is_ascii_alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_scheme_point(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; }

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// `lower` is lower case. Only letters fold: the text may hold raw controls
// (a segment before a backslash), and "\x0E" | 0x20 would pass for ".".
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i] >= 'A' && text[i] <= 'Z' ? char(text[i] + ('a' - 'A')) : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// ---------------------------------------------------------------- the parser

std::unexpected<std::string> failure(std::string_view why) {
  return std::unexpected("invalid address: " + std::string(why));
}

// Writes the normal form as it reads: every part of an absolute address
// comes in the order in which it is written back, so the parser appends to
// one string and remembers where each part begins.
class Parser {
 public:
  // `extra` is room for what percent-encoding adds, so that the normal form
  // is written without growing.
  Parser(std::string_view input, std::size_t extra) : in_(input) { out_.reserve(input.size() + extra + 8); }

  std::expected<Address, std::string> run();

 private:
  bool is_slash(char c) const { return c == '/' || (info_.special && c == '\\'); }
  bool ends_authority(char c) const { return is_slash(c) || c == '?' || c == '#'; }
  // In the paths of other schemes the engine (WebKitGTK 2.50) also ends a
  // "." or ".." segment at a backslash: "sc:/a/..\\b" is "sc:/b" to it, where
  // the URL Standard keeps one segment "..\\b".
  bool ends_dot_segment(std::size_t begin, std::size_t at) const {
    if (info_.special || in_[at] != '\\') return false;
    std::string_view segment = in_.substr(begin, at - begin);
    return is_single_dot(segment) || is_double_dot(segment);
  }

  std::expected<void, std::string> parse_authority(std::size_t start);
  std::expected<void, std::string> parse_file(std::size_t start);
  void parse_path_start(std::size_t at);
  void parse_path(std::size_t at);
  void parse_opaque_path(std::size_t at);
  void parse_query_and_fragment(std::size_t at);
  void shorten_path();
  Address finish();

  std::string_view in_;
  std::string out_;
  SchemeInfo info_;
  bool file_ = false;
  bool userinfo_seen_ = false;
  bool file_host_written_ = false;  // "file://HOST/...", even when HOST is "localhost"
  std::size_t scheme_end_ = 0;  // in out_, the ":"
  std::optional<std::size_t> host_begin_, host_end_, port_begin_;
  std::size_t path_begin_ = 0, path_end_ = 0;
  std::optional<std::size_t> query_begin_, fragment_begin_;
};

std::expected<Address, std::string> Parser::run() {
  if (in_.empty() || !is_ascii_alpha(in_[0])) return failure("no scheme");
  std::size_t colon = 1;
  while (colon < in_.size() && is_scheme_point(in_[colon])) ++colon;
  if (colon == in_.size() || in_[colon] != ':') return failure("no scheme");
  out_ = ascii_lower(in_.substr(0, colon));
  scheme_end_ = out_.size();
  out_ += ':';
  info_ = scheme_info(std::string_view(out_).substr(0, scheme_end_));
  file_ = info_.special && info_.default_port < 0;

  std::size_t rest = colon + 1;
  if (file_) {
    if (auto done = parse_file(rest); !done) return std::unexpected(done.error());
  } else if (info_.special) {
    // Any run of slashes and backslashes leads to the authority.
    while (rest < in_.size() && (in_[rest] == '/' || in_[rest] == '\\')) ++rest;
    if (auto done = parse_authority(rest); !done) return std::unexpected(done.error());
  } else if (in_.substr(rest).starts_with("//")) {
    if (auto done = parse_authority(rest + 2); !done) return std::unexpected(done.error());
  } else if (in_.substr(rest).starts_with('/')) {
    path_begin_ = out_.size();
    parse_path(rest + 1);
  } else {
    parse_opaque_path(rest);
  }
  return finish();
}

std::expected<void, std::string> Parser::parse_authority(std::size_t start) {
  std::size_t end = start;
  while (end < in_.size() && !ends_authority(in_[end])) ++end;
  std::string_view authority = in_.substr(start, end - start);

  out_ += "//";
  std::size_t at = authority.rfind('@');
  userinfo_seen_ = at != std::string_view::npos;
  if (userinfo_seen_) {
    // Everything before the last "@" is userinfo; the first ":" in it starts
    // the password, and any other "@" or ":" is percent-encoded.
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return failure("userinfo without host");
    std::size_t colon = userinfo.find(':');
    std::string_view username = userinfo.substr(0, colon);
    std::string_view password = colon == std::string_view::npos ? std::string_view{} : userinfo.substr(colon + 1);
    if (!username.empty() || !password.empty()) {
      append_encoded(out_, username, kUserinfoSet);
      if (!password.empty()) {
        out_ += ':';
        append_encoded(out_, password, kUserinfoSet);
      }
      out_ += '@';
    }
  }

  // A ":" outside brackets ends the host; IPv6 addresses hold colons.
  std::size_t colon = std::string_view::npos;
  bool inside_brackets = false;
  for (std::size_t i = 0; i < authority.size() && colon == std::string_view::npos; ++i) {
    if (authority[i] == '[') inside_brackets = true;
    if (authority[i] == ']') inside_brackets = false;
    if (authority[i] == ':' && !inside_brackets) colon = i;
  }
  std::string_view host_text = authority.substr(0, colon);
  if (host_text.empty() && (info_.special || colon != std::string_view::npos)) return failure("empty host");
  auto host = parse_host(host_text, info_.special);
  if (!host) return failure(host_error_text(host.error()));
  host_begin_ = out_.size();
  out_ += *host;
  host_end_ = out_.size();

  if (colon != std::string_view::npos) {
    std::string_view digits = authority.substr(colon + 1);
    std::uint32_t port = 0;
    for (char c : digits) {
      if (!is_ascii_digit(c)) return failure("bad port");
      port = port * 10 + unsigned(c - '0');
      if (port > 65535) return failure("port out of range");
    }
    if (!digits.empty() && int(port) != info_.default_port) {
      out_ += ':';
      port_begin_ = out_.size();
      out_ += std::to_string(port);
    }
  }
  parse_path_start(end);
  return {};
}

std::expected<void, std::string> Parser::parse_file(std::size_t start) {
  // A file address always has a host, often the empty one.
  out_ += "//";
  host_begin_ = host_end_ = out_.size();
  auto slash = [&](std::size_t i) { return i < in_.size() && (in_[i] == '/' || in_[i] == '\\'); };
  if (!slash(start)) {
    path_begin_ = out_.size();
    parse_path(start);
    return {};
  }
  if (!slash(start + 1)) {
    path_begin_ = out_.size();
    parse_path(start + 1);
    return {};
  }
  std::size_t host_start = start + 2, end = host_start;
  while (end < in_.size() && !ends_authority(in_[end])) ++end;
  std::string_view host_text = in_.substr(host_start, end - host_start);
  // "file://c:/x" names a drive, not a host.
  if (is_windows_drive_letter(host_text)) {
    path_begin_ = out_.size();
    // Before a query or fragment the engine (WebKitGTK 2.50) ends such a
    // drive with "/": "file://c:?q" is "file:///c:/?q" to it, where the URL
    // Standard gives "file:///c:?q".
    if (end < in_.size() && !is_slash(in_[end])) {
      out_ += '/';
      out_ += host_text[0];
      out_ += ":/";
      path_end_ = out_.size();
      parse_query_and_fragment(end);
      return {};
    }
    parse_path(host_start);
    return {};
  }
  if (!host_text.empty()) {
    file_host_written_ = true;
    auto host = parse_host(host_text, true);
    if (!host) return failure(host_error_text(host.error()));
    if (*host != "localhost") out_ += *host;
    host_end_ = out_.size();
  }
  parse_path_start(end);
  return {};
}

void Parser::parse_path_start(std::size_t at) {
  path_begin_ = out_.size();
  if (info_.special) {
    parse_path(at < in_.size() && is_slash(in_[at]) ? at + 1 : at);
    return;
  }
  if (at >= in_.size() || in_[at] == '?' || in_[at] == '#') {
    // The engine (WebKitGTK 2.50) gives an address of another scheme with
    // userinfo an empty path segment before "?" or "#", where the URL
    // Standard gives none: "sc://u@h?q" is "sc://u@h/?q" to it.
    if (userinfo_seen_ && at < in_.size()) out_ += '/';
    path_end_ = out_.size();
    parse_query_and_fragment(at);
    return;
  }
  parse_path(at + 1);  // after an authority only "/" is left here
}

void Parser::shorten_path() {
  std::string_view path = std::string_view(out_).substr(path_begin_);
  // A lone drive letter of a file path stays; the engine keeps "c|" too.
  if (file_ && path.size() == 3 && is_windows_drive_letter(path.substr(1))) return;
  std::size_t last = path.rfind('/');
  if (last != std::string_view::npos) out_.resize(path_begin_ + last);
}

void Parser::parse_path(std::size_t at) {
  for (;;) {
    std::size_t end = at;
    while (end < in_.size() && !ends_authority(in_[end]) && !ends_dot_segment(at, end)) ++end;
    bool more = end < in_.size() && (is_slash(in_[end]) || in_[end] == '\\');

    std::size_t segment_begin = out_.size();
    out_ += '/';
    append_encoded(out_, in_.substr(at, end - at), kPathSet);
    std::string_view segment = std::string_view(out_).substr(segment_begin + 1);
    if (is_double_dot(segment)) {
      out_.resize(segment_begin);
      shorten_path();
      if (!more) out_ += '/';
    } else if (is_single_dot(segment)) {
      out_.resize(segment_begin);
      if (!more) out_ += '/';
    } else if (file_ && !file_host_written_ && segment_begin == path_begin_ && is_windows_drive_letter(segment)) {
      // "c|" becomes "c:", but the engine leaves it alone after a host.
      out_[segment_begin + 2] = ':';
    }
    if (!more) {
      path_end_ = out_.size();
      parse_query_and_fragment(end);
      return;
    }
    at = end + 1;
  }
}

void Parser::parse_opaque_path(std::size_t at) {
  path_begin_ = out_.size();
  std::size_t end = at;
  while (end < in_.size() && in_[end] != '?' && in_[end] != '#') ++end;
  std::string_view path = in_.substr(at, end - at);
  append_encoded(out_, path, kControlSet);
  // A space just before "?" or "#" would be lost when the address is read again.
  if (path.ends_with(' ') && end < in_.size()) {
    out_.pop_back();
    out_ += "%20";
  }
  path_end_ = out_.size();
  parse_query_and_fragment(end);
}

void Parser::parse_query_and_fragment(std::size_t at) {
  if (at < in_.size() && in_[at] == '?') {
    std::size_t end = in_.find('#', at + 1);
    if (end == std::string_view::npos) end = in_.size();
    out_ += '?';
    query_begin_ = out_.size();
    append_encoded(out_, in_.substr(at + 1, end - at - 1), info_.special ? kSpecialQuerySet : kQuerySet);
    at = end;
  }
  if (at < in_.size() && in_[at] == '#') {
    out_ += '#';
    fragment_begin_ = out_.size();
    append_encoded(out_, in_.substr(at + 1), kFragmentSet);
  }
}

Address Parser::finish() {
  std::string_view out = out_;
  Address address;
  address.scheme = out.substr(0, scheme_end_);
  if (host_begin_) address.host = out.substr(*host_begin_, *host_end_ - *host_begin_);
  if (port_begin_) address.port = out.substr(*port_begin_, path_begin_ - *port_begin_);
  address.path = out.substr(path_begin_, path_end_ - path_begin_);
  if (query_begin_) {
    std::size_t end = fragment_begin_ ? *fragment_begin_ - 1 : out.size();
    address.query = out.substr(*query_begin_, end - *query_begin_);
  }
  if (fragment_begin_) address.fragment = out.substr(*fragment_begin_);
  // Without a host, a path that begins with an empty segment would read
  // back as an authority: "/." keeps it a path.
  if (!host_begin_ && address.path.starts_with("//")) out_.insert(scheme_end_ + 1, "/.");
  address.text = std::move(out_);
  return address;
}

// What one pass over the input tells: whether a tab or line break must be
// taken out, and how many bytes are not ASCII (each becomes "%XX" in most
// parts, and the text must then be checked as UTF-8).
struct InputScan {
  bool tab_or_newline = false;
  std::size_t non_ascii = 0;
};

InputScan scan_input(std::string_view input) {
  // Eight bytes at a time: the high bits count the bytes past ASCII, and a
  // borrow out of a byte shows one below 0x0E.
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHighBits = 0x8080808080808080;
  std::size_t high = 0, i = 0;
  bool low = false;
  for (; i + 8 <= input.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, input.data() + i, 8);
    high += std::size_t((((word & kHighBits) >> 7) * kOnes) >> 56);  // the sum of the eight high bits
    low |= ((word - kOnes * 0x0E) & ~word & kHighBits) != 0;
  }
  for (; i < input.size(); ++i) {
    auto byte = static_cast<unsigned char>(input[i]);
    high += byte >= 0x80;
    low |= byte < 0x0E;  // tab, line feed and carriage return are below 0x0E
  }
  InputScan scan;
  scan.non_ascii = high;
  if (low) scan.tab_or_newline = std::any_of(input.begin(), input.end(), [](char c) {
    return c == '\t' || c == '\n' || c == '\r';
  });
  return scan;
}

// Leading and trailing C0 controls and spaces go.
std::string_view trim_input(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  return input;
}

// Every tab and line break inside goes too.
std::string without_tabs_and_newlines(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

}  // namespace

std::string Address::origin() const {
  if (scheme == "blob") {
    // A blob address carries the origin of the web address inside it.
    auto inner = parse_address(path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  SchemeInfo info = scheme_info(scheme);
  if (!info.special || info.default_port < 0 || !host) return "null";
  std::string out = scheme + "://" + *host;
  if (port) out += ":" + *port;
  return out;
}

std::expected<Address, std::string> parse_address(std::string_view text) {
  std::string_view input = trim_input(text);
  InputScan scan = scan_input(input);
  std::string cleaned;
  if (scan.tab_or_newline) input = cleaned = without_tabs_and_newlines(input);
  if (scan.non_ascii && !is_utf8(input)) return failure("not UTF-8");
  return Parser(input, 2 * scan.non_ascii).run();
}

}  // namespace webshell
