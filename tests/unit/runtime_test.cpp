// The task runtime: command bodies are coroutines on worker threads, blocking
// work runs on a pool of its own and is awaited without holding a worker. A
// fault here shows as a hang, so every wait has a generous bound that turns a
// deadlock into a failure (and then lets the stuck threads go) instead of a
// suite that never ends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <future>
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

// A body that records where it ran and arrives at `done`.
webshell::Task count_run(std::shared_ptr<std::vector<std::atomic<int>>> runs, std::size_t index,
                         std::shared_ptr<ThreadSet> threads, std::shared_ptr<Rendezvous> done) {
  threads->add();
  ++(*runs)[index];
  done->arrive();
  co_return;
}

template <typename R>
using Awaited = std::expected<R, std::string>;

template <typename R, typename... P>
webshell::Task await_into(std::shared_ptr<std::promise<Awaited<R>>> out, R (*work)(P...), P... args) {
  out->set_value(co_await webshell::spawn_blocking_task(work, std::move(args)...));
}

// What a body gets when it awaits `work(args...)`; a failure of the test when
// no answer comes.
template <typename R, typename... P, typename... A>
Awaited<R> await_in_body(R (*work)(P...), A&&... args) {
  auto out = std::make_shared<std::promise<Awaited<R>>>();
  auto answer = out->get_future();
  webshell::spawn_command_task(await_into<R, P...>(out, work, std::forward<A>(args)...));
  if (answer.wait_for(kHangGuard) != std::future_status::ready) {
    ADD_FAILURE() << "the body never resumed";
    return std::unexpected(std::string("hung"));
  }
  return answer.get();
}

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
      for (int i = 0; i < kPerSpawner; ++i)
        webshell::spawn_command_task(count_run(runs, s * kPerSpawner + i, body_threads, done));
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

int forty_two() { return 42; }
std::string greeting(std::string who, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += "from " + who;
  return out;
}
std::unique_ptr<int> boxed(int value) { return std::make_unique<int>(value); }
int unboxed(std::unique_ptr<int> box) { return box ? *box : -1; }
void set_flag(std::shared_ptr<std::atomic<bool>> flag) { *flag = true; }
long argument_owners(std::shared_ptr<int> shared) { return shared.use_count(); }

TEST(Runtime, BlockingTaskGivesBackItsValue) {
  EXPECT_EQ(await_in_body(forty_two), 42);
  EXPECT_EQ(await_in_body(greeting, std::string("the pool"), 2), "from the poolfrom the pool");
  auto owned = await_in_body(boxed, 7);
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(**owned, 7);
  // A move-only argument is moved into the work.
  EXPECT_EQ(await_in_body(unboxed, std::make_unique<int>(9)), 9);

  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto nothing = await_in_body(set_flag, ran);
  EXPECT_TRUE(nothing.has_value());
  EXPECT_TRUE(ran->load());

  // The work owns its arguments; the awaiter keeps no copy behind, so they
  // are released with the work.
  auto shared = std::make_shared<int>(1);
  EXPECT_EQ(await_in_body(argument_owners, shared), 2);
  EXPECT_EQ(shared.use_count(), 1);
}

// An asynchronous step of a body: answers at once, or after blocking work.
int doubled(int value) { return value * 2; }

webshell::Async<int> step(bool blocking, int value) {
  if (!blocking) co_return value;
  auto result = co_await webshell::spawn_blocking_task(doubled, value);
  co_return result.value_or(-1);
}

webshell::Task sum_of_steps(std::shared_ptr<std::promise<int>> out) {
  int first = co_await step(false, 1);
  int second = co_await step(true, 10);
  auto third = co_await webshell::spawn_blocking_task(doubled, 50);
  out->set_value(first + second + third.value_or(-1000));
}

