/*
 * Builds a sign-in context, looks up the shared record or runs the shared sign-out, prints one
 * line and turns the result into an exit code. The run functions return that code to their caller,
 * while the cli functions pass it to std::exit and end the process.
 */
#include "src/signin/cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "net.hpp"

namespace tovra {
namespace {

void print_line(std::FILE* stream, const std::string& line) {
  std::fputs(line.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

int run_cli_signin_state() {
  bool signed_in = false;
  {
    net::SigninContext ctx = net::make_signin_context();
    // A secret-store failure reads as signed out, like no record.
    signed_in = std::holds_alternative<net::SharedRecord>(net::load_shared_record(ctx));
  }
  print_line(stdout, std::string("shared sign-in: ") + (signed_in ? "signed in" : "signed out"));
  return 0;
}

int run_cli_sign_out() {
  std::expected<bool, net::SigninError> result;
  {
    net::SigninContext ctx = net::make_signin_context();
    result = net::shared_sign_out(ctx);
  }
  if (!result) {
    print_line(stderr, "shared sign-in: sign-out failed (" + net::signin_error_word(result.error()) + ")");
    return 2;
  }
  print_line(stdout, std::string("shared sign-in: signed out (") + (*result ? "record removed" : "no record") + ")");
  return 0;
}

// std::exit does not unwind the stack, so the context is destroyed inside the run function, before
// this call.
void cli_signin_state() { std::exit(run_cli_signin_state()); }

void cli_sign_out() { std::exit(run_cli_sign_out()); }

}  // namespace tovra
