// Shader evaluation, evaluated parameters, scratch memory, ray messages and
// per-hit output channels.
#include "trace/shading.h"

#include <OpenImageIO/strutil.h>

#include <atomic>
#include <cstring>
#include <new>

#include "scene/scene_build.h"
#include "render_host.h"
#include "system/saturate.h"
#include "system/stack_guard.h"

namespace host {

// ---------------------------------------------------------------------------
// Arena
// ---------------------------------------------------------------------------
namespace {
// Smallest block the arena asks for; a larger request gets a block of exactly its own rounded
// size.
constexpr size_t kArenaBlock = 64 * 1024;
// Blocks start on a 64-byte boundary, but sizes are rounded to 16, so a pointer from the middle of
// a block is sure of 16-byte alignment only. Allocation and release must both pass this value.
constexpr std::align_val_t kArenaAlign{64};
}  // namespace

// Releases the raw memory only: destructors of objects placed in the arena are not run, so
// whatever is put there must not depend on them.
Arena::~Arena() {
  for (Block& b : blocks_) ::operator delete(b.data, kArenaAlign);
}

// Bump allocation in three steps: the rest of the current block, then the following block left
// from earlier use, then a new one. Nothing is given back singly, and what is left at the end of a
// block is skipped once the arena moves on.
void* Arena::alloc(size_t size) {
  // Rounds up to a multiple of 16 (20 becomes 32, 32 stays 32), which keeps off_ aligned for the
  // next request. Zero becomes 16, so that two empty requests still get different addresses.
  size = size == 0 ? 16 : (size + 15) & ~static_cast<size_t>(15);
  if (cur_ < blocks_.size() && off_ + size <= blocks_[cur_].size) {
    void* p = blocks_[cur_].data + off_;
    off_ += size;
    return p;
  }
  // With no blocks yet cur_ is not a valid index, so the first block goes to position 0 instead of
  // after it.
  const size_t next = blocks_.empty() ? 0 : cur_ + 1;
  // Only the block directly after is tried. If it is too small, the new block goes in ahead of it
  // and the small one stays in the list for later requests.
  if (next < blocks_.size() && blocks_[next].size >= size) {
    cur_ = next;
    off_ = size;
    return blocks_[next].data;
  }
  // A new block goes right after the current one; marks taken earlier point
  // at blocks up to the current one and stay valid.
  const size_t bytes = size > kArenaBlock ? size : kArenaBlock;
  // The list holds only addresses and sizes, so inserting moves those records and leaves memory
  // already handed out where it is.
  Block b{static_cast<char*>(::operator new(bytes, kArenaAlign)), bytes};
  blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(next), b);
  cur_ = next;
  off_ = size;
  return b.data;
}

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------
void MessageStore::copyFrom(const MessageStore& other) {
  // The list only grows: entries past count_ are spares whose contents are stale, kept so that
  // their storage can be used again. Code reading items_ must therefore stop at count_ and not at
  // items_.size().
  if (items_.size() < other.count_) items_.resize(other.count_);
  for (size_t i = 0; i < other.count_; ++i) {
    items_[i].name.assign(other.items_[i].name);
    items_[i].type = other.items_[i].type;
    items_[i].value = other.items_[i].value;
  }
  count_ = other.count_;
}

// Linear search over the live entries. A null name must not reach this; setMessage and getMessage
// turn it away first.
const Message* MessageStore::find(const char* name) const {
  for (size_t i = 0; i < count_; ++i)
    if (items_[i].name == name) return &items_[i];
  return nullptr;
}

// Finds or adds the entry and sets its type, leaving the value for the caller to write. A name has
// one entry, so setting an int under the name of an earlier float replaces the float.
Message& MessageStore::set(const char* name, int type) {
  for (size_t i = 0; i < count_; ++i) {
    if (items_[i].name == name) {
      items_[i].type = type;
      return items_[i];
    }
  }
  // Grows only when no spare is left: with 2 live entries in a list of 5, the entry at index 2 is
  // taken over.
  if (count_ == items_.size()) items_.emplace_back();
  Message& m = items_[count_++];
  m.name.assign(name);
  m.type = type;
  return m;
}

