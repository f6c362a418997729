#include "core/RonchiParallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <new>
#include <set>
#include <thread>

namespace {

// Counts bodies running at the same moment and remembers the peak.
struct TBusyMeter {
  std::atomic<int> Busy{0};
  std::atomic<int> Peak{0};
  void Enter() {
    const int now = ++Busy;
    int peak = Peak.load();
    while (now > peak && !Peak.compare_exchange_weak(peak, now)) {
    }
  }
  void Leave() { --Busy; }
};

void Spin() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

}  // namespace

TEST(ParallelFor, ParseThreadLimit) {
  struct TCase { const char* Name; const char* Text; int Processors; int Expected; };
  const TCase cases[] = {
      {"absent", nullptr, 8, 8},         {"one", "1", 8, 1},          {"capped", "200", 8, 64},
      {"letters", "x", 6, 6},            {"zero", "0", 6, 6},         {"negative", "-3", 6, 6},
      {"trailing junk", "4x", 6, 6},     {"blanks", " 3 ", 6, 3},     {"huge", "99999999999", 6, 64},
      {"many processors", nullptr, 128, 64}, {"empty", "", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ParseThreadLimit(c.Text, c.Processors), c.Expected);
  }
}

TEST(ParallelFor, EveryIndexRunsOnce) {
  for (int count : {0, 1, 2, 7, 1000}) {
    std::vector<std::atomic<int>> hits(static_cast<size_t>(count));
    ParallelFor(count, [&](int i) { ++hits[size_t(i)]; });
    for (int i = 0; i < count; ++i) EXPECT_EQ(hits[size_t(i)].load(), 1) << "count " << count << " index " << i;
  }
  EXPECT_EQ(ReservedWorkers(), 0);
}

TEST(ParallelFor, CountOneRunsOnTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  std::thread::id seen;
  ParallelFor(1, [&](int) { seen = std::this_thread::get_id(); });
  EXPECT_EQ(seen, caller);
}

TEST(ParallelFor, FirstErrorIsRaisedAfterTheOthersRan) {
  std::atomic<int> ran{0};
  try {
    ParallelFor(8, [&](int i) {
      Spin();
      if (i == 3) throw std::logic_error("index 3 failed");
      ++ran;
    });
    FAIL() << "no error raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "index 3 failed");
  }
  if (ThreadLimit() > 1) {
    EXPECT_EQ(ran.load(), 7);
  }
  EXPECT_EQ(ReservedWorkers(), 0);
}

// An allocation failure in a body reaches the caller as std::bad_alloc, so
// the boundaries that turn it into "Not enough memory" messages see it.
TEST(ParallelFor, AllocationFailureStaysAnAllocationFailure) {
  EXPECT_THROW(ParallelFor(8, [](int i) {
                 if (i == 5) throw std::bad_alloc();
               }),
               std::bad_alloc);
  EXPECT_EQ(ReservedWorkers(), 0);
}

TEST(ParallelFor, NestedLoopsNeverExceedTheBudget) {
  TBusyMeter meter;
  ParallelFor(6, [&](int) {
    ParallelFor(6, [&](int) {
      meter.Enter();
      Spin();
      meter.Leave();
    });
  });
  EXPECT_LE(meter.Peak.load(), ThreadLimit());
  EXPECT_EQ(ReservedWorkers(), 0);
}

TEST(Progress, StagesAndCounters) {
  TRonchiProgress progress;
  progress.SetStage("Fit", 4);
  progress.AddTotal(10);
  progress.AddPosition(3);
  progress.AddPosition(-1);
  progress.JobDone();
  auto s = progress.Read();
  EXPECT_EQ(s.Caption, "Fit");
  EXPECT_EQ(s.Position, 2);
  EXPECT_EQ(s.Total, 10);
  EXPECT_EQ(s.Done, 1);
  EXPECT_EQ(s.Jobs, 4);
  progress.SetStage("Validation", 0);
  s = progress.Read();
  EXPECT_EQ(s.Caption, "Validation");
  EXPECT_EQ(s.Position + s.Total + s.Done + s.Jobs, 0);
  EXPECT_FALSE(IsCancelled(&progress));
  progress.RequestCancel();
  EXPECT_TRUE(IsCancelled(&progress));
  EXPECT_FALSE(IsCancelled(nullptr));
}

