#include "webshell/runtime.hpp"

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace webshell {
namespace {

// A queue served by threads that are started on demand. Workers have a fixed
// ceiling; the blocking pool grows whenever no thread is idle, so blocking work
// never waits for other blocking work to finish.
class Pool {
 public:
  explicit Pool(std::size_t max_threads) : max_threads_(max_threads) {}

  void post(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    // Idle threads already woken have not taken their job yet: count jobs, not wake-ups.
    if (queue_.size() > idle_ && threads_ < max_threads_) {
      ++threads_;
      std::thread([this] { serve(); }).detach();
    } else {
      ready_.notify_one();
    }
  }

  void shutdown() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    ready_.notify_all();
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      bool woke = ready_.wait_for(lock, std::chrono::seconds(30),
                                  [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_ || !woke) break;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      // Blocking work that throws must not take the process with it. (A
      // body's own exceptions end in its promise and never reach here.)
      try {
        job();
      } catch (...) {
        detail::log_task_exception();
      }
      job = nullptr;  // release captures outside the lock
      lock.lock();
    }
    --threads_;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0, threads_ = 0;
  const std::size_t max_threads_;
  bool stopping_ = false;
};

// Pools live for the whole process: detached threads may still touch them
// while the process exits.
Pool& workers() {
  static Pool* pool = new Pool(std::max<std::size_t>(4, std::thread::hardware_concurrency()));
  return *pool;
}

Pool& blocking() {
  static Pool* pool = new Pool(512);
  return *pool;
}

// Blocking work that was accepted and has not ended yet; closed when the
// program ends, after which no more is accepted.
struct BlockingGate {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t in_flight = 0;
  bool closed = false;
};

BlockingGate& gate() {
  static BlockingGate* gate = new BlockingGate();
  return *gate;
}

void work_ended() {
  auto& g = gate();
  std::lock_guard lock(g.mutex);
  if (--g.in_flight == 0) g.idle.notify_all();
}

}  // namespace

namespace detail {

void resume_on_worker(std::coroutine_handle<> handle) {
  workers().post([handle] { handle.resume(); });
}

void log_task_exception() { std::fputs("webshell: a task ended with an exception\n", stderr); }

}  // namespace detail

void spawn_command_task(Task task) {
  std::coroutine_handle<> handle = task.release();
  if (handle) detail::resume_on_worker(handle);
}

bool post_blocking(std::function<void()> work) {
  auto& g = gate();
  {
    std::lock_guard lock(g.mutex);
    if (g.closed) return false;
    ++g.in_flight;
  }
  blocking().post([work = std::move(work)] {
    // Counted as ended even when it throws; the pool logs the exception.
    struct Ended {
      ~Ended() { work_ended(); }
    } ended;
    work();
  });
  return true;
}

bool finish_blocking_work(std::chrono::nanoseconds limit) {
  auto& g = gate();
  std::unique_lock lock(g.mutex);
  g.closed = true;
  return g.idle.wait_for(lock, limit, [&] { return g.in_flight == 0; });
}

void shutdown_runtime() {
  workers().shutdown();
  blocking().shutdown();
}

}  // namespace webshell