// ---------------------------------------------------------------------------
// Channel lookup
// ---------------------------------------------------------------------------
void AovTable::build(const std::vector<AovChannel>& channels) {
  // The table keeps its own copy of the channels, so later registrations do not show up in it
  // until it is built again.
  channels_ = channels;
  hashes_.resize(channels_.size());
  // The slot count is a power of two at least twice the number of channels: 20 channels go from 16
  // through 32 to 64 slots. At most half the slots are filled, so a probe is bound to reach an
  // empty one.
  size_t cap = 16;
  while (cap < channels_.size() * 2) cap *= 2;
  slots_.assign(cap, -1);
  // Masking with cap - 1 replaces a modulo, which holds only while cap is a power of two.
  mask_ = cap - 1;
  for (size_t i = 0; i < channels_.size(); ++i) {
    hashes_[i] = OIIO::Strutil::strhash(channels_[i].name.c_str());
    size_t s = hashes_[i] & mask_;
    while (slots_[s] >= 0) s = (s + 1) & mask_;
    // A collision moves on to the next free slot. Should a name occur twice, the earlier channel
    // lies first on the probe path and is the one found.
    slots_[s] = static_cast<int>(i);
  }
}

int AovTable::find(const char* name) const {
  // Also covers a table that has no slots yet, where the probe below would have nothing to read.
  if (channels_.empty()) return -1;
  const uint64_t h = OIIO::Strutil::strhash(name);
  for (size_t s = h & mask_;; s = (s + 1) & mask_) {
    const int i = slots_[s];
    // An empty slot ends the search: entries are never removed singly, so a stored name cannot lie
    // beyond a gap in its probe path.
    if (i < 0) return -1;
    // Comparing the full hash first avoids most string compares; the name still decides, as two
    // names may share a hash.
    if (hashes_[i] == h && channels_[i].name == name) return i;
  }
}

int aovLookup(const AtShaderGlobals* sg, const char* name) {
  if (!name) return -1;
  // The snapshot of the point's scene, or of the current one for points set
  // up by hand: hashed once per name, no lock, no allocation. Its indices
  // are the registration order, as below.
  const AovTable* table = sg && sg->ctx ? sg->ctx->aovTable : nullptr;
  if (!table)
    if (const RenderContext* hs = currentContext()) table = &hs->aovTable;
  if (table) {
    const int i = table->find(name);
    if (i >= 0) return i;
  }
  // Registered after the snapshot was taken, or no snapshot at all.
  Universe* u = universeOrNull();
  if (!u) return -1;
  // Held until the return, so it also covers reading the index out of the map entry.
  std::lock_guard<std::mutex> lock(u->aovMutex);
  auto it = u->aovIndex.find(name);
  return it == u->aovIndex.end() ? -1 : it->second;
}

// ---------------------------------------------------------------------------
// Thread state
// ---------------------------------------------------------------------------
ThreadState& threadState() {
  // Built the first time a thread asks and destroyed when that thread ends, so the reference must
  // not be passed to another thread or kept beyond this one.
  static thread_local ThreadState ts;
  return ts;
}

// ---------------------------------------------------------------------------
// Shader evaluation
// ---------------------------------------------------------------------------
void runShader(AtNode* shader, AtShaderGlobals* sg) {
  // Shaders nest: evaluating a linked parameter runs another shader on the same globals. Restoring
  // the pointer lets the outer shader find itself in sg->shader again.
  AtNode* saved = sg->shader;
  sg->shader = shader;
  // Opaque black is the result of a null shader, of one without an evaluate method and of one that
  // writes nothing. The previous result is lost here; a caller that needs it saves it first, as
  // evalParam does.
  sg->out.RGBA = AtRGBA{0.0f, 0.0f, 0.0f, 1.0f};
  if (shader && shader->entry) {
    if (AtEvaluateMethod eval = shader->entry->evaluate()) {
      host::NodeMessageScope named(shader);
      eval(shader, sg);
    }
  }
  sg->shader = saved;
}

