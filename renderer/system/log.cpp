// Logging and the renderer's accounted memory.
//
// Messages go to one sink (standard error by default, or a callback set by
// the host program or a test). Errors and warnings are counted whatever the
// message level, so that a quiet run can still report them at the end.
//
// AiMalloc_func keeps a small header in front of every block it returns:
// the size and the label it was allocated under. AiFree_func reads it back,
// so a block freed under another label (as "operator delete" after
// "operator new") still comes off the tally of the label it was taken under.

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "session/core.h"
#include "render_host.h"

namespace {

// ---- messages ---------------------------------------------------------------

std::mutex g_sinkMutex;
host::MessageCallback g_callback;  // guarded by g_sinkMutex
std::atomic<int> g_level{AI_SEVERITY_INFO};
std::atomic<int> g_errors{0};
std::atomic<int> g_warnings{0};

const char* severityName(int severity) {
  switch (severity) {
    case AI_SEVERITY_DEBUG: return "DEBUG  ";
    case AI_SEVERITY_INFO: return "INFO   ";
    case AI_SEVERITY_WARNING: return "WARNING";
    default: return "ERROR  ";
  }
}

// The node whose method is running on this thread, and the last array
// that a node's method read if it was missing or empty (see
// NodeMessageScope and noteArrayRead).
}  // namespace
namespace host {
thread_local const AtNode* t_messageNode = nullptr;
thread_local const AtNode* t_emptyArrayNode = nullptr;
}  // namespace host
using host::t_emptyArrayNode;
using host::t_messageNode;
namespace {
thread_local char t_emptyArrayParam[64];

thread_local int t_writingOutputs = 0;
std::atomic<int> g_outputErrors{0};

std::mutex g_firstErrorMutex;
std::string g_firstError;  // guarded by g_firstErrorMutex

std::string format(const char* format, va_list args) {
  char small[512];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format ? format : "", copy);
  va_end(copy);
  std::string text;
  if (n < 0) {
    text = format ? format : "";
  } else if (static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<size_t>(n));
  }
  return text;
}

std::string nodeLabel(const AtNode* node) {
  return (node->entry ? node->entry->name : std::string("node")) + " '" + node->name + "'";
}

// "[TYPE 'NAME'] " in front of what a node's method logs (unless the text
// begins by naming the node itself), and after a plug-in's warning or error
// the array it last found missing or empty (the renderer's own nodes say
// what they read).
std::string withNode(int severity, std::string text) {
  if (!t_messageNode) return text;
  const std::string label = nodeLabel(t_messageNode);
  std::string out = text.rfind(label, 0) == 0 ? text : "[" + label + "] " + text;
  const bool plugin = t_messageNode->entry && t_messageNode->entry->source != "built-in";
  if (plugin && severity >= AI_SEVERITY_WARNING && t_emptyArrayNode)
    out += " (the last array read was " + nodeLabel(t_emptyArrayNode) + "." + t_emptyArrayParam +
           ", which is empty)";
  return out;
}

void emit(int severity, const char* fmt, va_list args) {
  const bool firstError =
      severity == AI_SEVERITY_ERROR && g_errors.fetch_add(1, std::memory_order_relaxed) == 0;
  if (severity == AI_SEVERITY_WARNING) g_warnings.fetch_add(1, std::memory_order_relaxed);
  if (severity == AI_SEVERITY_ERROR && t_writingOutputs > 0)
    g_outputErrors.fetch_add(1, std::memory_order_relaxed);
  if (severity < g_level.load(std::memory_order_relaxed) && !firstError) return;

  const std::string text = withNode(severity, format(fmt, args));
  if (firstError) {
    std::lock_guard<std::mutex> lock(g_firstErrorMutex);
    g_firstError = text;
  }
  if (severity < g_level.load(std::memory_order_relaxed)) return;

  std::lock_guard<std::mutex> lock(g_sinkMutex);
  if (g_callback) {
    g_callback(severity, text);
  } else {
    std::fprintf(stderr, "[ombrix] %s | %s\n", severityName(severity), text.c_str());
    std::fflush(stderr);
  }
}

// ---- memory -----------------------------------------------------------------

constexpr uint32_t kLiveMagic = 0x0b1e55edu;
constexpr uint32_t kFreedMagic = 0xdeadf7eeu;

// Sits in front of every AiMalloc block; 16 bytes keep the block aligned as
// malloc's own result is.
struct alignas(16) BlockHeader {
  size_t size;
  uint32_t label;
  uint32_t magic;
};
static_assert(sizeof(BlockHeader) == 16, "header must keep 16-byte alignment");

struct LabelTally {
  std::string name;
  long long bytes = 0;
  long long blocks = 0;
};

std::mutex g_memMutex;
std::vector<LabelTally> g_labels;             // guarded by g_memMutex
std::map<std::string, uint32_t> g_labelIds;   // guarded by g_memMutex
long long g_heldTotal = 0;                    // guarded by g_memMutex

std::string labelOf(const char* file, int line, const char* func) {
  if (func && *func) return func;
  return std::string(file ? file : "?") + ":" + std::to_string(line);
}

}  // namespace

