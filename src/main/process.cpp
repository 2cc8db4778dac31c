#include "src/main/process.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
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

std::expected<int, std::string> run_and_wait(const std::vector<std::string>& argv, ChildOutput output) {
  auto pid = spawn(argv, output);
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
  return status;
}

}  // namespace tovra
