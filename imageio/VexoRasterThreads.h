#pragma once
// Qt's own threads for painting. Qt's raster engine, its image conversions and
// smooth scaling split a large image into parts for QThreadPool::globalInstance()
// and wait for every part on a semaphore; a pool thread that the system refuses
// to create (address space or thread limit exhausted) leaves its part unrun and
// that wait without end. The program therefore starts the pool's threads once,
// at its start, keeps them for the whole run and lets the pool create no more:
// later painting then never depends on a thread being created.

#include <string>

// Threads Qt's pool gets for a thread budget of Budget threads: Budget,
// limited to 1..kMaxRasterThreads (painting gains little beyond that, and
// every thread holds address space).
constexpr int kMaxRasterThreads = 4;
int RasterThreadCount(int budget);

// Stack of each of the pool's threads, bytes (the raster code is shallow).
constexpr unsigned kRasterThreadStackBytes = 1u << 20;

// Starts Threads threads in Qt's global pool, waits until every one runs
// (at most TimeoutMs) and fixes the pool at that size, with no expiry. False
// with the reason when not all could be started: the pool then holds a thread
// that never runs, and painting a large image would wait for it, so the
// program must end. Once it succeeded, later calls change nothing.
bool StartRasterThreads(int threads, std::string& message, int timeoutMs = 5000);

// Threads Qt's global pool has been fixed at, 0 before StartRasterThreads.
int RasterThreads();
