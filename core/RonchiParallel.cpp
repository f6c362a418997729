#include "core/RonchiParallel.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <new>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

int ParseThreadLimit(const char* text, int processorCount) {
  int value = 0;
  if (text) {
    const char* end = text + std::strlen(text);
    while (text < end && (*text == ' ' || *text == '\t')) ++text;
    while (end > text && (end[-1] == ' ' || end[-1] == '\t')) --end;
    int parsed = 0;
    const auto [ptr, ec] = std::from_chars(text, end, parsed);
    if (ec == std::errc() && ptr == end && parsed >= 1) value = parsed;
    else if (ec == std::errc::result_out_of_range && ptr == end && *text != '-') value = 64;
  }
  if (value < 1) value = processorCount;
  return std::clamp(value, 1, 64);
}

int ThreadLimit() {
  static const int limit =
      ParseThreadLimit(std::getenv("RONCHI_THREADS"), int(std::max(1u, std::thread::hardware_concurrency())));
  return limit;
}

namespace {

std::atomic<int> gReservedWorkers{0};
std::atomic<int> gBusyThreads{0};
std::atomic<int> gPeakBusyThreads{0};
thread_local int tLoopDepth = 0;

// One more busy thread; keeps the peak.
void CountBusy() {
  const int now = gBusyThreads.fetch_add(1) + 1;
  int peak = gPeakBusyThreads.load();
  while (now > peak && !gPeakBusyThreads.compare_exchange_weak(peak, now)) {
  }
}

// Counts the thread as busy while it is inside at least one loop.
struct TBusyThread {
  TBusyThread() {
    if (tLoopDepth++ == 0) CountBusy();
  }
  ~TBusyThread() {
    if (--tLoopDepth == 0) gBusyThreads.fetch_sub(1);
  }
  TBusyThread(const TBusyThread&) = delete;
  TBusyThread& operator=(const TBusyThread&) = delete;
};

struct TLoopState;
// Asks for more helpers for State when budget has become free (defined with the pool).
void Recruit(TLoopState& state);

struct TLoopState {
  const std::function<void(int)>* Body = nullptr;
  int Count = 0;
  std::atomic<int> NextIndex{0};
  std::mutex Lock;
  std::string FirstError;
  bool HasError = false;
  bool OutOfMemory = false;  // the first error was an allocation failure
  int Helpers = 0;  // pool threads still working on this loop, guarded by Lock
  std::condition_variable HelpersDone;
  // Threads working on the loop (its caller and its helpers), and whether
  // the caller still takes indices (only then are helpers recruited or let
  // in: a request queued after the caller's withdrawal would only be waited
  // for). Recruiting is set under Lock.
  std::atomic<int> Workers{1};
  std::atomic<bool> Recruiting{true};
  std::string CreationError;  // guarded by Lock
  // When the loop went parallel and its next index then: the time per index
  // so far tells a loop of long bodies from one of short ones.
  std::chrono::steady_clock::time_point Started;
  int FirstIndex = 0;