TEST(RandomUniform, MatchesMT19937ReferenceOutputs) {
  // First outputs of MT19937 after init_genrand(seed), from the reference implementation.
  struct TCase { std::uint32_t Seed; std::uint32_t Outputs[5]; };
  const TCase cases[] = {
      {5489, {3499211612u, 581869302u, 3890346734u, 3586334585u, 545404204u}},
      {1000, {2807145907u, 882709079u, 493951047u, 2621574848u, 4081433851u}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Seed);
    const auto values = RandomUniform(c.Seed, 5);
    ASSERT_EQ(values.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(values[size_t(i)], c.Outputs[i] / 4294967296.0);
  }
}

TEST(RandomUniform, SameSeedSameValuesOnEveryThread) {
  const auto reference = RandomUniform(42, 100);
  for (double v : reference) {
    EXPECT_GE(v, 0.0);
    EXPECT_LT(v, 1.0);
  }
  std::vector<std::vector<double>> draws(16);
  ParallelFor(16, [&](int i) { draws[size_t(i)] = RandomUniform(42, 100); });
  for (const auto& d : draws) EXPECT_EQ(d, reference);
  EXPECT_TRUE(RandomUniform(1, 0).empty());
}

TEST(RonchiThread, RunsAndJoins) {
  std::atomic<bool> ran{false};
  {
    TRonchiThread thread([&] { ran = true; });
  }
  EXPECT_TRUE(ran.load());
}

// Run by ctest with RONCHI_THREADS=4 in a process of its own.
TEST(ThreadBudgetEnv, LimitOfFourNestedFourByFour) {
  ASSERT_EQ(ThreadLimit(), 4) << "run with RONCHI_THREADS=4";
  TBusyMeter meter;
  std::atomic<int> outerStarted{0}, outerRunning{0}, innerParallelWhileFull{0};
  std::set<std::thread::id> outerThreads;
  std::mutex lock;
  ParallelFor(4, [&](int) {
    {
      std::lock_guard<std::mutex> guard(lock);
      outerThreads.insert(std::this_thread::get_id());
    }
    // All four outer bodies start before any inner loop, so the outer loop
    // holds the whole budget (the wait ends after 5 s should a helper never come).
    ++outerStarted;
    ++outerRunning;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (outerStarted.load() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    const auto self = std::this_thread::get_id();
    ParallelFor(4, [&](int) {
      if (std::this_thread::get_id() != self && outerRunning.load() == 4) ++innerParallelWhileFull;
      meter.Enter();
      Spin();
      meter.Leave();
    });
    --outerRunning;
  });
  EXPECT_EQ(outerThreads.size(), 4u) << "the outer loop takes 3 workers";
  EXPECT_LE(meter.Peak.load(), 4);
  // Once an outer body is done its worker may serve the inner loops still
  // running; while all four run, every inner loop is serial.
  EXPECT_EQ(innerParallelWhileFull.load(), 0);
  EXPECT_EQ(ReservedWorkers(), 0);
}

// One long outer body and three short ones: once the short ones are done their
// workers give the budget back, and the inner loop that the long body starts
// afterwards gets helpers; the busy threads never exceed the limit.
TEST(ThreadBudgetEnv, FreedWorkersServeLaterInnerLoops) {
  ASSERT_EQ(ThreadLimit(), 4) << "run with RONCHI_THREADS=4";
  ResetPeakBusyThreads();
  std::atomic<int> shortDone{0};
  std::set<std::thread::id> innerThreads;
  std::mutex lock;
  ParallelFor(4, [&](int i) {
    if (i != 0) {
      Spin();
      ++shortDone;
      return;
    }
    while (shortDone.load() < 3) Spin();
    // The three other workers may still be on their way out of the loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ParallelFor(16, [&](int) {
      {
        std::lock_guard<std::mutex> guard(lock);
        innerThreads.insert(std::this_thread::get_id());
      }
      Spin();
    });
  });
  EXPECT_GT(innerThreads.size(), 1u);
  EXPECT_LE(PeakBusyThreads(), 4);
  EXPECT_EQ(ReservedWorkers(), 0);
  EXPECT_EQ(BusyThreads(), 0);
}

// Many short loops one after the other are served by the same worker threads.
TEST(ThreadBudgetEnv, LoopsReuseTheirWorkerThreads) {
  const auto caller = std::this_thread::get_id();
  std::atomic<int> mostLoopsOfAWorker{0};
  for (int loop = 0; loop < 200; ++loop)
    ParallelFor(4, [&](int) {
      thread_local int lastLoop = -1, loops = 0;
      // The caller works slowly too, so that the helpers get indices: a loop
      // whose caller takes every index first withdraws its unanswered requests.
      if (std::this_thread::get_id() == caller) {
        Spin();
        return;
      }
      if (lastLoop == loop) return;
      lastLoop = loop;
      ++loops;
      int most = mostLoopsOfAWorker.load();
      while (loops > most && !mostLoopsOfAWorker.compare_exchange_weak(most, loops)) {
      }
      Spin();
    });
  EXPECT_GT(mostLoopsOfAWorker.load(), 1);
}

