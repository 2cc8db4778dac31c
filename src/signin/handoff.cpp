/*
 * Turns a stored shared session into an address that signs the main window in at start. One pass
 * notes the current sign-out mark, takes the device lock, renews the stored refresh token, saves
 * the new one and requests a ticket that goes into the address. A failure on the way becomes a
 * reason, which is logged and returned instead of an address.
 */
#include "src/signin/handoff.hpp"

#include <array>

#include "net.hpp"
#include "src/signin/log.hpp"
#include "src/signin/watcher.hpp"
#include "url.hpp"

namespace tovra {

std::string_view own_signin_word(OwnSigninReason reason) {
  static constexpr std::array<std::string_view, 5> kWords{"no-record", "refused", "offline", "busy", "no-vault"};
  // The enum value is the index, so the words must stay in the order of the enumerators: busy is 3
  // and gives "busy".
  return kWords[static_cast<std::size_t>(reason)];
}

namespace {

// Steps under the device lock: renew the stored refresh token, ask for a
// one-time ticket, build the hand-off address.
StartSigninOutcome handoff_under_lock(net::SigninContext& ctx, std::string_view start_address) {
  auto own = [](OwnSigninReason reason) { return StartSigninOutcome{std::nullopt, reason}; };

  auto lookup = net::load_shared_record(ctx);
  if (std::holds_alternative<net::VaultError>(lookup)) return own(OwnSigninReason::no_vault);
  if (std::holds_alternative<net::RecordNone>(lookup)) return own(OwnSigninReason::no_record);
  const auto& stored = std::get<net::SharedRecord>(lookup);

  auto renewed = net::refresh_session(ctx.client, stored.refresh_token);
  if (!renewed) {
    // Only a refusal erases the record; on other errors it is kept, so a later start can try
    // again.
    if (renewed.error() != net::NetErrorKind::refused) return own(OwnSigninReason::offline);
    (void)net::delete_record_secret(ctx.target);
    return own(OwnSigninReason::refused);
  }

  auto record = net::new_shared_record(stored.user_id, renewed->refresh_token);
  if (!record) return own(OwnSigninReason::no_vault);
  // Saved before the ticket request, so that a network failure there still leaves the renewed
  // token for the next start.
  if (!net::save_record_secret(ctx.target, net::shared_record_to_json(*record)))
    return own(OwnSigninReason::no_vault);
  // From here on the renewed record stays stored, whatever follows.

  auto ticket = net::request_ticket(ctx.client, renewed->token);
  if (!ticket) {
    if (ticket.error() != net::NetErrorKind::refused) return own(OwnSigninReason::offline);
    (void)net::delete_record_secret(ctx.target);
    return own(OwnSigninReason::refused);
  }
  // The reason is only a filler here; a set handoff_url is what marks success.
  return {net::session_handoff_url(ticket->ticket, url::same_origin_path(start_address)),
          OwnSigninReason::no_record};
}

}  // namespace

StartSigninOutcome start_shared_signin(std::string_view start_address) {
  StartSigninOutcome outcome;
  {
    net::SigninContext ctx = net::make_signin_context();
    // A sign-out made before this shell started is never acted on.
    last_seen_sign_out.exchange(net::read_signed_out_at(ctx.dir));
    // The mark was noted before this wait, so a sign-out made elsewhere during it still counts as
    // new to the watcher.
    auto lock = net::acquire_device_lock(ctx.dir, ctx.lock_timeout);
    if (!lock) {
      outcome.reason = OwnSigninReason::busy;
    } else {
      outcome = handoff_under_lock(ctx, start_address);
      net::release_device_lock(*lock);
    }
    if (outcome.handoff_url)
      log_line("start: shared session \u2192 ticket hand-off");
    else
      log_line("start: own sign-in (" + std::string(own_signin_word(outcome.reason)) + ")");
  }
  return outcome;
}

}  // namespace tovra
