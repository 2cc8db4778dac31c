// The shared sign-in store: the record in the desktop's secret store, the
// per-user sign-in directory with its device lock and sign-out mark, and the
// calls to the service's sign-in API. Every operation here blocks.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace tovra::net {

// ---------------------------------------------------------------------------
// The shared record and its secret-store entry.

struct SharedRecord {
  std::uint8_t v = 1;
  std::string user_id;
  std::string refresh_token;
  std::int64_t updated_at = 0;

  bool operator==(const SharedRecord&) const = default;
};

// 1 to 64 bytes of ASCII letters, digits, '-' and '_'.
bool valid_user_id(std::string_view user_id);
// Every byte an ASCII letter or digit or one of + - . / = _ ~ (true when empty).
bool valid_token_chars(std::string_view token);
// A record stamped with now_ms(), or nothing when either text is invalid.
std::optional<SharedRecord> new_shared_record(std::string_view user_id, std::string_view refresh_token);
// Compact JSON with the keys in the order v, user_id, refresh_token, updated_at.
std::string shared_record_to_json(const SharedRecord& record);
// The stored text as a valid record (object or 3/4-element array form), or
// nothing when it does not parse or fails the record checks. Only space, tab,
// line feed and carriage return may surround the JSON.
std::optional<SharedRecord> parse_shared_record(std::string_view text);
// True when `text` holds bytes that the JSON parser passes over although no
// JSON text may hold them: a leading byte-order mark (skipped) or a NUL byte
// (taken as the end of the input).
bool parser_would_pass_over(std::string_view text);

struct SecretStoreTarget {
  std::string service;
  std::string user;
};

SecretStoreTarget secret_store_target();

// The secret-store item of one service and user, owned by the caller for one
// operation.
class RecordEntry {
 public:
  struct State;
  explicit RecordEntry(std::unique_ptr<State> state);
  RecordEntry(RecordEntry&&) noexcept;
  RecordEntry& operator=(RecordEntry&&) noexcept;
  ~RecordEntry();

  State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

std::expected<RecordEntry, std::string> open_record_entry(const SecretStoreTarget& target);
std::expected<void, std::string> save_record_secret(const SecretStoreTarget& target, std::string_view secret);
// A missing entry counts as success.
std::expected<void, std::string> delete_record_secret(const SecretStoreTarget& target);

struct RecordNone {};
struct VaultError {
  std::string message;
};
// found, none (no entry or unusable text), or a secret-store failure.
using RecordLookup = std::variant<SharedRecord, RecordNone, VaultError>;

// ---------------------------------------------------------------------------
// Calls to the sign-in service.

enum class NetErrorKind { refused, unavailable, bad_reply };

// A blocking HTTPS client: one libcurl easy handle, used by one thread at a time.
class SigninHttpClient {
 public:
  struct Deferred {};
  SigninHttpClient() = default;  // no handle: every call is unavailable
  // The handle is made by the first call, so a client that is never used
  // costs nothing (libcurl is not even loaded).
  explicit SigninHttpClient(Deferred) : deferred_(true) {}
  SigninHttpClient(SigninHttpClient&& other) noexcept;
  SigninHttpClient& operator=(SigninHttpClient&& other) noexcept;
  ~SigninHttpClient();

  // The easy handle, made now for a deferred client; null when there is none.
  void* handle();
  // False for the fallback client (library defaults, 30 s).
  bool own_settings() const { return own_settings_; }

