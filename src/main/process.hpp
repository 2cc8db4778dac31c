// Child processes of the page commands: started by name through the search
// path or by full path, never through a shell.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace tovra {

// Where a child's standard output and error go; standard input is always
// inherited.
enum class ChildOutput { inherit, null_device };

// An OS error as shown to pages, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int error);

// Starts argv[0] (through the search path when it holds no slash; never through
// a shell) and does not wait for it; it is reaped when it ends.
std::expected<void, std::string> start_detached(const std::vector<std::string>& argv, ChildOutput output);

// How long run_and_wait waits for a child before it kills it.
inline constexpr std::chrono::milliseconds kChildWaitLimit{2000};

// Starts argv[0] like start_detached and waits for it, at most `limit`: a
// child still running then is killed (SIGKILL) and reaped. Answers the wait
// status, which then says that the child was ended by SIGKILL.
std::expected<int, std::string> run_and_wait(const std::vector<std::string>& argv, ChildOutput output,
                                             std::chrono::milliseconds limit = kChildWaitLimit);

}  // namespace tovra
