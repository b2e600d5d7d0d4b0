#include "system/guards.h"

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

// ---- files ------------------------------------------------------------------------------
std::string notARegularFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISREG(st.st_mode)) return "";
  if (S_ISDIR(st.st_mode)) return "it is a directory";
  return "it is not a regular file";
}

namespace {

// Lines of pixels in one block of a scanline file, by compression (the
// library's numbering); 256 for values it does not know, the most any has.
int linesPerBlock(int compression) {
  switch (compression) {
    case 0: case 1: case 2: return 1;  // none, RLE, ZIPS
    case 3: case 5: return 16;         // ZIP, PXR24
    case 4: case 6: case 7: case 8: return 32;  // PIZ, B44, B44A, DWAA
    default: return 256;               // DWAB
  }
}

// Bytes of a value of a known type of fixed size, -1 for other types.
int fixedValueSize(const std::string& type) {
  static const std::pair<const char*, int> kSizes[] = {
      {"box2i", 16}, {"box2f", 16},  {"compression", 1}, {"lineOrder", 1}, {"envmap", 1},
      {"deepImageState", 1}, {"tiledesc", 9}, {"int", 4}, {"float", 4}, {"double", 8},
      {"v2i", 8},  {"v2f", 8}, {"v2d", 16}, {"v3i", 12}, {"v3f", 12}, {"v3d", 24},
      {"m33f", 36}, {"m33d", 72}, {"m44f", 64}, {"m44d", 128}, {"rational", 8},
      {"timecode", 8}, {"keycode", 28}, {"chromaticities", 32}};
  for (const auto& s : kSizes)
    if (type == s.first) return s.second;
  return -1;
}

}  // namespace

