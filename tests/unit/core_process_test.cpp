// Waiting for a child program is bounded: a child that does not end in time
// is killed and reaped, and the caller goes on with its status.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "src/main/process.hpp"

namespace tovra {
namespace {

using namespace std::chrono_literals;

// The pid a child wrote to `file` (it runs `echo $$ > file` first).
pid_t pid_written_to(const std::string& file) {
  FILE* in = std::fopen(file.c_str(), "r");
  if (in == nullptr) return -1;
  int pid = -1;
  if (std::fscanf(in, "%d", &pid) != 1) pid = -1;
  std::fclose(in);
  return pid;
}

struct BoundCase {
  const char* name;
  const char* script;  // run by sh; $1 is a file for its pid
  bool killed;
  std::chrono::milliseconds limit;
};

class BoundedWait : public testing::TestWithParam<BoundCase> {};

TEST_P(BoundedWait, EndsOrIsKilledAndReaped) {
  char file[] = "/tmp/tovra-child-XXXXXX";
  int fd = ::mkstemp(file);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto status = run_and_wait({"sh", "-c", GetParam().script, "sh", file}, ChildOutput::null_device, GetParam().limit);
  pid_t child = pid_written_to(file);
  std::remove(file);
  ASSERT_TRUE(status) << status.error();
  if (GetParam().killed) {
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
  } else {
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 4) << *status;
  }
  // Reaped: nothing of it is left to wait for.
  ASSERT_GT(child, 0);
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

INSTANTIATE_TEST_SUITE_P(
    Children, BoundedWait,
    testing::Values(BoundCase{"EndsInTime", "echo $$ > \"$1\"; exit 4", false, 10s},
                    BoundCase{"NeverEnds", "echo $$ > \"$1\"; exec sleep 1000", true, 1s},
                    BoundCase{"IgnoresTerm", "trap '' TERM; echo $$ > \"$1\"; while :; do sleep 1; done", true, 1s}),
    [](const testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovra
