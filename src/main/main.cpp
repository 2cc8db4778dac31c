// The shell's process entry: the command-line modes, the WebKit environment,
// the start address, the built-in configuration and the event loop.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/context.hpp"
#include "src/main/dispatcher.hpp"
#include "src/main/locale.hpp"
#include "src/main/setup.hpp"
#include "src/main/startup.hpp"
#include "src/signin/cli.hpp"
#include "webshell/app.hpp"

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

void* build_context(void* out) {
  *static_cast<webshell::Context*>(out) = tovra::generate_context();
  return nullptr;
}

// The configuration is built on a thread of its own with an 8 MiB stack.
webshell::Context context_on_own_thread() {
  webshell::Context context;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, build_context, &context);
  pthread_attr_destroy(&attributes);
  if (error != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
  pthread_setname_np(thread, "tovra-context");
  pthread_join(thread, nullptr);
  return context;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (!tovra::args_are_utf8(args)) fatal("tovra_materials: an argument is not valid UTF-8 text");

  switch (tovra::choose_mode(args)) {
    case tovra::Mode::state:
      tovra::cli_signin_state();
    case tovra::Mode::signout:
      tovra::cli_sign_out();
    case tovra::Mode::none:
      break;
  }

  tovra::apply_webkit_env_defaults();
  tovra::SetupCapture capture{tovra::panel_display_name(), tovra::choose_start_address(args)};
  webshell::Context context = context_on_own_thread();

  auto code = webshell::run_app(std::move(context), tovra::invoke_handler,
                                [capture = std::move(capture)] { return tovra::setup(capture); });
  if (!code) fatal("error while running tovra desktop shell: " + code.error());
  // Sign-in work may still hold device.lock: it ends first (each of its steps
  // is bounded by the lock, service and store time-outs), so that no lock is
  // left behind for the other shells.
  tovra::end_process(*code);
}