void shadeSurface(AtNode* shader, AtShaderGlobals* sg) {
  // Opacity is reset here and not in runShader, so evaluating linked parameters does not by itself
  // undo an opacity the surface shader has already written.
  sg->out_opacity = AtRGB{1.0f, 1.0f, 1.0f};
  runShader(shader, sg);
}

namespace {

// Any value reduced to up to four float components (plus the exact integer
// of integer-like sources).
struct Generic {
  // Unused components are 0; n tells how many count.
  float c[4];
  int n;       // number of components: 0 none, 1 scalar, 2, 3, 4
  // A float holds integers exactly only up to 2^24: 16777217 would come back from c[0] as
  // 16777216, while this keeps it. Read only when isInt is set.
  int i;       // exact value of integer-like sources
  bool isInt;
};

Generic scalar(float f) { return Generic{{f, 0, 0, 0}, 1, saturatedInt(f), false}; }
Generic integer(int v) {
  return Generic{{static_cast<float>(v), 0, 0, 0}, 1, v, true};
}
Generic triple(float a, float b, float c) { return Generic{{a, b, c, 0}, 3, 0, false}; }

Generic fromParam(const AtParamValue& v, int type) {
  switch (type) {
    case AI_TYPE_FLOAT: return scalar(v.FLT);
    case AI_TYPE_INT:
    case AI_TYPE_ENUM: return integer(v.INT);
    case AI_TYPE_UINT: return integer(static_cast<int>(v.UINT));
    case AI_TYPE_BYTE: return integer(v.BYTE);
    case AI_TYPE_BOOLEAN: return integer(v.BOOL ? 1 : 0);
    case AI_TYPE_RGB: return triple(v.RGB.r, v.RGB.g, v.RGB.b);
    case AI_TYPE_RGBA: return Generic{{v.RGBA.r, v.RGBA.g, v.RGBA.b, v.RGBA.a}, 4, 0, false};
    case AI_TYPE_VECTOR:
    case AI_TYPE_POINT: return triple(v.VEC.x, v.VEC.y, v.VEC.z);
    case AI_TYPE_POINT2: return Generic{{v.PNT2.x, v.PNT2.y, 0, 0}, 2, 0, false};
    // Types with no numeric form, such as strings, have no components and later read as 0, false
    // or black.
    default: return Generic{{0, 0, 0, 0}, 0, 0, false};
  }
}

// The declared output type picks the member of the result to read, so it has to match what the
// shader wrote.
Generic fromResult(const AtShaderValue& out, int type) {
  switch (type) {
    case AI_TYPE_FLOAT: return scalar(out.FLT);
    case AI_TYPE_INT:
    case AI_TYPE_ENUM: return integer(out.INT);
    case AI_TYPE_BOOLEAN: return integer(out.BOOL ? 1 : 0);
    case AI_TYPE_RGB: return triple(out.RGB.r, out.RGB.g, out.RGB.b);
    case AI_TYPE_VECTOR:
    case AI_TYPE_POINT: return triple(out.VEC.x, out.VEC.y, out.VEC.z);
    case AI_TYPE_POINT2: return Generic{{out.PNT2.x, out.PNT2.y, 0, 0}, 2, 0, false};
    default:  // RGBA, and shaders that declare no output type
      return Generic{{out.RGBA.r, out.RGBA.g, out.RGBA.b, out.RGBA.a}, 4, 0, false};
  }
}

// Component `k` of a value: r/x, g/y, b/z, a. Missing components read 0,
// except the alpha of a colour without one, which is 1.
Generic component(const Generic& g, int k) {
  // A single value stands for all of its components: a float linked through g still gives that
  // float. Returning it unchanged also keeps the exact integer.
  if (g.n <= 1) return g;
  // From an RGB, component 2 is b and component 3 falls through to 1; from a 2D point, component 2
  // gives 0.
  if (k < g.n) return scalar(g.c[k]);
  return scalar(k == 3 ? 1.0f : 0.0f);
}

float toFloat(const Generic& g) { return g.n >= 1 ? g.c[0] : 0.0f; }

// A scalar spreads to grey, a 2D point gets 0 as its third component, and an RGBA drops its alpha.
AtRGB toRGB(const Generic& g) {
  switch (g.n) {
    case 0: return AtRGB{0.0f, 0.0f, 0.0f};
    case 1: return AtRGB{g.c[0], g.c[0], g.c[0]};
    case 2: return AtRGB{g.c[0], g.c[1], 0.0f};
    default: return AtRGB{g.c[0], g.c[1], g.c[2]};
  }
}

// Alpha is kept if the value has one and is 1 otherwise, so 0.5 becomes (0.5, 0.5, 0.5, 1). A
// value without components gives 0 throughout, alpha included.
AtRGBA toRGBA(const Generic& g) {
  if (g.n == 4) return AtRGBA{g.c[0], g.c[1], g.c[2], g.c[3]};
  if (g.n == 0) return AtRGBA{0.0f, 0.0f, 0.0f, 0.0f};
  const AtRGB c = toRGB(g);
  return AtRGBA{c.r, c.g, c.b, 1.0f};
}

// Integer-like sources skip the float; others convert their first component, clamped to the range
// of int.
int toInt(const Generic& g) { return g.isInt ? g.i : saturatedInt(toFloat(g)); }
// For colours and vectors the first component alone decides.
bool toBool(const Generic& g) { return g.isInt ? g.i != 0 : toFloat(g) != 0.0f; }

// The value of parameter `index` of `node`, after running a linked shader.
// Null when the index is out of range.
bool evalParam(AtShaderGlobals* sg, const AtNode* node, int index, Generic* g) {
  if (!node || index < 0 || static_cast<size_t>(index) >= node->values.size()) return false;
  const Link& link = node->links[index];
  // Running a linked shader needs globals to run on; without them the node's own value stands in.
  if (!link.src || !sg) {
    *g = fromParam(node->values[index], node->entry->params[index]->type);
    return true;
  }
  // Links form no cycle (one is refused when it is made), so a chain ends;
  // a chain longer than the stack holds is cut here and fails the render.
  if (stackNearlyExhausted()) {
    noteStackExhausted("shader '" + node->name + "'");
    *g = fromParam(node->values[index], node->entry->params[index]->type);
    return true;
  }
  // The linked shader writes into the same sg->out in which the calling shader may already have
  // part of its result, hence the save here and the restore once the value has been taken out.
  const AtShaderValue saved = sg->out;
  runShader(link.src, sg);
  const int outType = link.src->entry ? link.src->entry->outputType : AI_TYPE_RGBA;
  *g = fromResult(sg->out, outType);
  sg->out = saved;
  // A negative component means the link carries the whole value.
  if (link.comp >= 0) *g = component(*g, link.comp);
  return true;
}

}  // namespace