  void Work() {
    for (;;) {
      const int i = NextIndex.fetch_add(1);
      if (i >= Count) return;
      try {
        (*Body)(i);
      } catch (const std::bad_alloc&) {
        Keep("Not enough memory.", true);
      } catch (const std::exception& e) {
        Keep(e.what());
      } catch (...) {
        Keep("Unknown error in a parallel loop.");
      }
      // Indices left beyond one per worker: budget given back by other
      // loops since this one started may serve them.
      // Recruiting is optional: when memory or threads run out it only
      // leaves the loop to the threads it has (a throw here would end a
      // helper without its notice, and its loop would wait for it forever).
      if (Count - NextIndex.load(std::memory_order_relaxed) > Workers.load(std::memory_order_relaxed) &&
          Recruiting.load(std::memory_order_relaxed)) {
        try {
          Recruit(*this);
        } catch (...) {
        }
      }
    }
  }
  void Keep(const char* message, bool outOfMemory = false) {
    std::lock_guard<std::mutex> guard(Lock);
    if (!HasError) {
      HasError = true;
      OutOfMemory = outOfMemory;
      // Without memory for the text the loop still fails, as out of memory.
      try {
        FirstError = message;
      } catch (const std::bad_alloc&) {
        OutOfMemory = true;
      }
    }
  }
  // A helper's notice that it is done; the caller may free the state right after.
  void HelperDone() {
    std::lock_guard<std::mutex> guard(Lock);
    if (--Helpers == 0) HelpersDone.notify_all();
  }
  void WaitForHelpers() {
    std::unique_lock<std::mutex> guard(Lock);
    HelpersDone.wait(guard, [this] { return Helpers == 0; });
  }
};

// Worker threads kept for the whole run, so that a loop costs a wake-up
// instead of a thread creation. A thread is created only when a loop finds
// fewer waiting than it reserved (a worker waiting for the helpers of its own
// inner loop is not among them). Each helper gives its share of the budget
// back as soon as its loop has no index left for it, so inner loops started
// by the loop's last bodies can use the threads that became free.
class TWorkerPool {
 public:
  // Queues Helpers requests to help State; returns how many were queued
  // (fewer only when a thread could not be created; its message goes to
  // CreationError).
  int Start(TLoopState& state, int helpers, std::string& creationError) {
    {
      std::lock_guard<std::mutex> guard(state.Lock);
      state.Helpers += helpers;
    }
    state.Workers.fetch_add(helpers);
    std::unique_lock<std::mutex> guard(lock_);
    int queued = 0;
    // Nothing may throw between a thread's start and its entry in threads_
    // (its destructor would join a thread that waits for work), nor leave a
    // request counted in Helpers that no thread will take: the vector's room
    // is made first, and a request that cannot be queued counts as not made.
    for (; queued < helpers; ++queued) {
      try {
        if (int(queue_.size()) >= waiting_) {
          threads_.reserve(threads_.size() + 1);
          threads_.push_back(std::make_unique<TRonchiThread>([this] { Serve(); }));
          ++waiting_;
        }
        queue_.push_back(&state);
      } catch (const std::exception& e) {
        try {
          creationError = e.what();
        } catch (...) {
          creationError.clear();
        }
        break;
      }
    }
    guard.unlock();
    if (queued < helpers) {
      state.Workers.fetch_sub(helpers - queued);
      std::lock_guard<std::mutex> stateGuard(state.Lock);
      state.Helpers -= helpers - queued;
      if (state.Helpers == 0) state.HelpersDone.notify_all();
    }
    for (int i = 0; i < queued; ++i) wake_.notify_one();
    return queued;
  }

  // Takes back the requests for State that no thread has picked up yet (its
  // caller ran out of indices first, so they would only be woken to find
  // nothing); returns how many.
  int Withdraw(TLoopState& state) {
    std::lock_guard<std::mutex> guard(lock_);
    const size_t before = queue_.size();
    queue_.erase(std::remove(queue_.begin(), queue_.end(), &state), queue_.end());
    return int(before - queue_.size());
  }

  // The running loops that a worker done with its own may join.
  void Register(TLoopState& state) {
    std::lock_guard<std::mutex> guard(loopsLock_);
    loops_.push_back(&state);
  }
  void Unregister(TLoopState& state) {
    std::lock_guard<std::mutex> guard(loopsLock_);
    loops_.erase(std::remove(loops_.begin(), loops_.end(), &state), loops_.end());
  }

 private:
  void Serve() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      wake_.wait(guard, [this] { return !queue_.empty(); });
      TLoopState* state = queue_.front();
      queue_.pop_front();
      --waiting_;
      guard.unlock();
      // A worker done with its loop keeps its share of the budget for the
      // running loop with the most work left, so that the long bodies of
      // outer loops get it before the short ones of the loops inside them.
      while (state) {
        {
          const TBusyThread busy;
          state->Work();
        }
        state->Workers.fetch_sub(1);
        TLoopState* next = JoinLoop();
        if (!next) {
          // Counted as waiting before its share of the budget is given back, so
          // that a loop reserving that share finds this thread instead of creating one.
          guard.lock();
          ++waiting_;
          guard.unlock();
          gReservedWorkers.fetch_sub(1);
        }
        state->HelperDone();
        state = next;
      }
      guard.lock();
    }
  }

  // Joins the registered loop with the most work left (its indices left
  // times its time per index so far) among those with more indices left
  // than threads on them; returns it, or nullptr when there is none.
  TLoopState* JoinLoop() {
    std::lock_guard<std::mutex> guard(loopsLock_);
    TLoopState* best = nullptr;
    double bestWork = 0;
    const auto now = std::chrono::steady_clock::now();
    for (TLoopState* loop : loops_) {
      const int next = loop->NextIndex.load(std::memory_order_relaxed);
      if (loop->Count - next <= loop->Workers.load(std::memory_order_relaxed)) continue;
      const double perIndex =
          std::chrono::duration<double>(now - loop->Started).count() / std::max(next - loop->FirstIndex, 1);
      const double work = double(loop->Count - next) * perIndex;
      if (!best || work > bestWork) {
        best = loop;
        bestWork = work;
      }
    }
    if (!best) return nullptr;
    std::lock_guard<std::mutex> stateGuard(best->Lock);
    if (!best->Recruiting.load()) return nullptr;
    ++best->Helpers;
    best->Workers.fetch_add(1);
    return best;
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<TLoopState*> queue_;  // one entry per helper a loop asked for
  int waiting_ = 0;                // threads waiting for an entry or about to
  std::vector<std::unique_ptr<TRonchiThread>> threads_;
  std::mutex loopsLock_;  // taken before a loop's Lock, never after
  std::vector<TLoopState*> loops_;
};

