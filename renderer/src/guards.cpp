/*
 * Watches how much stack the calling thread has left, runs work on a stack of a required size,
 * tests whether a path is a regular file and caps integer options. Each thread measures its own
 * stack once, and stackNearlyExhausted() compares the current frame address with that result.
 * Where a low stack was met can be recorded with noteStackExhausted(); that record is shared by
 * the whole process under one mutex and stays until takeStackExhaustion() collects it.
 * reserveRenderThreadStacks() covers the worker threads of TBB, while runWithRenderStack() covers
 * the thread that starts the work.
 */
#include "guards.h"

#include <pthread.h>
#include <sys/stat.h>
#include <tbb/global_control.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>

namespace host {

// ---- stack ------------------------------------------------------------------------------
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

// `known` stays false when the system cannot report the stack, and stackNearlyExhausted() then
// never raises the alarm for that thread.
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

// Call this before TBB creates its workers, as the stack size of a thread is fixed when it starts.
void reserveRenderThreadStacks() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_renderThreadStacks =
        new tbb::global_control(tbb::global_control::thread_stack_size, kRenderThreadStack);
  });
}

// Returns only when `work` is done, either on the caller's thread, if its stack is large enough,
// or on a new thread that is joined. In the second case `work` does not see the caller's
// thread-local variables.
void runWithRenderStack(const std::function<void()>& work) {
  size_t own = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    if (pthread_attr_getstack(&attr, &addr, &own) != 0) own = 0;
    pthread_attr_destroy(&attr);
  }
  if (own >= kRenderThreadStack || pthread_attr_init(&attr) != 0) {
    work();
    return;
  }
  // Lives in this frame and is passed by pointer, which holds because pthread_join comes before
  // the function returns.
  struct Job {
    const std::function<void()>* work;
    std::exception_ptr failure;
  } job{&work, nullptr};
  pthread_t thread;
  const bool started =
      pthread_attr_setstacksize(&attr, kRenderThreadStack) == 0 &&
      pthread_create(
          &thread, &attr,
          [](void* p) -> void* {
            Job* j = static_cast<Job*>(p);
            // An exception must not leave a thread's start function, so it is carried across in
            // the job and thrown again after the join.
            try {
              (*j->work)();
            } catch (...) {  // handed to the caller, as if it had run there
              j->failure = std::current_exception();
            }
            return nullptr;
          },
          &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    work();  // no thread to be had: the caller's stack, with its guard
    return;
  }
  pthread_join(thread, nullptr);
  if (job.failure) std::rethrow_exception(job.failure);
}

bool stackNearlyExhausted() {
  static thread_local const StackBounds bounds = findStackBounds();
  if (!bounds.known) return false;
  // The stack grows towards lower addresses, so a deeper call has a smaller frame address.
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return here < bounds.limit;
}

void noteStackExhausted(const std::string& what) {
  std::lock_guard<std::mutex> lock(g_exhaustionMutex);
  // The first report wins: later ones are dropped until the record has been taken.
  if (g_exhausted) return;
  g_exhausted = true;
  g_exhaustedAt = what;
}

// Reads and clears in one locked step, so each recorded exhaustion is handed out once. `what` may
// be null.
bool takeStackExhaustion(std::string* what) {
  std::lock_guard<std::mutex> lock(g_exhaustionMutex);
  if (!g_exhausted) return false;
  if (what) *what = g_exhaustedAt;
  g_exhausted = false;
  g_exhaustedAt.clear();
  return true;
}

// ---- files ------------------------------------------------------------------------------
std::string notARegularFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISREG(st.st_mode)) return "";
  if (S_ISDIR(st.st_mode)) return "it is a directory";
  return "it is not a regular file";
}

// ---- options ----------------------------------------------------------------------------
void boundOptions(AtNode* options) {
  if (!options) return;
  struct Bound {
    const char* name;
    int max;
  };
  static const Bound bounds[] = {
      {"GI_diffuse_depth", kMaxRayDepth},     {"GI_glossy_depth", kMaxRayDepth},
      {"GI_reflection_depth", kMaxRayDepth},  {"GI_refraction_depth", kMaxRayDepth},
      {"GI_total_depth", kMaxRayDepth},       {"AA_samples", kMaxAASamples},
      {"GI_diffuse_samples", kMaxSampleCount}, {"GI_glossy_samples", kMaxSampleCount},
      {"GI_refraction_samples", kMaxSampleCount}, {"bucket_size", kMaxBucketSize},
  };
  const AtNodeEntry* entry = AiNodeGetNodeEntry(options);
  for (const Bound& b : bounds) {
    const AtParamEntry* p = AiNodeEntryLookUpParameter(entry, b.name);
    // A parameter that the node type lacks, or that is not an INT, is skipped, so the getter and
    // setter below are used only on a matching type.
    if (!p || AiParamGetType(p) != AI_TYPE_INT) continue;
    const int v = AiNodeGetInt(options, b.name);
    // Only the upper end is bounded; zero and negative values pass through unchanged. A larger
    // value is overwritten in the node itself, so later readers get the capped one.
    if (v <= b.max) continue;
    AiMsgWarning("options.%s %d is above the limit of %d; using %d", b.name, v, b.max, b.max);
    AiNodeSetInt(options, b.name, b.max);
  }
}

}  // namespace host