// ---- logging calls ------------------------------------------------------------

void AiMsgInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit(AI_SEVERITY_INFO, format, args);
  va_end(args);
}

void AiMsgWarning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit(AI_SEVERITY_WARNING, format, args);
  va_end(args);
}

void AiMsgError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit(AI_SEVERITY_ERROR, format, args);
  va_end(args);
}

void AiMsgDebug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit(AI_SEVERITY_DEBUG, format, args);
  va_end(args);
}

namespace host {

OutputErrorScope::OutputErrorScope() { ++t_writingOutputs; }
OutputErrorScope::~OutputErrorScope() { --t_writingOutputs; }
int outputErrorCount() { return g_outputErrors.load(); }

void noteArrayRead(const AtNode* node, const char* param, const AtArray* result) {
  if (result && result->nelements > 0) {
    t_emptyArrayNode = nullptr;
    return;
  }
  t_emptyArrayNode = node;
  std::snprintf(t_emptyArrayParam, sizeof t_emptyArrayParam, "%s", param ? param : "");
}

MessageCallback setMessageCallback(MessageCallback cb) {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  MessageCallback previous = std::move(g_callback);
  g_callback = std::move(cb);
  return previous;
}

void setMessageLevel(int min_severity) { g_level.store(min_severity); }
int errorCount() { return g_errors.load(); }
int warningCount() { return g_warnings.load(); }
void resetMessageCounts() {
  g_errors.store(0);
  g_warnings.store(0);
  g_outputErrors.store(0);
  std::lock_guard<std::mutex> lock(g_firstErrorMutex);
  g_firstError.clear();
}
std::string firstError() {
  std::lock_guard<std::mutex> lock(g_firstErrorMutex);
  return g_firstError;
}

std::map<std::string, long long> heldMemoryByLabel() {
  std::lock_guard<std::mutex> lock(g_memMutex);
  std::map<std::string, long long> out;
  for (const LabelTally& t : g_labels)
    if (t.bytes != 0 || t.blocks != 0) out[t.name] += t.bytes;
  return out;
}

long long heldMemory() {
  std::lock_guard<std::mutex> lock(g_memMutex);
  return g_heldTotal;
}

// Called by AiEnd once every node has finished.
void reportHeldMemory() {
  std::string detail;
  long long total = 0;
  {
    std::lock_guard<std::mutex> lock(g_memMutex);
    for (const LabelTally& t : g_labels) {
      if (t.blocks == 0) continue;
      if (!detail.empty()) detail += ", ";
      detail += "'" + t.name + "': " + std::to_string(t.bytes) + " bytes in " +
                std::to_string(t.blocks) + (t.blocks == 1 ? " block" : " blocks");
    }
    total = g_heldTotal;
  }
  if (!detail.empty())
    AiMsgWarning("renderer memory still held at the end of the session: %lld bytes (%s)", total,
                 detail.c_str());
}

}  // namespace host

// ---- accounted memory -----------------------------------------------------------

void* AiMalloc_func(size_t size, const char* file, int line, const char* func) {
  if (size > SIZE_MAX - sizeof(BlockHeader)) {
    AiMsgError("AiMalloc: %zu bytes cannot be allocated (%s:%d)", size, file ? file : "?", line);
    return nullptr;
  }
  void* raw = std::malloc(sizeof(BlockHeader) + size);
  if (!raw) {
    AiMsgError("AiMalloc: out of memory for %zu bytes (%s:%d)", size, file ? file : "?", line);
    return nullptr;
  }
  const std::string label = labelOf(file, line, func);
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(g_memMutex);
    auto it = g_labelIds.find(label);
    if (it == g_labelIds.end()) {
      id = static_cast<uint32_t>(g_labels.size());
      g_labels.push_back({label, 0, 0});
      g_labelIds.emplace(label, id);
    } else {
      id = it->second;
    }
    g_labels[id].bytes += static_cast<long long>(size);
    g_labels[id].blocks += 1;
    g_heldTotal += static_cast<long long>(size);
  }
  auto* header = static_cast<BlockHeader*>(raw);
  header->size = size;
  header->label = id;
  header->magic = kLiveMagic;
  return header + 1;
}

void AiFree_func(void* ptr, const char* file, int line, const char* func) {
  if (!ptr) return;
  BlockHeader* header = static_cast<BlockHeader*>(ptr) - 1;
  if (header->magic != kLiveMagic) {
    // Not ours, or freed already: releasing it would corrupt the heap.
    AiMsgError("AiFree: %p was not allocated with AiMalloc or was freed already (%s:%d, %s)", ptr,
               file ? file : "?", line, func ? func : "?");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(g_memMutex);
    if (header->label < g_labels.size()) {
      g_labels[header->label].bytes -= static_cast<long long>(header->size);
      g_labels[header->label].blocks -= 1;
    }
    g_heldTotal -= static_cast<long long>(header->size);
  }
  header->magic = kFreedMagic;
  std::free(header);
}
