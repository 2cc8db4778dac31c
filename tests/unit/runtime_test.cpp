// The task runtime: command bodies on worker threads, blocking work on a pool
// of its own. A fault here shows as a hang, so every wait has a generous
// bound that turns a deadlock into a failure (and then lets the stuck
// threads go) instead of a suite that never ends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "webshell/runtime.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto kHangGuard = 120s;

// Counts arrivals; `wait_all` blocks until `expected` arrived. `release`
// frees every waiter, also after a failed wait.
class Rendezvous {
 public:
  explicit Rendezvous(std::size_t expected) : expected_(expected) {}

  void arrive() {
    std::lock_guard lock(mutex_);
    ++arrived_;
    changed_.notify_all();
  }

  // Arrive, then wait until everyone has (or until released).
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return arrived_ >= expected_ || released_; });
  }

  // Wait without arriving until every party arrived (or until released).
  void wait_open() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return released_; });
  }

  bool wait_all() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] { return arrived_ >= expected_; });
  }

  std::size_t arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t expected_;
  std::size_t arrived_ = 0;
  bool released_ = false;
};

// Workers are bounded by about the number of cores.
std::size_t cores() { return std::max<std::size_t>(4, std::thread::hardware_concurrency()); }

// Thread ids seen by one kind of job.
class ThreadSet {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ids_.insert(std::this_thread::get_id());
  }
  std::set<std::thread::id> ids() {
    std::lock_guard lock(mutex_);
    return ids_;
  }

 private:
  std::mutex mutex_;
  std::set<std::thread::id> ids_;
};

TEST(Runtime, EveryCommandTaskRunsOnceAwayFromTheCaller) {
  constexpr int kSpawners = 8;
  constexpr int kPerSpawner = 250;
  auto runs = std::make_shared<std::vector<std::atomic<int>>>(kSpawners * kPerSpawner);
  auto done = std::make_shared<Rendezvous>(kSpawners * kPerSpawner);
  auto caller_threads = std::make_shared<ThreadSet>();
  auto body_threads = std::make_shared<ThreadSet>();

  std::vector<std::thread> spawners;
  for (int s = 0; s < kSpawners; ++s) {
    spawners.emplace_back([=] {
      caller_threads->add();
      for (int i = 0; i < kPerSpawner; ++i) {
        webshell::spawn_command_task([=] {
          body_threads->add();
          ++(*runs)[s * kPerSpawner + i];
          done->arrive();
        });
      }
      // Stay alive until every body ran, so no body thread can reuse this id.
      (void)done->wait_all();
    });
  }
  bool all_ran = done->wait_all();
  for (auto& t : spawners) t.join();
  ASSERT_TRUE(all_ran) << done->arrived() << " of " << runs->size() << " bodies ran";

  for (std::size_t i = 0; i < runs->size(); ++i) ASSERT_EQ((*runs)[i].load(), 1) << "body " << i;
  caller_threads->add();
  for (auto id : caller_threads->ids()) EXPECT_EQ(body_threads->ids().count(id), 0u);
}

TEST(Runtime, BlockingTaskGivesBackItsValue) {
  EXPECT_EQ(webshell::spawn_blocking_task([] { return 42; }), 42);
  EXPECT_EQ(webshell::spawn_blocking_task([] { return std::string("from the pool"); }), "from the pool");
  auto owned = webshell::spawn_blocking_task([] { return std::make_unique<int>(7); });
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(**owned, 7);

  std::atomic<bool> ran{false};
  auto nothing = webshell::spawn_blocking_task([&] { ran = true; });
  EXPECT_TRUE(nothing.has_value());
  EXPECT_TRUE(ran.load());

  auto nested = webshell::spawn_blocking_task([] { return webshell::spawn_blocking_task([] { return 5; }); });
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(*nested, 5);
}

TEST(Runtime, WorkThatThrowsDidNotComplete) {
  struct Case {
    const char* name;
    std::function<int()> work;
  };
  const Case cases[] = {
      {"standard exception", [] () -> int { throw std::runtime_error("boom"); }},
      {"logic error", [] () -> int { return std::vector<int>{}.at(3); }},
      {"not an exception class", [] () -> int { throw 17; }},
      {"bad allocation", [] () -> int { throw std::bad_alloc(); }},
  };
  for (const auto& c : cases) {
    auto result = webshell::spawn_blocking_task(c.work);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), "task did not complete") << c.name;
  }
  auto void_result = webshell::spawn_blocking_task([] { throw std::runtime_error("void work"); });
  ASSERT_FALSE(void_result.has_value());
  EXPECT_EQ(void_result.error(), "task did not complete");

  // The pool survives: the next work runs normally.
  EXPECT_EQ(webshell::spawn_blocking_task([] { return 1; }), 1);
}

