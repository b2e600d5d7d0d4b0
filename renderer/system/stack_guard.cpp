// The stack that nested rays and shader links may use: render threads get
// a large one, and each level asks whether enough is left before it runs.
#include "system/stack_guard.h"
#include "render_api.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>

namespace host {

namespace {

// Room kept free below the deepest level: one shading call with everything
// it calls that does not nest (sanitizer builds use far larger frames).
#if defined(__SANITIZE_ADDRESS__)
constexpr uintptr_t kStackReserve = uintptr_t(1) << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr uintptr_t kStackReserve = uintptr_t(1) << 20;
#else
constexpr uintptr_t kStackReserve = uintptr_t(512) << 10;
#endif
#else
constexpr uintptr_t kStackReserve = uintptr_t(512) << 10;
#endif

struct StackBounds {
  bool known = false;
  uintptr_t limit = 0;  // below this address the reserve begins
};

StackBounds findStackBounds() {
  StackBounds b;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size > 0) {
    const uintptr_t low = reinterpret_cast<uintptr_t>(addr);
    // A stack smaller than twice the reserve keeps half of itself.
    const uintptr_t reserve = size > 2 * kStackReserve ? kStackReserve : size / 2;
    b.known = true;
    b.limit = low + reserve;
  }
  pthread_attr_destroy(&attr);
  return b;
}

std::mutex g_exhaustionMutex;
bool g_exhausted = false;
std::string g_exhaustedAt;

}  // namespace

// Never destroyed: the setting must outlive every render of the process. A
// global with linkage, so that the leak checker sees it held.
tbb::global_control* g_renderThreadStacks = nullptr;

tbb::global_control* g_renderThreadCount = nullptr;

namespace {

// How many render threads' stacks fit in half of what the process's limit
// of address space (ulimit -v) leaves, the rest kept for the image and the
// scene; -1 without a limit.
int stacksWithinAddressSpace() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return -1;
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  const double used = static_cast<double>(pages) * static_cast<double>(::sysconf(_SC_PAGESIZE));
  const double left = static_cast<double>(lim.rlim_cur) - used;
  return left > 0.0 ? static_cast<int>(0.5 * left / static_cast<double>(kRenderThreadStack)) : 0;
}

}  // namespace

void reserveRenderThreadStacks() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_renderThreadStacks =
        new tbb::global_control(tbb::global_control::thread_stack_size, kRenderThreadStack);
    // The thread library ends the process when it cannot start a worker.
    const int fit = stacksWithinAddressSpace(), cores = tbb::info::default_concurrency();
    if (fit >= 0 && fit < cores) {
      const int use = std::max(1, fit);
      AiMsgWarning("the process's limit of address space leaves room for the %.0f MB stacks of %d "
                   "render threads; using %d of the %d cores",
                   static_cast<double>(kRenderThreadStack) / 1e6, fit, use, cores);
      g_renderThreadCount =
          new tbb::global_control(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(use));
    }
  });
}

namespace {

// One thread with a render thread's stack, kept for the life of the process
// and reused by every render (a thread per render costs milliseconds: its
// scheduler and per-thread records are made afresh). Busy when another
// render runs on it.
class RenderStackThread {
 public:
  // Runs `work` there and waits; false when the thread is busy or cannot
  // be started.
  bool run(const std::function<void()>& work) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (busy_ || !start()) return false;
    busy_ = true;
    job_ = &work;
    failure_ = nullptr;
    wake_.notify_all();
    finished_.wait(lock, [this] { return job_ == nullptr; });
    busy_ = false;
    if (failure_) std::rethrow_exception(failure_);
    return true;
  }

 private:
  bool start() {
    if (started_) return true;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t thread;
    started_ = pthread_attr_setstacksize(&attr, kRenderThreadStack) == 0 &&
               pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
               pthread_create(&thread, &attr, &RenderStackThread::loop, this) == 0;
    pthread_attr_destroy(&attr);
    return started_;
  }
  static void* loop(void* self) {
    auto* t = static_cast<RenderStackThread*>(self);
    std::unique_lock<std::mutex> lock(t->mutex_);
    for (;;) {
      t->wake_.wait(lock, [t] { return t->job_ != nullptr; });
      const std::function<void()>* job = t->job_;
      lock.unlock();
      std::exception_ptr failure;
      try {
        (*job)();
      } catch (...) {  // handed to the caller, as if it had run there
        failure = std::current_exception();
      }
      lock.lock();
      t->failure_ = failure;
      t->job_ = nullptr;
      t->finished_.notify_all();
    }
    return nullptr;
  }

  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  const std::function<void()>* job_ = nullptr;
  std::exception_ptr failure_;
  bool started_ = false, busy_ = false;
};

}  // namespace

// Never destroyed: its thread waits for work until the process ends. A
// global with linkage, so that the leak checker sees it held.
RenderStackThread* g_renderStackThread = nullptr;

void runWithRenderStack(const std::function<void()>& work) {
  size_t own = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    if (pthread_attr_getstack(&attr, &addr, &own) != 0) own = 0;
    pthread_attr_destroy(&attr);
  }
  if (own >= kRenderThreadStack) {
    work();
    return;
  }
  static std::once_flag once;
  std::call_once(once, [] { g_renderStackThread = new RenderStackThread; });
  // Another render holding the thread: this one runs on the caller's stack,
  // with the same guard against running out of it.
  if (!g_renderStackThread->run(work)) work();
}

uintptr_t stackLimitOfThisThread() {
  const StackBounds b = findStackBounds();
  return b.known ? b.limit : 0;
}

bool stackNearlyExhausted() {
  static thread_local const StackBounds bounds = findStackBounds();
  if (!bounds.known) return false;
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return here < bounds.limit;
}

void noteStackExhausted(const std::string& what) {
  std::lock_guard<std::mutex> lock(g_exhaustionMutex);
  if (g_exhausted) return;
  g_exhausted = true;
  g_exhaustedAt = what;
}

bool takeStackExhaustion(std::string* what) {
  std::lock_guard<std::mutex> lock(g_exhaustionMutex);
  if (!g_exhausted) return false;
  if (what) *what = g_exhaustedAt;
  g_exhausted = false;
  g_exhaustedAt.clear();
  return true;
}

}  // namespace host