std::string damagedExrHeader(const std::string& path) {
  constexpr double kMaxSide = 1048576.0;
  constexpr double kMaxTilePixels = 4096.0 * 4096.0;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "";
  struct Closer {
    FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  struct stat st;
  if (::fstat(fileno(f), &st) != 0) return "";
  const long long fileSize = st.st_size;
  unsigned char head[8];
  if (std::fread(head, 1, 8, f) != 8 || head[0] != 0x76 || head[1] != 0x2f || head[2] != 0x31 ||
      head[3] != 0x01)
    return "";  // not an OpenEXR file
  const bool multipart = (head[5] & 0x10) != 0;
  const bool tiledFlag = (head[5] & 0x02) != 0;
  auto readName = [&](std::string* out) {
    out->clear();
    for (int c; (c = std::fgetc(f)) != 0;) {
      if (c == EOF || out->size() >= 255) return false;
      out->push_back(static_cast<char>(c));
    }
    return true;
  };
  auto le32 = [](const unsigned char* b) {
    return static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                                uint32_t(b[3]) << 24);
  };
  for (int part = 0;; ++part) {
    bool empty = true, tiled = tiledFlag, haveWindow = false;
    int compression = 0;
    int32_t box[4] = {0, 0, 0, 0};
    uint32_t tileW = 0, tileH = 0;
    std::string name, type;
    for (;;) {
      if (!readName(&name)) return "its header ends early or holds a name that is too long";
      if (name.empty()) break;
      empty = false;
      if (!readName(&type)) return "its header ends early after attribute '" + name + "'";
      unsigned char sz[4];
      if (std::fread(sz, 1, 4, f) != 4) return "its header ends early in attribute '" + name + "'";
      const long long size = le32(sz);
      const long long left = fileSize - std::ftell(f);
      if (size < 0 || size > left)
        return "its header attribute '" + name + "' declares " + std::to_string(size) +
               " bytes, more than the " + std::to_string(left) + " left in the file";
      // The library reads a value as its type says, not as its declared
      // size says: a known type of fixed size whole, a channel list and a
      // preview by their content. Follow it, so that the attributes below
      // are the ones the library sees.
      unsigned char v[20];
      long long take = size;
      if (type == "chlist") {
        take = 0;
        for (std::string channel;;) {
          if (!readName(&channel)) return "its channel list ends early or holds a name that is too long";
          if (channel.empty()) break;
          if (std::fseek(f, 16, SEEK_CUR) != 0 || std::ftell(f) > fileSize)
            return "its channel list ends early";
        }
      } else if (type == "preview") {
        if (std::fread(v, 1, 8, f) != 8) return "its header ends early in attribute '" + name + "'";
        const double bytes = 4.0 * static_cast<uint32_t>(le32(v)) * static_cast<uint32_t>(le32(v + 4));
        if (bytes > static_cast<double>(fileSize - std::ftell(f)))
          return "its preview image declares more pixels than the file holds";
        take = static_cast<long long>(bytes);
      } else if (const int fixed = fixedValueSize(type); fixed >= 0) {
        take = fixed;
      }
      const bool small = take <= static_cast<long long>(sizeof v);
      if (small && std::fread(v, 1, static_cast<size_t>(take), f) != static_cast<size_t>(take))
        return "its header ends early in attribute '" + name + "'";
      if (!small && std::fseek(f, static_cast<long>(take), SEEK_CUR) != 0) return "";
      if ((name == "dataWindow" || name == "displayWindow") && type == "box2i") {
        int32_t b[4];
        for (int k = 0; k < 4; ++k) b[k] = le32(v + 4 * k);
        // No image has sides of more than a million pixels; the library
        // fills and filters over the display window as over the data.
        const double w = static_cast<double>(b[2]) - b[0] + 1.0;
        const double h = static_cast<double>(b[3]) - b[1] + 1.0;
        if (!(w >= 1.0 && h >= 1.0 && w <= kMaxSide && h <= kMaxSide))
          return "its " + name + " of " + std::to_string(static_cast<long long>(w)) + " x " +
                 std::to_string(static_cast<long long>(h)) + " pixels is empty or larger than " +
                 std::to_string(static_cast<long long>(kMaxSide)) + " pixels a side";
        if (name == "dataWindow") {
          std::copy(b, b + 4, box);
          haveWindow = true;
        }
      } else if (name == "compression" && type == "compression") {
        compression = v[0];
      } else if (name == "tiles" && type == "tiledesc") {
        tileW = static_cast<uint32_t>(le32(v));
        tileH = static_cast<uint32_t>(le32(v + 4));
        tiled = true;
        // The library makes room for a whole tile when it opens the file.
        if (static_cast<double>(tileW) * tileH > kMaxTilePixels)
          return "its tiles of " + std::to_string(tileW) + " x " + std::to_string(tileH) +
                 " pixels are larger than the " +
                 std::to_string(static_cast<long long>(kMaxTilePixels)) +
                 " pixels a tile may hold";
      } else if (name == "type" && type == "string") {
        tiled = small && take >= 9 && std::memcmp(v, "tiledimage", 9) == 0;
      }
    }
    if (empty && (part > 0 || !multipart)) return "";  // the end of the headers
    if (haveWindow) {
      // Every block of pixels has its place in a table of 8-byte offsets
      // that the file holds whole.
      const double w = static_cast<double>(box[2]) - box[0] + 1.0;
      const double h = static_cast<double>(box[3]) - box[1] + 1.0;
      if (!(w >= 1.0 && h >= 1.0)) return "its data window is empty or inverted";
      const double blocks = tiled && tileW > 0 && tileH > 0
                                ? std::ceil(w / tileW) * std::ceil(h / tileH)
                                : std::ceil(h / linesPerBlock(compression));
      if (blocks * 8.0 > static_cast<double>(fileSize))
        return "its data window of " + std::to_string(static_cast<long long>(w)) + " x " +
               std::to_string(static_cast<long long>(h)) + " pixels needs more blocks than the " +
               std::to_string(fileSize) + "-byte file can hold";
    }
    if (!multipart) return "";
  }
}

std::string refusedImageFile(const std::string& path) {
  std::string why = notARegularFile(path);
  if (why.empty()) why = damagedExrHeader(path);
  return why;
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
    if (!p || AiParamGetType(p) != AI_TYPE_INT) continue;
    const int v = AiNodeGetInt(options, b.name);
    if (v <= b.max) continue;
    AiMsgWarning("options.%s %d is above the limit of %d; using %d", b.name, v, b.max, b.max);
    AiNodeSetInt(options, b.name, b.max);
  }
}

}  // namespace host
