// Test driver of the shared sign-in library: runs the one call named on its
// command line and prints the outcome as one JSON line on standard output.
//
//   signin_probe load | delete | save USER TOKEN | save-raw TEXT
//   signin_probe ticket ACCESS | exchange TICKET | refresh TOKEN | logout TOKEN
//   signin_probe signout | cli-state | cli-signout | dir | mark
//   signin_probe stress SECONDS LOG
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <thread>
#include <variant>

#include "net.hpp"
#include "src/signin/cli.hpp"

namespace {

using nlohmann::json;
namespace net = tovra::net;

// Returns 0 for error outcomes too: a failed call is reported in the JSON, not in the exit code.
// std::endl flushes, so the line is out before the process ends.
int print(const json& value) {
  std::cout << value.dump() << std::endl;
  return 0;
}

std::string kind_word(net::NetErrorKind kind) {
  switch (kind) {
    case net::NetErrorKind::refused: return "refused";
    case net::NetErrorKind::unavailable: return "unavailable";
    case net::NetErrorKind::bad_reply: return "bad_reply";
  }
  // Reached only by a value outside the three enumerators; the switch has no default.
  return "?";
}

json record_json(const net::SharedRecord& record) {
  return {{"v", record.v}, {"user_id", record.user_id}, {"refresh_token", record.refresh_token},
          {"updated_at", record.updated_at}};
}

// The three outcomes stay apart here, unlike in cli-state, where a vault error and a missing
// record both read as signed out.
json lookup_json(const net::RecordLookup& lookup) {
  if (const auto* record = std::get_if<net::SharedRecord>(&lookup)) {
    return {{"outcome", "found"}, {"record", record_json(*record)}};
  }
  if (const auto* error = std::get_if<net::VaultError>(&lookup)) {
    return {{"outcome", "vault_error"}, {"message", error->message}};
  }
  return {{"outcome", "none"}};
}

// Show runs only on success and picks the fields to print, so each command decides what its "ok"
// object holds.
template <typename T, typename Show>
int print_call(const std::expected<T, net::NetErrorKind>& result, Show show) {
  if (!result) return print({{"error", kind_word(result.error())}});
  return print({{"ok", show(*result)}});
}

int print_store(const std::expected<void, std::string>& result) {
  if (!result) return print({{"error", result.error()}});
  return print({{"ok", true}});
}

// Appends one line in a single write, so that lines of concurrent processes
// never mix.
void append_line(const std::string& log, const std::string& line) {
  // O_APPEND makes each write start at the current end of the file, even when another process has
  // just extended it.
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  // A log that cannot be opened drops the line without a word; the stress run goes on.
  if (fd < 0) return;
  std::string text = line + "\n";
  [[maybe_unused]] ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One record write under the device lock. While it holds the lock it checks
// that nobody else got in: the lock file keeps its pid, and neither the mark
// nor the record changes under it.
std::string locked_write(net::SigninContext& ctx, const std::string& log, int round) {
  auto lock = net::acquire_device_lock(ctx.dir, ctx.lock_timeout);
  // Busy means another holder kept the lock past the timeout; other lock errors read as failed.
  // Neither case writes an enter line, so the log holds only real holds of the lock.
  if (!lock) return lock.error().kind == net::LockError::Kind::busy ? "busy" : "failed";
  std::string pid = std::to_string(::getpid());
  // Written after the lock is taken, as the exit line is written before it is released. With a
  // working lock, no other process's enter line can fall between the two.
  append_line(log, "enter " + pid);
  std::string verdict = "ok";
  std::string own = pid + "\n";
  // The baseline for the later check: a sign-out that slipped in during the hold would move this
  // mark.
  std::int64_t mark = net::read_signed_out_at(ctx.dir);
  // Pid and round make the token unique among the running processes: pid 4120 in round 6 writes
  // "stress.token.pid4120.round6". Reading back any other token therefore means that someone else
  // wrote.
  std::string token = "stress.token.pid" + pid + ".round" + std::to_string(round);
  auto record = net::new_shared_record("user-" + pid, token);
  // The lock file must hold the pid and a newline, "4120\n" for pid 4120; the comparison is exact.
  if (read_file(lock->path) != own) verdict = "violation: lock file changed at enter";
  bool saved = record && net::save_record_secret(ctx.target, net::shared_record_to_json(*record));
  // Set only over "ok", so a violation found at enter is not hidden by a failed save.
  if (verdict == "ok" && !saved) verdict = "no-vault";
  // Keeps the lock held for a while between write and read, which gives the other processes a
  // chance to break in if the lock does not hold them off.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto back = net::load_shared_record(ctx);
  const auto* found = std::get_if<net::SharedRecord>(&back);
  if (verdict == "ok" && (found == nullptr || found->refresh_token != token)) verdict = "violation: record changed";
  // Skipped after a failed save, so that "no-vault" survives; otherwise a changed mark replaces
  // the earlier verdict.
  if (verdict != "no-vault" && net::read_signed_out_at(ctx.dir) != mark) verdict = "violation: mark changed";
  // Replaces whatever verdict stands, "no-vault" included.
  if (read_file(lock->path) != own) verdict = "violation: lock file changed at exit";
  append_line(log, "exit " + pid);
  net::release_device_lock(*lock);
  return verdict;
}

// Repeats rounds until the time is up and collects one outcome for each. Several processes started
// with the same log compete for one lock, one record and one mark.
int stress(double seconds, const std::string& log) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string pid = std::to_string(::getpid());
  json outcomes = json::array();
  // The time is tested only between rounds, so a round that has begun is finished even when a lock
  // wait carries it past the deadline.
  for (int round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
    net::SigninContext ctx = net::make_signin_context();
    // Even rounds write and odd rounds sign out, starting with a write, so a sign-out usually has
    // a record to remove.
    if (round % 2 == 0) {
      outcomes.push_back({{"op", "write"}, {"result", locked_write(ctx, log, round)}});
      continue;
    }
    auto result = net::shared_sign_out(ctx);
    std::string word = result ? "ok" : net::signin_error_word(result.error());
    std::int64_t mark = net::read_signed_out_at(ctx.dir);
    // A line such as "signout 4120 ok 17" gives pid, outcome word and the mark read after the
    // call.
    append_line(log, "signout " + pid + " " + word + " " + std::to_string(mark));
    outcomes.push_back({{"op", "signout"}, {"result", word}, {"mark", mark}});
  }
  return print({{"pid", ::getpid()}, {"outcomes", outcomes}});
}

int run(std::span<char*> args) {
  // 64 stands for wrong usage, here and for an unknown command below.
  if (args.size() < 2) return 64;
  std::string command = args[1];
  // A missing argument becomes an empty string, so "save" without values goes on to
  // new_shared_record with two empty strings.
  auto arg = [&](std::size_t i) { return i < args.size() ? std::string(args[i]) : std::string(); };

  // These modes build their own contexts, so they are handled before the shared one below. The two
  // cli commands print their plain text line instead of JSON and pass on their own exit code, 2
  // for a failed sign-out.
  if (command == "cli-state") return tovra::run_cli_signin_state();
  if (command == "cli-signout") return tovra::run_cli_sign_out();
  if (command == "stress") return stress(std::stod(arg(2)), arg(3));

  net::SigninContext ctx = net::make_signin_context();
  if (command == "dir") return print({{"dir", ctx.dir.string()}});
  if (command == "mark") return print({{"mark", net::read_signed_out_at(ctx.dir)}});
  if (command == "load") return print(lookup_json(net::load_shared_record(ctx)));
  if (command == "delete") return print_store(net::delete_record_secret(ctx.target));
  // Stores the text as given, without building a record from it, so that a later load can be tried
  // on malformed content.
  if (command == "save-raw") return print_store(net::save_record_secret(ctx.target, arg(2)));
  if (command == "save") {
    auto record = net::new_shared_record(arg(2), arg(3));
    // Nothing is stored when the record cannot be built.
    if (!record) return print({{"error", "invalid record"}});
    return print_store(net::save_record_secret(ctx.target, net::shared_record_to_json(*record)));
  }
  if (command == "ticket") {
    return print_call(net::request_ticket(ctx.client, arg(2)),
                      [](const auto& r) { return json{{"ticket", r.ticket}}; });
  }
  if (command == "exchange") {
    return print_call(net::exchange_ticket(ctx.client, arg(2)), [](const auto& r) {
      return json{{"user_id", r.user_id}, {"token", r.token}, {"refresh_token", r.refresh_token}};
    });
  }
  if (command == "refresh") {
    return print_call(net::refresh_session(ctx.client, arg(2)), [](const auto& r) {
      return json{{"token", r.token}, {"refresh_token", r.refresh_token}};
    });
  }
  if (command == "logout") {
    // No result is examined, so "ok" says only that the call returned.
    net::logout_everywhere(ctx.client, arg(2));
    return print({{"ok", true}});
  }
  if (command == "signout") {
    auto result = net::shared_sign_out(ctx);
    if (!result) return print({{"error", net::signin_error_word(result.error())}});
    // Here "ok" can be false: the sign-out succeeded but there was no record to remove.
    return print({{"ok", *result}});
  }
  std::cerr << "signin_probe: unknown command " << command << "\n";
  return 64;
}

}  // namespace

int main(int argc, char** argv) { return run(std::span<char*>(argv, static_cast<std::size_t>(argc))); }