// Reads a finished result by the shader's declared type, so a float shader used as a surface gives
// grey. With no shader or entry it reads the RGBA that runShader has preset.
AtRGB resultColorSlow(const AtNode* shader, const AtShaderValue& out) {
  const int type = shader && shader->entry ? shader->entry->outputType : AI_TYPE_RGBA;
  return toRGB(fromResult(out, type));
}

}  // namespace host

using host::Generic;

float AiShaderEvalParamFuncFlt(AtShaderGlobals* sg, const AtNode* node, int index) {
  Generic g;
  return host::evalParam(sg, node, index, &g) ? host::toFloat(g) : 0.0f;
}

AtRGB AiShaderEvalParamFuncRGB(AtShaderGlobals* sg, const AtNode* node, int index) {
  // Fast path for the common case of an unlinked colour.
  if (node && index >= 0 && static_cast<size_t>(index) < node->values.size() &&
      !node->links[index].src && node->entry->params[index]->type == AI_TYPE_RGB)
    return node->values[index].RGB;
  // Handles links and parameters of other types, such as a float that becomes grey; a bad index
  // gives black.
  Generic g;
  return host::evalParam(sg, node, index, &g) ? host::toRGB(g) : AtRGB{0.0f, 0.0f, 0.0f};
}

AtRGBA AiShaderEvalParamFuncRGBA(AtShaderGlobals* sg, const AtNode* node, int index) {
  Generic g;
  return host::evalParam(sg, node, index, &g) ? host::toRGBA(g)
                                              : AtRGBA{0.0f, 0.0f, 0.0f, 0.0f};
}

