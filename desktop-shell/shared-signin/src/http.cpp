// The HTTPS client of the sign-in calls (libcurl) and the four calls.
#include <utility>

#include "curl_library.hpp"
#include "net.hpp"
#include "tovra/build_settings.hpp"

namespace tovra::net {
namespace {

using nlohmann::json;

constexpr const char* user_agent = "TovraDesktop-Signin/0.1.0";

bool set_own_settings(const CurlLibrary& curl, CURL* handle) {
  return curl.easy_setopt(handle, CURLOPT_USERAGENT, user_agent) == CURLE_OK &&
         curl.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 4000L) == CURLE_OK &&
         curl.easy_setopt(handle, CURLOPT_TIMEOUT_MS, 8000L) == CURLE_OK &&
         // Signals would be unsafe on the worker threads that make these calls.
         curl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
}

void set_fallback_settings(const CurlLibrary& curl, CURL* handle) {
  curl.easy_reset(handle);
  curl.easy_setopt(handle, CURLOPT_TIMEOUT_MS, 30000L);
  curl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == ':') return false;
  }
  return true;
}

// A header value may hold any visible byte, blanks and tabs; a control
// character (line feeds above all) cannot be sent.
bool valid_header_value(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7f) return false;
  }
  return true;
}

// Only made once the library is loaded.
struct SlistFree {
  void operator()(curl_slist* list) const { curl_library()->slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

bool append_header(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_library()->slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

// What arrives while the request runs.
struct Transfer {
  long status = 0;
  bool headers_done = false;  // the final reply's header block has ended
  std::string body;
};

bool success_status(long status) { return status >= 200 && status <= 299; }

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    auto blank = line.find(' ');
    long status = 0;
    for (size_t i = blank == std::string_view::npos ? line.size() : blank + 1; i < line.size(); ++i) {
      if (line[i] < '0' || line[i] > '9') break;
      status = status * 10 + (line[i] - '0');
    }
    transfer->status = status;
    transfer->headers_done = false;
  } else if ((line == "\r\n" || line == "\n") && transfer->status >= 200) {
    transfer->headers_done = true;  // 1xx blocks are followed by the real one
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // Only a 2xx body is read, and no more of it than a reply may hold;
  // stopping here ends the transfer.
  if (!success_status(transfer->status)) return 0;
  if (size * count > max_reply_body - transfer->body.size()) return 0;
  transfer->body.append(data, size * count);
  return size * count;
}

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get_ref<const std::string&>();
}

std::string service_address(std::string_view path) { return std::string(build::service_origin) + std::string(path); }

// POST and classify: a send failure is unavailable, then read_json_reply.
std::expected<json, NetErrorKind> post_for_json(SigninHttpClient& client, std::string_view path, const json& body,
                                                std::span<const HttpHeader> headers = {}) {
  auto reply = http_post_json(client, service_address(path), body, headers);
  if (!reply) return std::unexpected(NetErrorKind::unavailable);
  return read_json_reply(*reply);
}

}  // namespace

SigninHttpClient::SigninHttpClient(SigninHttpClient&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      deferred_(std::exchange(other.deferred_, false)),
      own_settings_(other.own_settings_) {}

SigninHttpClient& SigninHttpClient::operator=(SigninHttpClient&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) curl_library()->easy_cleanup(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    deferred_ = std::exchange(other.deferred_, false);
    own_settings_ = other.own_settings_;
  }
  return *this;
}

SigninHttpClient::~SigninHttpClient() {
  if (handle_ != nullptr) curl_library()->easy_cleanup(handle_);
}

void* SigninHttpClient::handle() {
  if (!deferred_) return handle_;
  deferred_ = false;
  const CurlLibrary* curl = curl_library();
  if (curl == nullptr) return nullptr;
  handle_ = curl->easy_init();
  if (handle_ == nullptr) return nullptr;
  own_settings_ = set_own_settings(*curl, handle_);
  if (!own_settings_) set_fallback_settings(*curl, handle_);
  return handle_;
}

SigninHttpClient signin_http_client() { return SigninHttpClient(SigninHttpClient::Deferred{}); }