// Never destroyed: joining the workers at exit would run the destructors of
// their thread-local data (the image readers' among them) after the
// libraries that own that data were torn down. Idle workers wait on the
// pool's condition and end with the process.
TWorkerPool& WorkerPool() {
  static TWorkerPool* const pool = new TWorkerPool;
  return *pool;
}

// Reserves up to Wanted extra workers of the budget; returns how many.
int ReserveWorkers(int wanted) {
  const int limit = ThreadLimit();
  int reserved = gReservedWorkers.load();
  for (;;) {
    const int extra = std::min(wanted, limit - reserved - 1);
    if (extra <= 0) return 0;
    if (gReservedWorkers.compare_exchange_weak(reserved, reserved + extra)) return extra;
  }
}

void Recruit(TLoopState& state) {
  const int wanted = state.Count - state.NextIndex.load() - state.Workers.load();
  if (wanted <= 0) return;
  const int extra = ReserveWorkers(wanted);
  if (extra == 0) return;
  std::string creationError;
  const int started = WorkerPool().Start(state, extra, creationError);
  if (started < extra) {
    gReservedWorkers.fetch_sub(extra - started);
    std::lock_guard<std::mutex> guard(state.Lock);
    if (state.CreationError.empty()) state.CreationError = creationError;
  }
}

// Gives back a reservation of the budget on every way out of the loop.
struct TReservation {
  int Extra = 0;
  ~TReservation() {
    if (Extra > 0) gReservedWorkers.fetch_sub(Extra);
  }
};

}  // namespace

int ReservedWorkers() { return gReservedWorkers.load(); }
int BusyThreads() { return gBusyThreads.load(); }
int PeakBusyThreads() { return gPeakBusyThreads.load(); }
void ResetPeakBusyThreads() { gPeakBusyThreads.store(gBusyThreads.load()); }

namespace {
// Bodies taking this long on average make a serial loop joinable: short ones
// cost less run in order than shared.
constexpr std::chrono::microseconds kLongBody{500};
}  // namespace

namespace {
std::atomic<bool> gSerialOnly{false};
}  // namespace

void RunLoopsSerially() { gSerialOnly.store(true); }

