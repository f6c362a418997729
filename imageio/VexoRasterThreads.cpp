#include "imageio/VexoRasterThreads.h"

#include <QSemaphore>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <memory>

#include "core/RoddierCore.h"

namespace {
std::atomic<int> gRasterThreads{0};
}  // namespace

int RasterThreadCount(int budget) { return std::clamp(budget, 1, kMaxRasterThreads); }

bool StartRasterThreads(int threads, std::string& message, int timeoutMs) {
  if (gRasterThreads.load() > 0) return true;  // fixed once for the run
  threads = std::max(threads, 1);
  QThreadPool* pool = QThreadPool::globalInstance();
  pool->setStackSize(kRasterThreadStackBytes);
  pool->setExpiryTimeout(-1);  // kept until the end: an expired thread would have to be created again
  pool->setMaxThreadCount(threads);
  // Each task waits until all have arrived, so that every one holds a thread
  // of its own: then the pool has all its threads and never creates another.
  const auto arrived = std::make_shared<QSemaphore>(0);
  const auto gate = std::make_shared<QSemaphore>(0);
  for (int i = 0; i < threads; ++i)
    pool->start([arrived, gate] {
      arrived->release();
      gate->acquire();
    });
  const bool all = arrived->tryAcquire(threads, timeoutMs);
  gate->release(threads);
  if (!all) {
    message = StrFormat("Not enough memory (or threads) to start %d drawing thread(s).", threads);
    return false;
  }
  gRasterThreads = threads;
  return true;
}

int RasterThreads() { return gRasterThreads.load(); }