 private:
  void* handle_ = nullptr;
  bool deferred_ = false;
  bool own_settings_ = false;
};

// User agent TovraDesktop-Signin/0.1.0, 4 s to connect, 8 s in all; the
// library's default client with a 30 s limit when that cannot be set up.
// Deferred: nothing is set up before the first call.
SigninHttpClient signin_http_client();

struct HttpHeader {
  std::string name;
  std::string value;
};

// A reply body longer than this is not read further: it is a bad reply.
inline constexpr std::size_t max_reply_body = 1024 * 1024;

struct HttpReply {
  long status = 0;
  std::string body;
  // False when the body of a 2xx reply could not be read to its end in time,
  // or was longer than max_reply_body.
  bool body_complete = true;
};

// The request could not be sent, or no reply came.
struct SendFailure {};

// POST of the compact JSON text of `body` with Content-Type application/json.
// A header value holding control characters fails before anything is sent.
std::expected<HttpReply, SendFailure> http_post_json(SigninHttpClient& client, std::string_view address,
                                                     const nlohmann::json& body,
                                                     std::span<const HttpHeader> extra_headers = {});
std::expected<nlohmann::json, NetErrorKind> read_json_reply(const HttpReply& reply);

struct TicketReply {
  std::string ticket;
};
struct ClientSession {
  std::string user_id;
  std::string token;
  std::string refresh_token;
};
struct RefreshReply {
  std::string token;
  std::string refresh_token;
};

std::expected<TicketReply, NetErrorKind> request_ticket(SigninHttpClient& client, std::string_view access_token);
std::expected<ClientSession, NetErrorKind> exchange_ticket(SigninHttpClient& client, std::string_view ticket);
std::expected<RefreshReply, NetErrorKind> refresh_session(SigninHttpClient& client, std::string_view refresh_token);
// Best effort: every failure is dropped.
void logout_everywhere(SigninHttpClient& client, std::string_view refresh_token);

// Letters, digits and - . _ ~ as they are; every other byte as %XX.
std::string percent_encode_component(std::string_view text);
std::string session_handoff_url(std::string_view ticket, std::string_view next);

// ---------------------------------------------------------------------------
// The sign-in directory, the device lock and the sign-out mark.

inline constexpr std::chrono::nanoseconds signin_lock_timeout = std::chrono::seconds(3);

struct SigninContext {
  SecretStoreTarget target;
  std::filesystem::path dir;
  std::chrono::nanoseconds lock_timeout = signin_lock_timeout;
  SigninHttpClient client;
};

// Target, signin_dir() (or `dir`), the 3 s lock time-out and a new client.
SigninContext make_signin_context();
SigninContext make_signin_context(std::filesystem::path dir);

// Found, none or vault_error; uses ctx.target only.
RecordLookup load_shared_record(const SigninContext& ctx);

std::filesystem::path signin_dir();
std::int64_t now_ms();

// The held lock; destroying it while held releases it.
struct DeviceLock {
  std::filesystem::path path;
  bool held = false;

  DeviceLock(std::filesystem::path lock_path, bool is_held) : path(std::move(lock_path)), held(is_held) {}
  DeviceLock(DeviceLock&& other) noexcept;
  DeviceLock& operator=(DeviceLock&& other) noexcept;
  ~DeviceLock();
};

struct LockError {
  enum class Kind { busy, failed };
  Kind kind;
  std::string message;  // for failed
};

using WallClock = std::function<timespec()>;

std::expected<DeviceLock, LockError> acquire_device_lock(const std::filesystem::path& dir,
                                                         std::chrono::nanoseconds timeout);
// The same with the wall clock that judges staleness given by the caller.
std::expected<DeviceLock, LockError> acquire_device_lock(const std::filesystem::path& dir,
                                                         std::chrono::nanoseconds timeout,
                                                         const WallClock& wall_clock);
void release_device_lock(DeviceLock& lock);
// More than 20 s between the lock file's time and `now`.
bool lock_age_is_stale(timespec modified, timespec now);

// The mark text's value: optional sign, digits, no overflow, after trimming.
std::optional<std::int64_t> parse_signed_out_at(std::string_view text);
std::int64_t read_signed_out_at(const std::filesystem::path& dir);
void write_signed_out_at(const std::filesystem::path& dir);

// ---------------------------------------------------------------------------
// Shared sign-out and the failure words of the sign-in operations.

struct SigninError {
  enum class Kind { busy, refused, no_vault, message };
  Kind kind;
  std::string text;  // for message

  static SigninError busy() { return {Kind::busy, {}}; }
  static SigninError refused() { return {Kind::refused, {}}; }
  static SigninError no_vault() { return {Kind::no_vault, {}}; }
  static SigninError message(std::string text) { return {Kind::message, std::move(text)}; }
  bool operator==(const SigninError&) const = default;
};

std::string signin_error_word(const SigninError& error);
SigninError net_error_signin_error(NetErrorKind kind);

// True when a record existed; busy or no_vault otherwise. The lock is released
// before it returns.
std::expected<bool, SigninError> shared_sign_out(SigninContext& ctx);

}  // namespace tovra::net