TEST(Runtime, ABodyAwaitsStepsOneAfterAnother) {
  auto out = std::make_shared<std::promise<int>>();
  auto sum = out->get_future();
  webshell::spawn_command_task(sum_of_steps(out));
  ASSERT_EQ(sum.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(sum.get(), 121);
}

void throw_in_void_work() { throw std::runtime_error("void work"); }

TEST(Runtime, WorkThatThrowsDidNotComplete) {
  struct Case {
    const char* name;
    int (*work)();
  };
  const Case cases[] = {
      {"standard exception", [] () -> int { throw std::runtime_error("boom"); }},
      {"logic error", [] () -> int { return std::vector<int>{}.at(3); }},
      {"not an exception class", [] () -> int { throw 17; }},
      {"bad allocation", [] () -> int { throw std::bad_alloc(); }},
  };
  for (const auto& c : cases) {
    auto result = await_in_body(c.work);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), "task did not complete") << c.name;
  }
  auto void_result = await_in_body(throw_in_void_work);
  ASSERT_FALSE(void_result.has_value());
  EXPECT_EQ(void_result.error(), "task did not complete");

  // The pool survives: the next work runs normally.
  EXPECT_EQ(await_in_body(forty_two), 42);
}

int even_or_throw(int i) {
  if (i % 2) throw std::runtime_error("odd");
  return i;
}

webshell::Task count_outcome(int i, std::shared_ptr<std::atomic<int>> errors, std::shared_ptr<std::atomic<int>> values,
                             std::shared_ptr<Rendezvous> done) {
  auto result = co_await webshell::spawn_blocking_task(even_or_throw, i);
  if (result)
    *values += *result;
  else if (result.error() == "task did not complete")
    ++*errors;
  done->arrive();
}

TEST(Runtime, ThrowingWorkInsideCommandBodiesIsAnErrorForEach) {
  constexpr int kBodies = 64;
  auto done = std::make_shared<Rendezvous>(kBodies);
  auto errors = std::make_shared<std::atomic<int>>(0);
  auto values = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kBodies; ++i) webshell::spawn_command_task(count_outcome(i, errors, values, done));
  ASSERT_TRUE(done->wait_all());
  EXPECT_EQ(errors->load(), kBodies / 2);
  int even_sum = 0;
  for (int i = 0; i < kBodies; i += 2) even_sum += i;
  EXPECT_EQ(values->load(), even_sum);
}

std::size_t pass_gate(std::size_t i, std::shared_ptr<Rendezvous> gate, std::shared_ptr<Rendezvous> waiting,
                      std::shared_ptr<ThreadSet> work_threads) {
  work_threads->add();
  waiting->arrive();
  gate->wait_open();
  return i + 1;
}

// Waits for blocking work that cannot finish until `gate` opens, then notes
// where the rest of the body ran.
webshell::Task wait_at_gate(std::size_t i, std::shared_ptr<Rendezvous> gate, std::shared_ptr<Rendezvous> waiting,
                            std::shared_ptr<ThreadSet> work_threads, std::shared_ptr<ThreadSet> resumed_threads,
                            std::shared_ptr<std::atomic<std::size_t>> results, std::shared_ptr<Rendezvous> done) {
  auto result = co_await webshell::spawn_blocking_task(pass_gate, i, gate, waiting, work_threads);
  resumed_threads->add();
  if (result) *results += *result;
  done->arrive();
}

webshell::Task note_done(std::shared_ptr<Rendezvous> done) {
  done->arrive();
  co_return;
}

webshell::Task await_quick_work(std::shared_ptr<Rendezvous> done) {
  auto answer = co_await webshell::spawn_blocking_task(forty_two);
  if (answer == 42) done->arrive();
}

