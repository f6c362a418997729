// Preloaded into a program under test: pthread_create succeeds for the
// first VEXO_THREADS_ALLOWED threads of the process and then fails with
// EAGAIN, as it does when the address space or the thread limit runs out.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using TCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<int> gCreated{0};

int Allowed() {
  static const int allowed = [] {
    const char* text = std::getenv("VEXO_THREADS_ALLOWED");
    return text != nullptr ? std::atoi(text) : 1 << 30;
  }();
  return allowed;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static const auto next = reinterpret_cast<TCreate>(dlsym(RTLD_NEXT, "pthread_create"));
  if (gCreated.fetch_add(1) >= Allowed()) return EAGAIN;
  return next(thread, attr, start, arg);
}