std::expected<HttpReply, SendFailure> http_post_json(SigninHttpClient& client, std::string_view address,
                                                     const json& body, std::span<const HttpHeader> extra_headers) {
  CURL* handle = client.handle();
  if (handle == nullptr) return std::unexpected(SendFailure{});
  const CurlLibrary& curl = *curl_library();

  HeaderList headers;
  // No "Expect: 100-continue" pause for bodies above 1 KiB.
  if (!append_header(headers, "Content-Type: application/json") || !append_header(headers, "Expect:")) {
    return std::unexpected(SendFailure{});
  }
  for (const auto& header : extra_headers) {
    if (!valid_header_name(header.name) || !valid_header_value(header.value)) return std::unexpected(SendFailure{});
    if (!append_header(headers, header.name + ": " + header.value)) return std::unexpected(SendFailure{});
  }

  std::string address_text(address);
  std::string body_text = body.dump(-1, ' ', false, json::error_handler_t::replace);
  Transfer transfer;
  bool ready =
      curl.easy_setopt(handle, CURLOPT_URL, address_text.c_str()) == CURLE_OK &&
      curl.easy_setopt(handle, CURLOPT_POST, 1L) == CURLE_OK &&
      curl.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_text.size())) == CURLE_OK &&
      curl.easy_setopt(handle, CURLOPT_POSTFIELDS, body_text.c_str()) == CURLE_OK &&
      curl.easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      // A proxy's own CONNECT reply must not count as the service's reply.
      curl.easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
      curl.easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
      curl.easy_setopt(handle, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
      curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
      curl.easy_setopt(handle, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
  CURLcode result = ready ? curl.easy_perform(handle) : CURLE_FAILED_INIT;

  // Nothing of this request may be used by the next one.
  curl.easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl.easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
  curl.easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
  curl.easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);

  if (!ready || !transfer.headers_done) return std::unexpected(SendFailure{});
  HttpReply reply{.status = transfer.status, .body = std::move(transfer.body), .body_complete = true};
  // A stopped non-2xx body is expected; a 2xx body cut short is not.
  if (result != CURLE_OK && success_status(reply.status)) reply.body_complete = false;
  return reply;
}

std::expected<json, NetErrorKind> read_json_reply(const HttpReply& reply) {
  if (reply.status == 401 || reply.status == 403) return std::unexpected(NetErrorKind::refused);
  if (!success_status(reply.status)) return std::unexpected(NetErrorKind::unavailable);
  if (!reply.body_complete) return std::unexpected(NetErrorKind::bad_reply);
  if (parser_would_pass_over(reply.body)) return std::unexpected(NetErrorKind::bad_reply);
  json value = json::parse(reply.body, nullptr, false);
  if (value.is_discarded()) return std::unexpected(NetErrorKind::bad_reply);
  return value;
}

std::expected<TicketReply, NetErrorKind> request_ticket(SigninHttpClient& client, std::string_view access_token) {
  const HttpHeader authorization{"Authorization", "Bearer " + std::string(access_token)};
  auto reply = post_for_json(client, "/api/sso/ticket", json{{"panel", "dovu-desktop"}}, {&authorization, 1});
  if (!reply) return std::unexpected(reply.error());
  auto ticket = string_member(*reply, "ticket");
  if (!ticket || ticket->size() < 16) return std::unexpected(NetErrorKind::bad_reply);
  return TicketReply{*std::move(ticket)};
}

std::expected<ClientSession, NetErrorKind> exchange_ticket(SigninHttpClient& client, std::string_view ticket) {
  auto reply = post_for_json(client, "/api/sso/client-session", json{{"ticket", ticket}});
  if (!reply) return std::unexpected(reply.error());
  const json* user = member(*reply, "user");
  auto user_id = user == nullptr ? std::nullopt : string_member(*user, "id");
  auto token = string_member(*reply, "token");
  auto refresh_token = string_member(*reply, "refreshToken");
  if (!user_id || user_id->empty() || !token || !refresh_token) return std::unexpected(NetErrorKind::bad_reply);
  return ClientSession{*std::move(user_id), *std::move(token), *std::move(refresh_token)};
}

std::expected<RefreshReply, NetErrorKind> refresh_session(SigninHttpClient& client, std::string_view refresh_token) {
  auto reply = post_for_json(client, "/api/auth/refresh", json{{"refreshToken", refresh_token}});
  if (!reply) return std::unexpected(reply.error());
  auto token = string_member(*reply, "token");
  auto new_refresh_token = string_member(*reply, "refreshToken");
  if (!token || !new_refresh_token) return std::unexpected(NetErrorKind::bad_reply);
  return RefreshReply{*std::move(token), *std::move(new_refresh_token)};
}

void logout_everywhere(SigninHttpClient& client, std::string_view refresh_token) {
  // The object's keys are kept in byte order: "everywhere" goes first.
  (void)http_post_json(client, service_address("/api/auth/logout"),
                       json{{"everywhere", true}, {"refreshToken", refresh_token}});
}

std::string percent_encode_component(std::string_view text) {
  constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      encoded += c;
      continue;
    }
    encoded += '%';
    encoded += hex[byte >> 4];
    encoded += hex[byte & 0x0F];
  }
  return encoded;
}

std::string session_handoff_url(std::string_view ticket, std::string_view next) {
  return service_address("/api/sso/session?ticket=") + percent_encode_component(ticket) +
         "&next=" + percent_encode_component(next);
}

}  // namespace tovra::net