// Many more bodies than workers wait for blocking work that cannot finish
// until the test opens a gate. A body that held its worker while it waited
// would leave none for the bodies that come after: they must run, and finish,
// while the gate is still shut.
TEST(Runtime, BodiesAwaitingBlockingWorkDoNotDelayLaterBodies) {
  const std::size_t bodies = std::max<std::size_t>(32, 4 * cores() + 3);
  auto gate = std::make_shared<Rendezvous>(0);
  auto waiting = std::make_shared<Rendezvous>(bodies);
  auto done = std::make_shared<Rendezvous>(bodies);
  auto work_threads = std::make_shared<ThreadSet>();
  auto resumed_threads = std::make_shared<ThreadSet>();
  auto results = std::make_shared<std::atomic<std::size_t>>(0);

  for (std::size_t i = 0; i < bodies; ++i)
    webshell::spawn_command_task(wait_at_gate(i, gate, waiting, work_threads, resumed_threads, results, done));
  bool all_waiting = waiting->wait_all();

  auto later = std::make_shared<Rendezvous>(2 * cores());
  for (std::size_t i = 0; i < cores(); ++i) {
    webshell::spawn_command_task(note_done(later));
    webshell::spawn_command_task(await_quick_work(later));
  }
  bool later_done = later->wait_all();
  EXPECT_EQ(done->arrived(), 0u) << "the gate was still shut";
  gate->release();
  ASSERT_TRUE(all_waiting) << waiting->arrived() << " of " << bodies << " bodies reached their work";
  EXPECT_TRUE(later_done) << later->arrived() << " of " << 2 * cores() << " later bodies ran";

  ASSERT_TRUE(done->wait_all()) << done->arrived() << " of " << bodies << " bodies completed";
  EXPECT_EQ(results->load(), bodies * (bodies + 1) / 2);
  // Blocking work never runs on a worker, and the bodies go on on workers.
  for (auto id : resumed_threads->ids()) EXPECT_EQ(work_threads->ids().count(id), 0u);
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
      ASSERT_TRUE(webshell::post_blocking([=] {
        meeting->arrive_and_wait();
        finished->arrive();
      }));
    }
    bool all_met = finished->wait_all();
    std::size_t met = meeting->arrived();
    if (!all_met) meeting->release();  // let the stuck jobs end before failing
    ASSERT_TRUE(all_met) << "only " << met << " of " << parties << " blocking jobs were running at once";
  }
}

webshell::Task throw_in_body() {
  throw std::runtime_error("body failed");
  co_return;
}

// A body that throws ends only itself: the pools go on serving.
TEST(Runtime, ABodyThatThrowsLeavesThePoolsWorking) {
  testing::internal::CaptureStderr();
  for (std::size_t i = 0; i < cores() * 2; ++i) webshell::spawn_command_task(throw_in_body());
  auto done = std::make_shared<Rendezvous>(cores() * 2);
  for (std::size_t i = 0; i < cores() * 2; ++i) webshell::spawn_command_task(note_done(done));
  ASSERT_TRUE(done->wait_all());
  ASSERT_TRUE(webshell::post_blocking([] { throw std::runtime_error("work failed"); }));
  EXPECT_EQ(await_in_body(forty_two), 42);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("webshell: a task ended with an exception\n"), std::string::npos) << log;
}

// At the end of the program: the work already started finishes, new work is
// refused and a body awaiting it hears that it did not complete. The gate
// stays shut for good, so this runs in a child process of its own.
void finish_then_refuse() {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  if (!webshell::post_blocking([finished] {
        std::this_thread::sleep_for(300ms);
        *finished = true;
      }))
    std::_Exit(10);
  if (!webshell::finish_blocking_work(kHangGuard) || !finished->load()) std::_Exit(11);
  if (webshell::post_blocking([] {})) std::_Exit(12);
  auto refused = await_in_body(forty_two);
  if (refused || refused.error() != "task did not complete") std::_Exit(13);
  std::_Exit(0);
}

void finish_gives_up_after_the_limit() {
  auto gate = std::make_shared<Rendezvous>(0);
  if (!webshell::post_blocking([gate] { gate->wait_open(); })) std::_Exit(10);
  bool idle = webshell::finish_blocking_work(200ms);
  gate->release();
  std::_Exit(idle ? 11 : 0);
}

TEST(RuntimeExit, FinishingWaitsForStartedWorkAndRefusesNewWork) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(finish_then_refuse(), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(finish_gives_up_after_the_limit(), testing::ExitedWithCode(0), "");
}

}  // namespace