// An inner loop that started serially because the budget was taken gets
// helpers once the other outer bodies are done.
TEST(ThreadBudgetEnv, SerialLoopPicksUpFreedWorkers) {
  ASSERT_EQ(ThreadLimit(), 4) << "run with RONCHI_THREADS=4";
  ResetPeakBusyThreads();
  std::set<std::thread::id> innerThreads;
  std::mutex lock;
  std::atomic<bool> outerStarted[4] = {};
  ParallelFor(4, [&](int i) {
    outerStarted[i] = true;
    if (i != 0) {
      Spin();
      return;
    }
    // Start only when all four outer bodies hold the budget.
    for (auto& started : outerStarted)
      while (!started.load()) std::this_thread::yield();
    ParallelFor(40, [&](int) {
      {
        std::lock_guard<std::mutex> guard(lock);
        innerThreads.insert(std::this_thread::get_id());
      }
      Spin();
    });
  });
  EXPECT_GT(innerThreads.size(), 1u);
  EXPECT_LE(PeakBusyThreads(), 4);
  EXPECT_EQ(ReservedWorkers(), 0);
}

// An inner loop that started with one helper, when one place of the budget
// was free, takes on the workers of the outer bodies that end while it runs.
TEST(ThreadBudgetEnv, RunningLoopRecruitsFreedWorkers) {
  ASSERT_EQ(ThreadLimit(), 4) << "run with RONCHI_THREADS=4";
  ResetPeakBusyThreads();
  std::set<std::thread::id> innerThreads;
  std::mutex lock;
  std::atomic<int> outerStarted{0}, innerDone{0};
  ParallelFor(3, [&](int i) {
    ++outerStarted;
    if (i != 0) {
      // Held until the inner loop runs with its one helper.
      while (innerDone.load() < 2) std::this_thread::yield();
      return;
    }
    while (outerStarted.load() < 3) std::this_thread::yield();
    ParallelFor(100, [&](int) {
      {
        std::lock_guard<std::mutex> guard(lock);
        innerThreads.insert(std::this_thread::get_id());
      }
      Spin();
      ++innerDone;
    });
  });
  EXPECT_GT(innerThreads.size(), 2u);
  EXPECT_LE(PeakBusyThreads(), 4);
  EXPECT_EQ(ReservedWorkers(), 0);
}

// Three levels of loops of uneven bodies, where workers move between loops
// as theirs run out: every index runs once and the budget is all given back.
TEST(ThreadBudgetEnv, WorkersMovingBetweenNestedLoops) {
  ASSERT_EQ(ThreadLimit(), 4) << "run with RONCHI_THREADS=4";
  ResetPeakBusyThreads();
  std::vector<std::atomic<int>> hits(size_t(9 * 11 * 30));
  for (int round = 0; round < 5; ++round)
    ParallelFor(9, [&](int a) {
      ParallelFor(5 + a % 7, [&](int b) {
        ParallelFor(30, [&](int c) {
          ++hits[size_t((a * 11 + b) * 30 + c)];
          if ((a + b + c) % 13 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
      });
    });
  for (int a = 0; a < 9; ++a)
    for (int b = 0; b < 11; ++b)
      for (int c = 0; c < 30; ++c)
        ASSERT_EQ(hits[size_t((a * 11 + b) * 30 + c)].load(), b < 5 + a % 7 ? 5 : 0) << a << " " << b << " " << c;
  EXPECT_LE(PeakBusyThreads(), 4);
  EXPECT_EQ(ReservedWorkers(), 0);
  EXPECT_EQ(BusyThreads(), 0);
}

namespace {

// Alive from its construction until the static destructors at exit.
struct TExitGuard {
  std::atomic<bool> Alive{true};
  ~TExitGuard() { Alive = false; }
};

// Thread-local data of a worker whose destructor needs an object of the
// program that ends at exit, as the image readers' thread data does.
struct TWorkerData {
  const TExitGuard* Guard = nullptr;
  ~TWorkerData() {
    if (Guard && !Guard->Alive) std::_Exit(3);
  }
};

// Runs loops whose helpers keep thread-local data, then exits normally.
[[noreturn]] void ExitAfterLoops() {
  const auto caller = std::this_thread::get_id();
  ParallelFor(8, [](int) { Spin(); });
  static TExitGuard guard;  // made after the first loop started the workers
  std::atomic<int> onHelpers{0};
  ParallelFor(8, [&](int) {
    thread_local TWorkerData data;
    data.Guard = &guard;
    if (std::this_thread::get_id() != caller) ++onHelpers;
    Spin();
  });
  std::exit(onHelpers.load() > 0 ? 0 : 4);
}

}  // namespace

// The workers are not joined at exit: their thread-local data would be
// destroyed after objects of the program it may refer to.
TEST(ThreadBudgetEnv, ExitLeavesTheWorkersAlone) {
  ASSERT_EQ(ThreadLimit(), 4) << "run with RONCHI_THREADS=4";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitAfterLoops(), testing::ExitedWithCode(0), "");
}
