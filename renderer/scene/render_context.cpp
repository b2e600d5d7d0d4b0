// Scene preparation: the render context built from the updated nodes (the
// settings, camera, lights, output channels and the shapes' acceleration
// structure), and the process's ray tracing device.
#include "scene/render_context.h"

#include <atomic>
#include <mutex>

#include "lighting/lights.h"
#include "scene/scene_build.h"
#include "subsurface/sss.h"
#include "system/stack_guard.h"

namespace host {

namespace {

void embreeError(void*, RTCError code, const char* text) {
  AiMsgError("ray tracing kernel error %d: %s", static_cast<int>(code), text ? text : "");
}

// One device for the process; every scene holds a reference of its own.
struct DeviceHolder {
  std::once_flag once;
  RTCDevice device = nullptr;
  bool maskSupported = false;
  ~DeviceHolder() {
    if (device) rtcReleaseDevice(device);
  }
  RTCDevice get() {
    std::call_once(once, [this] {
      // The device starts the worker threads that render later.
      reserveRenderThreadStacks();
      device = rtcNewDevice(nullptr);
      if (device) {
        rtcSetDeviceErrorFunction(device, embreeError, nullptr);
        maskSupported = rtcGetDeviceProperty(device, RTC_DEVICE_PROPERTY_RAY_MASK_SUPPORTED) != 0;
      }
    });
    return device;
  }
};
DeviceHolder g_device;
std::atomic<bool> g_maskFallback{false};

}  // namespace

void setRayMaskFallback(bool on) { g_maskFallback.store(on, std::memory_order_relaxed); }

RenderContext::~RenderContext() {
  // The scene goes first: its geometry shares the vertex and index buffers
  // of `shapes`.
  if (seeThrough) rtcReleaseScene(seeThrough);
  if (scene) rtcReleaseScene(scene);
  if (device) rtcReleaseDevice(device);
}

namespace {
// Everything but the geometry: the settings, the camera, the lights and the
// output channels, as the updated nodes have them now.
void readRenderInputs(RenderContext* ctx) {
  Universe& u = universe();
  ctx->settings = readSettings(u.options);
  ctx->background = ctx->settings.background;
  const AtNode* bg = ctx->background;
  ctx->backgroundConstant = bg && bg->entry && bg->entry->source == "built-in" &&
                            bg->entry->name == "flat" && !bg->links.empty() && !bg->links[0].src;
  if (ctx->backgroundConstant) ctx->backgroundColor = bg->values[0].RGB;
  ctx->cameraError.clear();
  ctx->camera = findRenderCamera(&ctx->cameraError);
  collectLights(u, &ctx->lights, &ctx->sky);
  std::lock_guard<std::mutex> lock(u.aovMutex);
  ctx->aovTable.build(u.aovs);
}

// Whether anything the scene shades can read a footprint: a shape's
// network (lambert's rays count only where they reach such a network) or
// the background's.
bool anyFootprints(const RenderContext& ctx) {
  if (networkReadsFootprint(ctx.background, false)) return true;
  for (const auto& s : ctx.shapes)
    if (networkReadsFootprint(s->shader, false)) return true;
  return false;
}
}  // namespace

bool buildRenderContext() {
  Universe& u = universe();
  // Subsurface point clouds hold shading of the scene as it was.
  releaseSubsurfaceClouds();
  RTCDevice device = g_device.get();
  if (!device) {
    AiMsgError("cannot create the ray tracing device");
    return false;
  }

  std::vector<std::shared_ptr<ShapeData>> shapes;
  bool allReused = true;
  for (const auto& n : u.nodes) {
    if (!n->entry || n->entry->kind != AI_NODE_SHAPE) continue;
    bool reused = false;
    std::shared_ptr<ShapeData> s = prepareShape(n.get(), &reused);
    if (!s) continue;
    if (s->kind == ShapeKind::Mesh && s->triangleCount() == 0) continue;
    // The geometry mask carries the shape's opacity as well as its
    // visibility: a change of either rebuilds.
    allReused = allReused && reused && s->attachedMask == geometryMask(*s);
    shapes.push_back(std::move(s));
  }

  // Same shapes with the same geometry as last time: the acceleration
  // structure stands; only what the nodes give besides geometry is renewed.
  RenderContext* previous = u.context.get();
  if (previous && allReused && shapes == previous->shapes) {
    readRenderInputs(previous);
    previous->footprints = anyFootprints(*previous);
    previous->backgroundFootprint = networkReadsFootprint(previous->background, true);
    u.prepared = true;
    return true;
  }

  auto ctx = std::make_shared<RenderContext>();
  readRenderInputs(ctx.get());
  rtcRetainDevice(device);
  ctx->device = device;
  ctx->scene = rtcNewScene(device);
  rtcSetSceneBuildQuality(ctx->scene, RTC_BUILD_QUALITY_MEDIUM);
  const bool masks = g_device.maskSupported && !g_maskFallback.load(std::memory_order_relaxed);
  for (const auto& s : shapes) {
    const unsigned id = attachShape(device, ctx->scene, s.get(), masks);
    if (ctx->byGeomID.size() <= id) ctx->byGeomID.resize(id + 1, nullptr);
    ctx->byGeomID[id] = s.get();
    ctx->shadowsCrossNonOpaque =
        ctx->shadowsCrossNonOpaque || (!s->opaque && (s->visibility & AI_RAY_SHADOW));
  }
  ctx->shapes = std::move(shapes);
  ctx->footprints = anyFootprints(*ctx);
  ctx->backgroundFootprint = networkReadsFootprint(ctx->background, true);
  rtcCommitScene(ctx->scene);
  if (ctx->shadowsCrossNonOpaque) {
    ctx->seeThrough = rtcNewScene(device);
    for (size_t id = 0; id < ctx->byGeomID.size(); ++id) {
      const ShapeData* s = ctx->byGeomID[id];
      if (!s || s->opaque || !(s->visibility & AI_RAY_SHADOW)) continue;
      const unsigned gid = static_cast<unsigned>(id);
      rtcAttachGeometryByID(ctx->seeThrough, rtcGetGeometry(ctx->scene, gid), gid);
    }
    rtcCommitScene(ctx->seeThrough);
  }
  if (rtcGetDeviceError(device) != RTC_ERROR_NONE) {
    AiMsgError("building the acceleration structure failed");
    return false;
  }

  // Without preserve_scene_data the nodes' mesh arrays are given back once
  // the acceleration structure exists: the world-space copy in each shape's
  // host data is what tracing and shading use from here on, and later
  // builds reuse it. Plug-ins that read mesh arrays (a baking camera) do so
  // in their Initialize, which runs before this, and ask for the option.
  if (!ctx->settings.preserveSceneData)
    for (const auto& s : ctx->shapes) releaseShapeArrays(s.get());

  // The universe owns the context; the session's end releases it before
  // the nodes go.
  if (!u.context)
    u.endHooks.push_back([] {
      if (Universe* v = universeOrNull()) {
        v->context.reset();
        v->prepared = false;
      }
    });
  u.context = std::move(ctx);
  u.prepared = true;
  return true;
}

const RenderContext* currentContext() {
  Universe* u = universeOrNull();
  return u ? u->context.get() : nullptr;
}

}  // namespace host
