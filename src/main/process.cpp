#include "src/main/process.hpp"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

extern char** environ;

namespace tovra {
namespace {

// posix_spawn attributes that free themselves.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, ChildOutput output) {
  if (argv.empty()) return std::unexpected(os_error_text(EINVAL));
  std::vector<char*> pointers;
  for (const auto& arg : argv) {
    // A NUL would silently cut the argument short.
    if (arg.find('\0') != std::string::npos) return std::unexpected(std::string("argument holds a NUL byte"));
    pointers.push_back(const_cast<char*>(arg.c_str()));
  }
  pointers.push_back(nullptr);

  SpawnActions files;
  if (output == ChildOutput::null_device) {
    posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  int error = ::posix_spawnp(&pid, pointers[0], &files.actions, nullptr, pointers.data(), environ);
  if (error != 0) return std::unexpected(os_error_text(error));
  return pid;
}

void on_child_exited(GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }

struct OwnedFd {
  int fd;
  explicit OwnedFd(int owned) : fd(owned) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The child's wait status once it has ended; nothing while it runs (with
// WNOHANG).
std::expected<std::optional<int>, int> reap(pid_t pid, int flags) {
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, flags);
    if (done == pid) return status;
    if (done == 0) return std::nullopt;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// The child's wait status once it has ended, or ETIMEDOUT when it still runs
// after `limit`. The wait sleeps on a pidfd; without one (an old kernel) it
// looks again every few milliseconds.
std::expected<int, int> wait_within(pid_t pid, std::chrono::milliseconds limit) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + limit;
  OwnedFd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  for (;;) {
    auto ended = reap(pid, WNOHANG);
    if (!ended) return std::unexpected(ended.error());
    if (*ended) return **ended;
    auto left = ceil<milliseconds>(deadline - steady_clock::now());
    if (left <= 0ms) return std::unexpected(ETIMEDOUT);
    if (pidfd.fd >= 0) {
      pollfd ready{pidfd.fd, POLLIN, 0};
      (void)::poll(&ready, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, 5ms));
    }
  }
}

}  // namespace

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

std::expected<void, std::string> start_detached(const std::vector<std::string>& argv, ChildOutput output) {
  auto pid = spawn(argv, output);
  if (!pid) return std::unexpected(pid.error());
  // The event loop reaps it, so no zombie stays behind.
  g_child_watch_add(*pid, on_child_exited, nullptr);
  return {};
}

std::expected<int, std::string> run_and_wait(const std::vector<std::string>& argv, ChildOutput output,
                                             std::chrono::milliseconds limit) {
  auto pid = spawn(argv, output);
  if (!pid) return std::unexpected(pid.error());
  auto status = wait_within(*pid, limit);
  if (status) return *status;
  if (status.error() != ETIMEDOUT) return std::unexpected(os_error_text(status.error()));
  // Too slow: it goes now, and is reaped so that no zombie stays.
  ::kill(*pid, SIGKILL);
  auto killed = reap(*pid, 0);
  if (!killed) return std::unexpected(os_error_text(killed.error()));
  return **killed;
}

}  // namespace tovra
