#include "src/signin/commands.hpp"

#include "net.hpp"
#include "src/main/own_page.hpp"
#include "src/signin/log.hpp"
#include "src/signin/switch.hpp"
#include "src/signin/watcher.hpp"
#include "tovra/build_settings.hpp"
#include "unicode.hpp"
#include "webshell/runtime.hpp"

namespace tovra {
namespace {

void reply_outcome(const webshell::Invoke& call, const SigninOutcome& outcome) {
  if (outcome) return call.reply(*outcome);
  call.reply_error(outcome.error());
}

std::string net_word(net::NetErrorKind kind) { return net::signin_error_word(net::net_error_signin_error(kind)); }

// The own-page check of mint, share, forget-here and state. Answers the
// failure itself and gives nothing when the command must stop.
std::optional<webshell::Window> own_page_window(const webshell::Invoke& call) {
  auto window = call.calling_window();
  if (!window) {
    call.reply_error(window.error());
    return std::nullopt;
  }
  if (!is_own_page(*window)) {
    call.reply_error("no");
    return std::nullopt;
  }
  return *window;
}

// Lock, then `work` under the lock; "busy" when the lock is not obtained.
template <typename Work>
SigninOutcome under_device_lock(const std::filesystem::path& dir, Work&& work) {
  auto lock = net::acquire_device_lock(dir, net::signin_lock_timeout);
  if (!lock) return std::unexpected(net::signin_error_word(net::SigninError::busy()));
  SigninOutcome outcome = work();
  net::release_device_lock(*lock);
  return outcome;
}

// Stores the record of a client session: the one write of mint and share.
SigninOutcome store_session(net::SigninContext& ctx, const net::ClientSession& session) {
  auto record = net::new_shared_record(session.user_id, session.refresh_token);
  if (!record) return std::unexpected(net::signin_error_word(net::SigninError::no_vault()));
  if (!net::save_record_secret(ctx.target, net::shared_record_to_json(*record)))
    return std::unexpected(net::signin_error_word(net::SigninError::no_vault()));
  return true;
}

void log_outcome(std::string_view what, const SigninOutcome& outcome) {
  if (outcome)
    log_line(std::string(what) + ": shared record written");
  else
    log_line(std::string(what) + ": " + outcome.error());
}

// Mint and share: the window, the argument, the own-page check and the
// switch, then the blocking work, awaited without holding a worker.
using RecordWork = SigninOutcome (*)(std::filesystem::path, std::string);

webshell::Task run_record_command(webshell::Invoke call, const char* key, RecordWork blocking) {
  auto window = call.calling_window();
  if (!window) co_return call.reply_error(window.error());
  auto value = call.text(key);
  if (!value) co_return call.reply_error(value.error());
  if (!is_own_page(*window)) co_return call.reply_error("no");
  if (!shared_signin_enabled()) co_return call.reply(false);
  auto dir = net::signin_dir();
  auto result = co_await webshell::spawn_blocking_task(blocking, std::move(dir), *std::move(value));
  if (!result) co_return call.reply_error("worker");
  reply_outcome(call, *result);
}

}  // namespace

namespace {

// Mint and adopt alike: the blank test, then under the device lock a client
// session from the service and its record stored; one log line at the end.
template <typename Session>
SigninOutcome store_blocking(std::string_view what, const std::filesystem::path& dir, std::string_view value,
                             const char* blank_word, Session client_session) {
  SigninOutcome outcome;
  {
    net::SigninContext ctx = net::make_signin_context(dir);
    if (net::trim_unicode_space(value).empty()) {
      outcome = std::unexpected(std::string(blank_word));
    } else {
      outcome = under_device_lock(dir, [&]() -> SigninOutcome {
        std::expected<net::ClientSession, net::NetErrorKind> session = client_session(ctx);
        if (!session) return std::unexpected(net_word(session.error()));
        return store_session(ctx, *session);
      });
    }
  }
  log_outcome(what, outcome);
  return outcome;
}

}  // namespace

SigninOutcome mint_blocking(std::filesystem::path dir, std::string access) {
  return store_blocking("mint", dir, access, "bad-token",
                        [&](net::SigninContext& ctx) -> std::expected<net::ClientSession, net::NetErrorKind> {
                          auto ticket = net::request_ticket(ctx.client, access);
                          if (!ticket) return std::unexpected(ticket.error());
                          return net::exchange_ticket(ctx.client, ticket->ticket);
                        });
}

SigninOutcome adopt_blocking(std::filesystem::path dir, std::string ticket) {
  return store_blocking("adopt", dir, ticket, "bad-ticket",
                        [&](net::SigninContext& ctx) { return net::exchange_ticket(ctx.client, ticket); });
}

SigninOutcome forget_blocking(std::filesystem::path dir) {
  std::expected<bool, net::SigninError> result;
  {
    net::SigninContext ctx = net::make_signin_context(dir);
    result = net::shared_sign_out(ctx);
  }
  if (!result) {
    std::string word = net::signin_error_word(result.error());
    log_line("forget: " + word);
    return std::unexpected(word);
  }
  log_line(*result ? "forget: record removed" : "forget: no record");
  return *result;
}

webshell::Async<SigninOutcome> forget_shared() {
  if (!shared_signin_enabled()) co_return false;
  auto dir = net::signin_dir();
  auto result = co_await webshell::spawn_blocking_task(forget_blocking, std::move(dir));
  if (!result) co_return std::unexpected(std::string("worker"));
  co_return *result;
}

webshell::Task tovra_signin_mint(webshell::Invoke call) {
  return run_record_command(std::move(call), "access", mint_blocking);
}

webshell::Task tovra_signin_share(webshell::Invoke call) {
  return run_record_command(std::move(call), "ticket", adopt_blocking);
}

webshell::Task tovra_signin_forget(webshell::Invoke call) { reply_outcome(call, co_await forget_shared()); }

webshell::Task tovra_signin_forget_here(webshell::Invoke call) {
  auto window = own_page_window(call);
  if (!window) co_return;
  SigninOutcome outcome = co_await forget_shared();
  if (!outcome) co_return call.reply_error(outcome.error());
  // This sign-out's own mark is seen here, so the watcher does not act on it again.
  last_seen_sign_out.exchange(net::read_signed_out_at(net::signin_dir()));
  log_line("forget: this app clears its cookies now");
  (void)window->clear_browsing_data();
  // Answered before the navigation: the engine drops the calling page's
  // pending call once that page is replaced.
  call.reply(*outcome);
  if (auto panel = webshell::parse_address(build::panel_address)) (void)window->navigate(*panel);
}

void tovra_signin_state(webshell::Invoke& call) {
  if (!own_page_window(call)) return;
  bool signed_in = false;
  if (shared_signin_enabled()) {
    net::SigninContext ctx = net::make_signin_context();
    signed_in = std::holds_alternative<net::SharedRecord>(net::load_shared_record(ctx));
  }
  webshell::Json answer;
  answer["signed_in"] = signed_in;
  call.reply(answer);
}

}  // namespace tovra