int AiShaderEvalParamFuncInt(AtShaderGlobals* sg, const AtNode* node, int index) {
  Generic g;
  return host::evalParam(sg, node, index, &g) ? host::toInt(g) : 0;
}

bool AiShaderEvalParamFuncBool(AtShaderGlobals* sg, const AtNode* node, int index) {
  Generic g;
  return host::evalParam(sg, node, index, &g) ? host::toBool(g) : false;
}

// Goes through toRGB, so vectors follow the colour rules: a float fills all three coordinates and
// a 2D point gets z = 0.
AtVector AiShaderEvalParamFuncVec(AtShaderGlobals* sg, const AtNode* node, int index) {
  Generic g;
  if (!host::evalParam(sg, node, index, &g)) return AtVector{0.0f, 0.0f, 0.0f};
  const AtRGB c = host::toRGB(g);
  return AtVector{c.r, c.g, c.b};
}

// Strings do not fit the Generic path, so links are followed here directly. The result is never
// null: every failure ends in the node's own string or an empty one.
const char* AiShaderEvalParamFuncStr(AtShaderGlobals* sg, const AtNode* node, int index) {
  if (!node || index < 0 || static_cast<size_t>(index) >= node->values.size()) return "";
  const Link& link = node->links[index];
  if (link.src && sg) {
    // A string output travels as a pointer in the result.
    const AtShaderValue saved = sg->out;
    host::runShader(link.src, sg);
    // Copied out before sg->out is restored, since the restore overwrites the pointer.
    const AtShaderValue result = sg->out;
    sg->out = saved;
    const int type = link.src->entry ? link.src->entry->outputType : AI_TYPE_NONE;
    if ((type == AI_TYPE_STRING || type == AI_TYPE_POINTER) && result.PTR)
      return static_cast<const char*>(result.PTR);
  }
  // Reached without a link, or when the linked shader gave no string; the node's own value then
  // counts, provided the parameter is a string.
  if (node->entry->params[index]->type != AI_TYPE_STRING) return "";
  const char* s = node->values[index].STR;
  return s ? s : "";
}

// Unlike parameter evaluation this leaves the shader's result in sg->out, where the caller picks
// it up.
void AiShaderEvaluate(AtNode* shader, AtShaderGlobals* sg) {
  if (!sg) return;
  host::runShader(shader, sg);
}

// The memory belongs to the arena of the point's context or, without one, of the calling thread.
// It is not freed by the caller and lasts until that arena reuses or releases it.
void* AiShaderGlobalsQuickAlloc(const AtShaderGlobals* sg, size_t size) {
  host::Arena& arena = sg && sg->ctx && sg->ctx->arena ? *sg->ctx->arena
                                                       : host::threadState().arena;
  return arena.alloc(size);
}

// ---------------------------------------------------------------------------
// Ray messages
// ---------------------------------------------------------------------------
namespace {
// A point without a context has no message store; setters and getters then return false.
host::MessageStore* messages(AtShaderGlobals* sg) {
  return sg && sg->ctx ? sg->ctx->messages : nullptr;
}

template <typename Fn>
bool setMessage(AtShaderGlobals* sg, const char* name, int type, Fn&& assign) {
  host::MessageStore* store = messages(sg);
  if (!store || !name) return false;
  // The entry is filled at once, while the reference from set is fresh.
  assign(store->set(name, type).value);
  return true;
}

template <typename Fn>
bool getMessage(AtShaderGlobals* sg, const char* name, int type, Fn&& read) {
  host::MessageStore* store = messages(sg);
  if (!store || !name) return false;
  const host::Message* m = store->find(name);
  // Types must match exactly, with no conversion: an int message does not answer a float query. On
  // failure the caller's variable keeps its old value.
  if (!m || m->type != type) return false;
  read(m->value);
  return true;
}
}  // namespace

