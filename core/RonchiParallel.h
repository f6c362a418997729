#pragma once
// Parallel loops with a process-wide thread budget, the progress record of
// long computations, the program-wide lock and the seeded random draws.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// Total threads that may compute at the same time, the calling thread
// included. Read once from RONCHI_THREADS (decimal; unparsable or < 1 counts
// as absent, absent means the processor count), then limited to 1..64.
int ThreadLimit();

// The rule behind ThreadLimit: Text is the variable's value or nullptr.
int ParseThreadLimit(const char* text, int processorCount);

// Extra worker threads currently reserved by all running loops.
int ReservedWorkers();

// Threads working inside a parallel loop at this moment (the callers of the
// outermost loops and every worker; a thread in nested loops counts once),
// and the largest such number since the last reset: a measure of the budget.
int BusyThreads();
int PeakBusyThreads();
void ResetPeakBusyThreads();

// Calls Body(i) once for every i in 0..Count-1, in any order and on any thread,
// the calling thread working too; returns when all calls returned. Nested loops
// share the budget: an inner loop gets only the workers still free and
// otherwise runs serially; after every index, while more indices are left than
// threads work on it, it takes on workers that became free meanwhile. A worker
// whose loop has no index left for it joins the running loop with the most work
// left, or else gives its share back at once. A loop started without a free
// worker whose bodies take long goes on as one that workers can join. Workers
// are threads of a pool kept for the whole run. Once shared (with workers or
// joinable), a body's exception does not stop the other indices; afterwards the
// first message (in time) is raised as a std::runtime_error (std::bad_alloc
// for an allocation failure). Run serially, a body's exception propagates at
// once. A worker thread that cannot be created is not waited for: the
// indices run on the threads there are, and the loop then throws
// TThreadStartError.
void ParallelFor(int Count, const std::function<void(int)>& Body);

// From now on every loop runs serially on its calling thread, and no thread
// of the pool is asked for. For a child process made by fork(): it has only
// the forking thread, while the pool's records still count the parent's.
void RunLoopsSerially();

// A thread the system would not create (the address space or the process's
// thread limit is exhausted). It is an allocation failure, so that every
// out-of-memory path handles it; what() gives the system's reason.
class TThreadStartError : public std::bad_alloc {
 public:
  explicit TThreadStartError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A joinable thread with a chosen stack size (4 MiB by default: the fit code
// recurses deep enough to need more than some platforms' defaults).
class TRonchiThread {
 public:
  static constexpr size_t kDefaultStackBytes = size_t(4) << 20;
  // Starts Run on a new thread; throws TThreadStartError when the system
  // refuses to create it.
  explicit TRonchiThread(std::function<void()> run, size_t stackBytes = kDefaultStackBytes);
  ~TRonchiThread();  // joins
  TRonchiThread(const TRonchiThread&) = delete;
  TRonchiThread& operator=(const TRonchiThread&) = delete;
  void Join();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

// Progress of a long computation, shared between a worker and the window.
class TRonchiProgress {
 public:
  void SetStage(const std::string& caption, int jobs);
  void AddTotal(int n) { total_ += n; }
  void AddPosition(int n) { position_ += n; }
  void JobDone() { ++done_; }
  void RequestCancel() { cancelled_.exchange(1); }
  bool IsCancelled() const { return cancelled_.load() != 0; }

  // A stage that a run expects: the start of its caption and its work in
  // the units of AddTotal (an estimate; the stage's own total, once it runs,
  // counts when larger).
  struct TStagePlan {
    std::string CaptionStart;
    double Units = 0;
    bool operator==(const TStagePlan&) const = default;
  };
  // The stages of the whole run, in order, so that a display can show one
  // fraction of the run instead of one per stage. Empty: no plan.
  void SetPlan(std::vector<TStagePlan> plan);

  struct TSnapshot {
    std::string Caption;
    int Position = 0, Total = 0, Done = 0, Jobs = 0;
    std::vector<TStagePlan> Plan;  // as SetPlan gave it
  };
  TSnapshot Read() const;
  void Read(std::string& caption, int& position, int& total, int& done, int& jobs) const;

 private:
  mutable std::mutex lock_;
  std::string caption_;
  std::vector<TStagePlan> plan_;
  std::atomic<int> position_{0};
  std::atomic<int> total_{0};
  std::atomic<int> done_{0};
  std::atomic<int> jobs_{0};
  std::atomic<int> cancelled_{0};
};

// False when there is no progress object.
inline bool IsCancelled(const TRonchiProgress* progress) { return progress && progress->IsCancelled(); }

// The program-wide lock: serialises the seeded random draws and the Zernike
// decomposition with its basis cache. Held only for short sections, never
// while waiting for a loop.
std::mutex& ProgramLock();

// Count values in [0, 1): MT19937 seeded with init_genrand(Seed), each the
// next 32-bit output divided by 2^32. Same seed, same values, on any thread.
std::vector<double> RandomUniform(std::uint32_t seed, int count);
