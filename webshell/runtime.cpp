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
      // A body that throws must not take the process with it; its call is
      // then answered by its responder's "ended without a reply".
      try {
        job();
      } catch (...) {
        std::fputs("webshell: a task ended with an exception\n", stderr);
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

}  // namespace

void spawn_command_task(std::function<void()> body) { workers().post(std::move(body)); }

void post_blocking(std::function<void()> work) { blocking().post(std::move(work)); }

void shutdown_runtime() {
  workers().shutdown();
  blocking().shutdown();
}

}  // namespace webshell
