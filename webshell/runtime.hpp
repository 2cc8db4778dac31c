// The task runtime: command bodies run on worker threads, never on the
// event-loop thread; blocking work runs on a pool of its own, so a body that
// waits for it never holds a worker that another body needs.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

namespace webshell {

// Starts `body` on a worker thread; the task is not waited for.
void spawn_command_task(std::function<void()> body);

// Queues `work` on the blocking pool.
void post_blocking(std::function<void()> work);

// Runs `work` on the blocking pool and waits for it. The error is
// "task did not complete" when the work ended abnormally (threw).
template <typename F>
auto spawn_blocking_task(F&& work) -> std::expected<std::invoke_result_t<F>, std::string> {
  using R = std::invoke_result_t<F>;
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  post_blocking([promise, work = std::forward<F>(work)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        promise->set_value();
      } else {
        promise->set_value(work());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  try {
    if constexpr (std::is_void_v<R>) {
      future.get();
      return {};
    } else {
      return future.get();
    }
  } catch (...) {
    return std::unexpected(std::string("task did not complete"));
  }
}

// Ends the pools' threads (after the event loop ended).
void shutdown_runtime();

}  // namespace webshell
