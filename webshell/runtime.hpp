// The task runtime: command bodies are coroutines that run on worker threads,
// never on the event-loop thread. Blocking work runs on a pool of its own and
// a body awaits it without holding a worker: the body is suspended while the
// work runs and resumes on a worker when it is done, so any number of waiting
// bodies never keeps another body from running.
//
// Two faults of g++ 12's coroutines shape how bodies are written: a co_await
// in the condition of an if, while or switch resumes into a broken frame, so
// a body awaits in a declaration or an expression statement and tests the
// result after; and a lambda or an aggregate made in a co_await's operand is
// destroyed twice, so blocking work is a plain function with its arguments.
#pragma once

#include <chrono>
#include <coroutine>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace webshell {

// Queues `work` on the blocking pool without awaiting it; false once blocking
// work is no longer accepted (the program is ending).
bool post_blocking(std::function<void()> work);

namespace detail {
// Queues the coroutine's next step on the workers.
void resume_on_worker(std::coroutine_handle<> handle);
void log_task_exception();
}  // namespace detail

// A command body. It starts on a worker once spawned and frees itself when it
// ends; a body that throws ends itself only (its call then gets the layer's
// "ended without a reply").
class Task {
 public:
  struct promise_type {
    Task get_return_object() noexcept { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { detail::log_task_exception(); }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  std::coroutine_handle<> release() noexcept { return std::exchange(handle_, {}); }

 private:
  explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  std::coroutine_handle<promise_type> handle_;
};

// Starts `task` on a worker thread; nothing waits for it.
void spawn_command_task(Task task);

// A step of a body that is itself asynchronous: it starts when awaited and
// hands its value to the awaiting coroutine, which goes on on the same thread.
template <typename T>
class Async {
  static_assert(!std::is_void_v<T>, "an Async step gives a value");

 public:
  struct promise_type {
    std::optional<T> value;
    std::exception_ptr failure;
    std::coroutine_handle<> awaiting;

    Async get_return_object() noexcept { return Async(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct ResumeAwaiting {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> self) noexcept {
          return self.promise().awaiting;
        }
        void await_resume() noexcept {}
      };
      return ResumeAwaiting{};
    }
    void return_value(T result) { value.emplace(std::move(result)); }
    void unhandled_exception() noexcept { failure = std::current_exception(); }
  };

  Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Async(const Async&) = delete;
  Async& operator=(const Async&) = delete;
  Async& operator=(Async&&) = delete;
  ~Async() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle_.promise().awaiting = awaiting;
    return handle_;
  }
  T await_resume() {
    auto& promise = handle_.promise();
    if (promise.failure) std::rethrow_exception(promise.failure);
    return std::move(*promise.value);
  }

 private:
  explicit Async(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  std::coroutine_handle<promise_type> handle_;
};

inline constexpr const char* kTaskDidNotComplete = "task did not complete";

// Awaiting it runs `work(args...)` on the blocking pool; the awaiting body
// resumes on a worker with the work's result, or with "task did not complete"
// when the work threw or was not started because the program is ending.
template <typename R, typename... Params>
class BlockingWork {
 public:
  using Work = R (*)(Params...);
  using Args = std::tuple<std::decay_t<Params>...>;

  template <typename... A>
  explicit BlockingWork(Work work, A&&... args) : work_(work), args_(std::in_place, std::forward<A>(args)...) {}
  BlockingWork(const BlockingWork&) = delete;
  BlockingWork& operator=(const BlockingWork&) = delete;

  bool await_ready() const noexcept { return false; }

  // Past the post, the job may already have resumed the body and freed this
  // awaiter: nothing here touches it after posting.
  void await_suspend(std::coroutine_handle<> body) {
    bool posted = post_blocking([this, body] {
      run();
      detail::resume_on_worker(body);
    });
    if (!posted) detail::resume_on_worker(body);
  }

  std::expected<R, std::string> await_resume() { return std::move(result_); }

 private:
  void run() noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        std::apply(work_, std::move(*args_));
        result_.emplace();
      } else {
        result_ = std::apply(work_, std::move(*args_));
      }
    } catch (...) {
      result_ = std::unexpected(std::string(kTaskDidNotComplete));
    }
    // The arguments go on this thread, before the body resumes.
    args_.reset();
  }

  Work work_;
  std::optional<Args> args_;
  std::expected<R, std::string> result_ = std::unexpected(std::string(kTaskDidNotComplete));
};

// `co_await spawn_blocking_task(work, args...)`: runs blocking work on the
// runtime's pool of blocking threads and awaits it. The work is a plain
// function and its arguments are copied or moved into the awaiter. No lambda:
// g++ 12 destroys a closure or an aggregate that is made in a co_await
// operand twice, so none may be passed here.
template <typename R, typename... Params, typename... A>
BlockingWork<R, Params...> spawn_blocking_task(R (*work)(Params...), A&&... args) {
  static_assert(sizeof...(Params) == sizeof...(A), "one argument for each parameter of the work");
  static_assert((!std::is_aggregate_v<std::decay_t<A>> && ...),
                "no aggregate argument: g++ 12 destroys one made in a co_await operand twice");
  return BlockingWork<R, Params...>(work, std::forward<A>(args)...);
}

// Refuses new blocking work from now on and waits, at most `limit`, until the
// blocking work already started has ended. True when none is left. Called
// when the program ends, so that work holding a resource across processes
// (a lock file) finishes before the process goes.
bool finish_blocking_work(std::chrono::nanoseconds limit);

// Ends the pools' threads (after the event loop ended).
void shutdown_runtime();

}  // namespace webshell
