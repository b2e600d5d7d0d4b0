// Per-shading-point host state: ray messages, output channels of a camera
// hit, scratch memory, and the evaluation of shader nodes on a shader
// globals record.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "session/core.h"
#include "system/stack_guard.h"

namespace host {

struct RenderContext;

// ---------------------------------------------------------------------------
// Scratch memory: a bump allocator made of blocks that are kept for reuse.
// A caller takes a mark before a shading call and releases back to it after,
// so the memory of one call is recycled by the next without touching the
// heap once the blocks have grown to the working size.
// ---------------------------------------------------------------------------
class Arena {
 public:
  struct Mark {
    size_t block;
    size_t offset;
  };

  Arena() = default;
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // 16-byte aligned; never null (throws std::bad_alloc like operator new).
  void* alloc(size_t size);
  Mark mark() const { return {cur_, off_}; }
  void release(Mark m) {
    cur_ = m.block;
    off_ = m.offset;
  }
  void clear() { cur_ = off_ = 0; }
  size_t reservedBytes() const {
    size_t n = 0;
    for (const Block& b : blocks_) n += b.size;
    return n;
  }

 private:
  struct Block {
    char* data;
    size_t size;
  };
  std::vector<Block> blocks_;
  size_t cur_ = 0;
  size_t off_ = 0;
};

// ---------------------------------------------------------------------------
// Ray messages: a small flat store, copied into every ray traced from a
// point. Names are compared as text; a store rarely holds more than a
// handful of entries, so a linear scan beats any map.
// ---------------------------------------------------------------------------
union MessageValue {
  bool b;
  int i;
  float f;
  AtRGB rgb;
  AtVector vec;
};

struct Message {
  std::string name;
  int type = AI_TYPE_NONE;
  MessageValue value{};
};

class MessageStore {
 public:
  void clear() { count_ = 0; }
  // Reuses the storage already held (no allocation once warmed up).
  void copyFrom(const MessageStore& other);
  const Message* find(const char* name) const;
  // The entry for `name`, created when missing; its type becomes `type`.
  Message& set(const char* name, int type);
  size_t size() const { return count_; }

 private:
  std::vector<Message> items_;
  size_t count_ = 0;
};

// ---------------------------------------------------------------------------
// Output channels: a snapshot of the registered channels with a lookup by
// name that does not allocate, and the values written at one camera hit.
// ---------------------------------------------------------------------------
class AovTable {
 public:
  void build(const std::vector<AovChannel>& channels);
  int find(const char* name) const;  // -1 when not in the snapshot
  const std::vector<AovChannel>& channels() const { return channels_; }
  size_t size() const { return channels_.size(); }

 private:
  std::vector<AovChannel> channels_;
  std::vector<uint64_t> hashes_;
  std::vector<int> slots_;  // open addressing, -1 empty
  size_t mask_ = 0;
};

// Values written during one hit. A stamp per channel tells whether the
// current hit wrote it, so starting a new hit costs nothing.
class AovValues {
 public:
  void beginHit() {
    if (++stamp_ == 0) {
      std::fill(stamps_.begin(), stamps_.end(), 0u);
      stamp_ = 1;
    }
  }
  void set(int index, AtRGB v) {
    if (static_cast<size_t>(index) >= values_.size()) grow(index + 1);
    values_[index] = v;
    stamps_[index] = stamp_;
  }
  bool get(int index, AtRGB* v) const {
    if (static_cast<size_t>(index) >= values_.size() || stamps_[index] != stamp_) return false;
    *v = values_[index];
    return true;
  }
  bool written(int index) const {
    return static_cast<size_t>(index) < values_.size() && stamps_[index] == stamp_;
  }
  const AtRGB& value(int index) const { return values_[index]; }
  void reserve(size_t n) {
    if (n > values_.size()) grow(n);
  }

 private:
  void grow(size_t n) {
    values_.resize(n, AtRGB{0.0f, 0.0f, 0.0f});
    stamps_.resize(n, 0u);
  }
  std::vector<AtRGB> values_;
  std::vector<uint32_t> stamps_;
  uint32_t stamp_ = 1;
};

// Index of a registered channel, -1 when `name` is not registered. Uses the
// context's snapshot when there is one and falls back to the universe.
int aovLookup(const AtShaderGlobals* sg, const char* name);

// ---------------------------------------------------------------------------
// Per-thread state. Rays nest strictly within one thread (a shader traces,
// the trace shades, the shader returns), so the stores of the rays being
// traced form a stack of frames whose storage is reused from ray to ray.
// ---------------------------------------------------------------------------
struct TraceFrame {
  MessageStore messages;
  AovValues aovs;
};

struct ThreadState {
  std::vector<std::unique_ptr<TraceFrame>> frames;
  // Where this thread's stack reserve begins (stack_guard.h).
  uintptr_t stackLimit = stackLimitOfThisThread();
  size_t depth = 0;
  Arena arena;
  long long tracedRays = 0;
  long long shadowRays = 0;

  TraceFrame& push() {
    if (depth == frames.size()) frames.push_back(std::make_unique<TraceFrame>());
    return *frames[depth++];
  }
  void pop() { --depth; }
};

// Exported so that tests can watch the scratch memory.
AI_API ThreadState& threadState();

// Pushes a frame for one ray and pops it on scope exit.
class FrameScope {
 public:
  explicit FrameScope(ThreadState& ts) : ts_(ts), frame_(ts.push()) {}
  ~FrameScope() { ts_.pop(); }
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;
  TraceFrame& frame() { return frame_; }

 private:
  ThreadState& ts_;
  TraceFrame& frame_;
};

// Releases the thread's scratch memory back to a mark on scope exit: the
// quick-alloc memory of one shading call.
class ArenaScope {
 public:
  explicit ArenaScope(Arena& a) : arena_(a), mark_(a.mark()) {}
  ~ArenaScope() { arena_.release(mark_); }
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

 private:
  Arena& arena_;
  Arena::Mark mark_;
};

// ---------------------------------------------------------------------------
// Shader evaluation.
// ---------------------------------------------------------------------------

// Runs `shader` on `sg` with sg->shader set to it and out = (0, 0, 0, 1);
// sg->shader is restored afterwards and the result stays in sg->out.
void runShader(AtNode* shader, AtShaderGlobals* sg);

// Shades a hit with the shape's own shader: as runShader, and the opacity
// starts white.
void shadeSurface(AtNode* shader, AtShaderGlobals* sg);

// The colour of a shader's result, converted by the node's output type.
AtRGB resultColorSlow(const AtNode* shader, const AtShaderValue& out);
inline AtRGB resultColor(const AtNode* shader, const AtShaderValue& out) {
  const int t = shader && shader->entry ? shader->entry->outputType : AI_TYPE_RGBA;
  return t == AI_TYPE_RGB || t == AI_TYPE_RGBA ? out.RGB : resultColorSlow(shader, out);
}

}  // namespace host

// The host context that AtShaderGlobals::ctx points to.
struct AtShadingContext {
  host::MessageStore* messages = nullptr;   // store of the ray being shaded
  host::AovValues* aovs = nullptr;          // set on camera hits only
  host::Arena* arena = nullptr;             // quick-alloc memory
  const host::AovTable* aovTable = nullptr; // channel lookup snapshot
  const host::RenderContext* scene = nullptr;   // scene being traced
  void* lightLoop = nullptr;                // light loop state of this point
  // Sampling calls made so far on this ray's points; part of every
  // sampler seed, so that successive calls draw different samples.
  uint64_t samplerCalls = 0;
  bool fromSSS = false;
};