TEST(Runtime, ThrowingWorkInsideCommandBodiesIsAnErrorForEach) {
  constexpr int kBodies = 64;
  auto done = std::make_shared<Rendezvous>(kBodies);
  auto errors = std::make_shared<std::atomic<int>>(0);
  auto values = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kBodies; ++i) {
    webshell::spawn_command_task([=] {
      auto result = webshell::spawn_blocking_task([i] {
        if (i % 2) throw std::runtime_error("odd");
        return i;
      });
      if (result)
        *values += *result;
      else if (result.error() == "task did not complete")
        ++*errors;
      done->arrive();
    });
  }
  ASSERT_TRUE(done->wait_all());
  EXPECT_EQ(errors->load(), kBodies / 2);
  int even_sum = 0;
  for (int i = 0; i < kBodies; i += 2) even_sum += i;
  EXPECT_EQ(values->load(), even_sum);
}

// Many more bodies than workers, each waiting for blocking work that cannot
// finish until the test opens a gate after posting them all. Had the work
// gone to the workers' own queue, the waiting bodies would hold every worker
// and nothing would ever run it.
TEST(Runtime, BodiesWaitingForBlockingWorkAllComplete) {
  const std::size_t bodies = 4 * cores() + 3;
  auto gate = std::make_shared<Rendezvous>(0);
  auto done = std::make_shared<Rendezvous>(bodies);
  auto body_threads = std::make_shared<ThreadSet>();
  auto work_threads = std::make_shared<ThreadSet>();
  auto results = std::make_shared<std::atomic<std::size_t>>(0);

  for (std::size_t i = 0; i < bodies; ++i) {
    webshell::spawn_command_task([=] {
      body_threads->add();
      auto result = webshell::spawn_blocking_task([=] {
        work_threads->add();
        gate->wait_open();
        return i + 1;
      });
      if (result) *results += *result;
      done->arrive();
    });
  }
  gate->release();
  ASSERT_TRUE(done->wait_all()) << done->arrived() << " of " << bodies << " bodies completed";
  EXPECT_EQ(results->load(), bodies * (bodies + 1) / 2);

  // Blocking work never runs on a worker.
  for (auto id : work_threads->ids()) EXPECT_EQ(body_threads->ids().count(id), 0u);
}

// Blocking work never waits for other blocking work: every job of a round
// must be running at once to pass the rendezvous. Each round is larger than
// the last, so its jobs arrive while the threads left idle by the previous
// round are still waking up, and are posted from one thread in a tight loop.
TEST(Runtime, BlockingWorkRunsSideBySide) {
  for (std::size_t parties : {1, 2, 3, 5, 8, 13, 21, 34, 55, 89}) {
    auto meeting = std::make_shared<Rendezvous>(parties);
    auto finished = std::make_shared<Rendezvous>(parties);
    for (std::size_t i = 0; i < parties; ++i) {
      webshell::post_blocking([=] {
        meeting->arrive_and_wait();
        finished->arrive();
      });
    }
    bool all_met = finished->wait_all();
    std::size_t met = meeting->arrived();
    if (!all_met) meeting->release();  // let the stuck jobs end before failing
    ASSERT_TRUE(all_met) << "only " << met << " of " << parties << " blocking jobs were running at once";
  }
}

}  // namespace

namespace {

// A body that throws ends only itself: the pools go on serving.
TEST(Runtime, ABodyThatThrowsLeavesThePoolsWorking) {
  for (std::size_t i = 0; i < cores() * 2; ++i)
    webshell::spawn_command_task([] { throw std::runtime_error("body failed"); });
  Rendezvous done(cores() * 2);
  for (std::size_t i = 0; i < cores() * 2; ++i)
    webshell::spawn_command_task([&done] { done.arrive(); });
  ASSERT_TRUE(done.wait_all());
  webshell::post_blocking([] { throw std::runtime_error("work failed"); });
  auto value = webshell::spawn_blocking_task([] { return 7; });
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 7);
}

}  // namespace