bool AiMessageSetBoolFunc(AtShaderGlobals* sg, const char* name, bool value) {
  return setMessage(sg, name, AI_TYPE_BOOLEAN, [&](host::MessageValue& v) { v.b = value; });
}
bool AiMessageSetIntFunc(AtShaderGlobals* sg, const char* name, int value) {
  return setMessage(sg, name, AI_TYPE_INT, [&](host::MessageValue& v) { v.i = value; });
}
bool AiMessageSetFltFunc(AtShaderGlobals* sg, const char* name, float value) {
  return setMessage(sg, name, AI_TYPE_FLOAT, [&](host::MessageValue& v) { v.f = value; });
}
bool AiMessageSetRGBFunc(AtShaderGlobals* sg, const char* name, AtRGB value) {
  return setMessage(sg, name, AI_TYPE_RGB, [&](host::MessageValue& v) { v.rgb = value; });
}
bool AiMessageSetPntFunc(AtShaderGlobals* sg, const char* name, AtPoint value) {
  // Points and vectors share the vec member, and only the type tag separates them: a message set
  // as a point is not found by the vector getter.
  return setMessage(sg, name, AI_TYPE_POINT, [&](host::MessageValue& v) { v.vec = value; });
}
bool AiMessageSetVecFunc(AtShaderGlobals* sg, const char* name, AtVector value) {
  return setMessage(sg, name, AI_TYPE_VECTOR, [&](host::MessageValue& v) { v.vec = value; });
}

bool AiMessageGetBoolFunc(AtShaderGlobals* sg, const char* name, bool* value) {
  return value && getMessage(sg, name, AI_TYPE_BOOLEAN,
                             [&](const host::MessageValue& v) { *value = v.b; });
}
bool AiMessageGetIntFunc(AtShaderGlobals* sg, const char* name, int* value) {
  return value &&
         getMessage(sg, name, AI_TYPE_INT, [&](const host::MessageValue& v) { *value = v.i; });
}
bool AiMessageGetFltFunc(AtShaderGlobals* sg, const char* name, float* value) {
  return value &&
         getMessage(sg, name, AI_TYPE_FLOAT, [&](const host::MessageValue& v) { *value = v.f; });
}
bool AiMessageGetRGBFunc(AtShaderGlobals* sg, const char* name, AtRGB* value) {
  return value &&
         getMessage(sg, name, AI_TYPE_RGB, [&](const host::MessageValue& v) { *value = v.rgb; });
}
bool AiMessageGetPntFunc(AtShaderGlobals* sg, const char* name, AtPoint* value) {
  return value && getMessage(sg, name, AI_TYPE_POINT,
                             [&](const host::MessageValue& v) { *value = v.vec; });
}
bool AiMessageGetVecFunc(AtShaderGlobals* sg, const char* name, AtVector* value) {
  return value && getMessage(sg, name, AI_TYPE_VECTOR,
                             [&](const host::MessageValue& v) { *value = v.vec; });
}

// ---------------------------------------------------------------------------
// Output channels of a camera hit
// ---------------------------------------------------------------------------
namespace {
host::AovValues* cameraHitChannels(const AtShaderGlobals* sg) {
  // Shaders run for other kinds of rays write no channels, so a reflected hit cannot overwrite
  // what the camera hit stored.
  if (!sg || !sg->ctx || !(sg->Rt & AI_RAY_CAMERA)) return nullptr;
  return sg->ctx->aovs;
}
}  // namespace

// Returns false, storing nothing, when the point is no camera hit or the name is not a known
// channel.
bool AiAOVSetRGB(AtShaderGlobals* sg, const char* name, AtRGB value) {
  host::AovValues* aovs = cameraHitChannels(sg);
  if (!aovs) return false;
  const int i = host::aovLookup(sg, name);
  if (i < 0) return false;
  aovs->set(i, value);
  return true;
}

