// The shared sign-out, the context of the sign-in operations and their words.
#include "net.hpp"

namespace tovra::net {

SigninContext make_signin_context() { return make_signin_context(signin_dir()); }

SigninContext make_signin_context(std::filesystem::path dir) {
  return SigninContext{.target = secret_store_target(),
                       .dir = std::move(dir),
                       .lock_timeout = signin_lock_timeout,
                       .client = signin_http_client()};
}

std::string signin_error_word(const SigninError& error) {
  switch (error.kind) {
    case SigninError::Kind::busy: return "busy";
    case SigninError::Kind::refused: return "refused";
    case SigninError::Kind::no_vault: return "no-vault";
    case SigninError::Kind::message: return error.text;
  }
  return error.text;
}

SigninError net_error_signin_error(NetErrorKind kind) {
  switch (kind) {
    case NetErrorKind::refused: return SigninError::refused();
    case NetErrorKind::unavailable: return SigninError::message("unavailable");
    case NetErrorKind::bad_reply: return SigninError::message("bad-reply");
  }
  return SigninError::message("unavailable");
}

namespace {

// Steps of the sign-out that run while the device lock is held.
std::expected<bool, SigninError> sign_out_locked(SigninContext& ctx) {
  RecordLookup lookup = load_shared_record(ctx);
  if (std::holds_alternative<VaultError>(lookup)) return std::unexpected(SigninError::no_vault());
  const auto* record = std::get_if<SharedRecord>(&lookup);
  // The service's answer does not matter: the sign-out goes on locally.
  if (record != nullptr) logout_everywhere(ctx.client, record->refresh_token);
  // Also removes an entry whose text is not a usable record.
  if (!delete_record_secret(ctx.target)) return std::unexpected(SigninError::no_vault());
  write_signed_out_at(ctx.dir);
  return record != nullptr;
}

}  // namespace

std::expected<bool, SigninError> shared_sign_out(SigninContext& ctx) {
  auto lock = acquire_device_lock(ctx.dir, ctx.lock_timeout);
  if (!lock) return std::unexpected(SigninError::busy());
  auto result = sign_out_locked(ctx);
  release_device_lock(*lock);
  return result;
}

}  // namespace tovra::net
