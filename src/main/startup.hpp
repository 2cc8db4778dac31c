// What start-up decides before any window exists: the command-line mode, the
// web engine's environment defaults and the address the main window opens.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovra {

enum class Mode { none, state, signout };

// The window-less mode the command line asks for. Entries are compared whole
// and exactly, the program name included; the state option wins over the
// sign-out option.
Mode choose_mode(const std::vector<std::string>& args);

// Whether every entry of the command line is valid UTF-8.
bool args_are_utf8(const std::vector<std::string>& args);

// The built-in panel address, or the first argument exactly as typed when it
// is an https address on the built-in address's host.
std::string choose_start_address(const std::vector<std::string>& args);

// Sets `name` to "1". A failed write ends the process with a message that
// names the variable.
void set_env_flag(std::string_view name);

// Turns off the web engine's DMA-BUF renderer and compositing mode unless the
// user's environment already says something about them.
void apply_webkit_env_defaults();

// Ends the process with `code` once the sign-in work still running has ended
// (it may hold device.lock, which the other shells wait for), at most a
// bound that covers its longest run.
[[noreturn]] void end_process(int code);

}  // namespace tovra