bool AiAOVGetRGB(AtShaderGlobals* sg, const char* name, AtRGB* value) {
  host::AovValues* aovs = cameraHitChannels(sg);
  if (!aovs || !value) return false;
  const int i = host::aovLookup(sg, name);
  return i >= 0 && aovs->get(i, value);
}

// Channels hold colours; a float is stored in all three components, and AiAOVGetFlt takes it back
// from red.
bool AiAOVSetFlt(AtShaderGlobals* sg, const char* name, float value) {
  return AiAOVSetRGB(sg, name, AtRGB{value, value, value});
}

bool AiAOVGetFlt(AtShaderGlobals* sg, const char* name, float* value) {
  AtRGB c;
  if (!value || !AiAOVGetRGB(sg, name, &c)) return false;
  *value = c.r;
  return true;
}

// ---------------------------------------------------------------------------
// Standalone shading points
// ---------------------------------------------------------------------------
namespace host {
namespace {
// Derives from the context type so that sg.ctx can point at it, and holds the storage that a
// context otherwise only points to.
struct OwnedContext : AtShadingContext {
  MessageStore ownMessages;
  AovValues ownAovs;
  Arena ownArena;
};
}  // namespace

AI_API ShadingPoint::ShadingPoint() : sg() {
  auto* ctx = new OwnedContext();
  // With these pointers set, messages, channels and quick allocations work on this point as they
  // do in a render and stay private to it.
  ctx->messages = &ctx->ownMessages;
  ctx->aovs = &ctx->ownAovs;
  ctx->arena = &ctx->ownArena;
  sg.ctx = ctx;  // no scene: rays traced from here use the current one
  // Marks the point as a camera hit; without this bit the AiAOV functions would refuse it.
  sg.Rt = AI_RAY_CAMERA;
  // The defaults describe one consistent hit: a ray from (0, 0, 1) along -z with length 1 ends at
  // the origin, on a surface facing back along +z. dPdu × dPdv gives the same normal.
  sg.N = sg.Nf = sg.Ng = sg.Ngf = sg.Ns = AtVector{0.0f, 0.0f, 1.0f};
  sg.Rd = AtVector{0.0f, 0.0f, -1.0f};
  sg.Ro = AtVector{0.0f, 0.0f, 1.0f};
  sg.Rl = 1.0;
  sg.dPdu = AtVector{1.0f, 0.0f, 0.0f};
  sg.dPdv = AtVector{0.0f, 1.0f, 0.0f};
  sg.we = 1.0f;
  sg.out.RGBA = AtRGBA{0.0f, 0.0f, 0.0f, 1.0f};
  sg.out_opacity = AtRGB{1.0f, 1.0f, 1.0f};
}

// The cast back to the derived type is needed to destroy the stores and the arena as well. It
// relies on sg.ctx still being the context made by the constructor.
AI_API ShadingPoint::~ShadingPoint() { delete static_cast<OwnedContext*>(sg.ctx); }

AI_API bool ShadingPoint::channel(const std::string& name, AtRGB* value) const {
  // Reads the point's own store directly, so a channel can still be fetched after sg.Rt has been
  // changed to another kind of ray.
  const auto* ctx = static_cast<const OwnedContext*>(sg.ctx);
  const int i = aovLookup(&sg, name.c_str());
  return i >= 0 && value && ctx->ownAovs.get(i, value);
}

// Empties the per-hit state in the context but leaves the fields of sg, such as position, normals
// and the last result, as they are.
AI_API void ShadingPoint::reset() {
  auto* ctx = static_cast<OwnedContext*>(sg.ctx);
  ctx->ownMessages.clear();
  ctx->ownAovs.beginHit();
  // Sampler iterators and other quick allocations made on this point must not be used after this.
  ctx->ownArena.clear();
  // The call number goes into each sampling seed, so restarting at 0 makes an unchanged point draw
  // the same samples again.
  ctx->samplerCalls = 0;
  ctx->lightLoop = nullptr;
}

}  // namespace host