void ParallelFor(int count, const std::function<void(int)>& body) {
  if (count <= 0) return;
  if (gSerialOnly.load(std::memory_order_relaxed)) {
    for (int i = 0; i < count; ++i) body(i);
    return;
  }
  const TBusyThread busy;
  TReservation reservation;
  reservation.Extra = count > 1 ? ReserveWorkers(count - 1) : 0;
  // Without a free worker the indices run in order on this thread; the budget
  // is looked at again after each, so that a long loop started while the
  // budget was taken gets the workers that became free meanwhile. A loop of
  // long bodies goes on as a loop that workers done with theirs can join.
  int first = 0;
  const auto serialStart = std::chrono::steady_clock::now();
  while (reservation.Extra == 0) {
    body(first++);
    if (count - first < 2) {
      if (first < count) body(first);
      return;
    }
    reservation.Extra = ReserveWorkers(count - first - 1);
    if (reservation.Extra == 0 && ThreadLimit() > 1 &&
        std::chrono::steady_clock::now() - serialStart > first * kLongBody)
      break;
  }

  TLoopState state;
  state.Body = &body;
  state.Count = count;
  state.NextIndex = first;
  state.FirstIndex = first;
  state.Started = std::chrono::steady_clock::now();
  WorkerPool().Register(state);
  std::string creationError;
  const int started = WorkerPool().Start(state, reservation.Extra, creationError);
  // Every started helper gives its share of the budget back itself, as soon
  // as it runs out of indices; the rest is given back now.
  reservation.Extra -= started;
  if (reservation.Extra > 0) {
    gReservedWorkers.fetch_sub(reservation.Extra);
    reservation.Extra = 0;
  }
  state.Work();
  // Requests still queued when the indices are gone are given back here
  // rather than waited for; no helper queues new ones or joins from now on.
  {
    std::lock_guard<std::mutex> guard(state.Lock);
    state.Recruiting.store(false);
  }
  WorkerPool().Unregister(state);
  if (const int withdrawn = WorkerPool().Withdraw(state); withdrawn > 0) {
    gReservedWorkers.fetch_sub(withdrawn);
    state.Workers.fetch_sub(withdrawn);
    std::lock_guard<std::mutex> guard(state.Lock);
    state.Helpers -= withdrawn;
  }
  // The caller keeps its place while its last helpers finish: the wait is
  // short, and a place lent for it would mostly serve short inner loops,
  // whose start-up costs more than they gain.
  state.WaitForHelpers();
  // An allocation failure stays one for the caller's out-of-memory handling.
  if (state.HasError && state.OutOfMemory) throw std::bad_alloc();
  if (state.HasError) throw std::runtime_error(state.FirstError);
  if (!creationError.empty()) throw TThreadStartError(creationError);
  if (!state.CreationError.empty()) throw TThreadStartError(state.CreationError);
}

struct TRonchiThread::TImpl {
  pthread_t Handle{};
  bool Joinable = false;
  std::function<void()> Run;
};

namespace {
void* ThreadEntry(void* arg) {
  auto* impl = static_cast<std::function<void()>*>(arg);
  try {
    (*impl)();
  } catch (...) {
    // A thread's function reports its own errors; nothing may escape here.
  }
  return nullptr;
}
}  // namespace

TRonchiThread::TRonchiThread(std::function<void()> run, size_t stackBytes) : impl_(std::make_unique<TImpl>()) {
  impl_->Run = std::move(run);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw TThreadStartError("Thread creation failed.");
  pthread_attr_setstacksize(&attr, stackBytes);
  const int rc = pthread_create(&impl_->Handle, &attr, ThreadEntry, &impl_->Run);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw TThreadStartError(std::string("Thread creation failed: ") + std::strerror(rc) + ".");
  impl_->Joinable = true;
}

TRonchiThread::~TRonchiThread() { Join(); }

void TRonchiThread::Join() {
  if (impl_ && impl_->Joinable) {
    pthread_join(impl_->Handle, nullptr);
    impl_->Joinable = false;
  }
}

void TRonchiProgress::SetStage(const std::string& caption, int jobs) {
  std::lock_guard<std::mutex> guard(lock_);
  caption_ = caption;
  position_ = 0;
  total_ = 0;
  done_ = 0;
  jobs_ = jobs;
}

void TRonchiProgress::SetPlan(std::vector<TStagePlan> plan) {
  std::lock_guard<std::mutex> guard(lock_);
  plan_ = std::move(plan);
}

TRonchiProgress::TSnapshot TRonchiProgress::Read() const {
  TSnapshot s;
  Read(s.Caption, s.Position, s.Total, s.Done, s.Jobs);
  std::lock_guard<std::mutex> guard(lock_);
  s.Plan = plan_;
  return s;
}

void TRonchiProgress::Read(std::string& caption, int& position, int& total, int& done, int& jobs) const {
  std::lock_guard<std::mutex> guard(lock_);
  caption = caption_;
  position = position_;
  total = total_;
  done = done_;
  jobs = jobs_;
}

std::mutex& ProgramLock() {
  static std::mutex lock;
  return lock;
}

std::vector<double> RandomUniform(std::uint32_t seed, int count) {
  std::vector<double> values(size_t(std::max(count, 0)));
  std::lock_guard<std::mutex> guard(ProgramLock());
  std::mt19937 generator(seed);  // the standard seeding is MT19937's init_genrand
  for (double& v : values) v = double(generator()) / 4294967296.0;
  return values;
}
