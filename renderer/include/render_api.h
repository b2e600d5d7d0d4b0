// The renderer interface seen by shading-node plug-ins.
//
// A plug-in includes this header and nothing else of the renderer. Every
// call here is implemented by the host renderer library (libombrix_render),
// which the plug-in is linked against and which the host process has loaded
// before it opens any plug-in.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#define AI_API __attribute__((visibility("default")))

// ---------------------------------------------------------------------------
// Codes
// ---------------------------------------------------------------------------

// Ray type bits (AtShaderGlobals::Rt, AtRay::type).
#define AI_RAY_UNDEFINED 0x00
#define AI_RAY_CAMERA 0x01
#define AI_RAY_SHADOW 0x02
#define AI_RAY_REFLECTED 0x04
#define AI_RAY_REFRACTED 0x08
#define AI_RAY_SUBSURFACE 0x10
#define AI_RAY_DIFFUSE 0x20
#define AI_RAY_GLOSSY 0x40
#define AI_RAY_ALL 0xFF

// Value types.
#define AI_TYPE_BYTE 0
#define AI_TYPE_INT 1
#define AI_TYPE_UINT 2
#define AI_TYPE_BOOLEAN 3
#define AI_TYPE_FLOAT 4
#define AI_TYPE_RGB 5
#define AI_TYPE_RGBA 6
#define AI_TYPE_VECTOR 7
#define AI_TYPE_POINT 8
#define AI_TYPE_POINT2 9
#define AI_TYPE_STRING 10
#define AI_TYPE_POINTER 11
#define AI_TYPE_NODE 12
#define AI_TYPE_ARRAY 13
#define AI_TYPE_MATRIX 14
#define AI_TYPE_ENUM 15
#define AI_TYPE_NONE 255

// Node kinds (bit mask).
#define AI_NODE_UNDEFINED 0x00
#define AI_NODE_OPTIONS 0x01
#define AI_NODE_CAMERA 0x02
#define AI_NODE_LIGHT 0x04
#define AI_NODE_SHAPE 0x08
#define AI_NODE_SHADER 0x10
#define AI_NODE_FILTER 0x20
#define AI_NODE_DRIVER 0x40
#define AI_NODE_ALL 0xFFFF

// How the renderer blends an output channel across the camera hits of one
// sample.
#define AI_AOV_BLEND_NONE 0
#define AI_AOV_BLEND_OPACITY 1

// Version of the node interface that this header describes.
#define AI_VERSION "4.0.15.1"
#define AI_MAXSIZE_VERSION 32

#define AI_PI 3.14159265358979323846f
#define AI_PITIMES2 6.28318530717958647692f
#define AI_ONEOVERPI 0.31830988618379067154f
#define AI_EPSILON 1e-4f
#define AI_BIG 1e12f

// ---------------------------------------------------------------------------
// Value types
// ---------------------------------------------------------------------------

struct AtRGB {
  float r, g, b;
};

struct AtRGBA {
  float r, g, b, a;
};

struct AtVector {
  float x, y, z;
};
using AtPoint = AtVector;

struct AtPoint2 {
  float x, y;
};

// Row-vector convention: a point p maps to p * M, so the translation lives
// in row 3 (data[3][0..2]).
struct AtMatrix {
  float data[4][4];
};

struct AtNode;
struct AtNodeEntry;
struct AtParamEntry;
struct AtUserParamEntry;
struct AtNodeIterator;
struct AtArray;
struct AtList;           // parameter list being declared by a Parameters method
struct AtMetaDataStore;  // metadata store of a node type
struct AtSampler;
struct AtSamplerIterator;
struct AtShadingContext;  // the host's per-shading-point state

// One parameter value, as handed to Initialize and Update (one slot per
// parameter, indexed by declaration position).
union AtParamValue {
  uint8_t BYTE;
  int INT;
  unsigned UINT;
  bool BOOL;
  float FLT;
  AtRGB RGB;
  AtRGBA RGBA;
  AtVector VEC;
  AtPoint PNT;
  AtPoint2 PNT2;
  const char* STR;
  void* PTR;
  AtArray* ARRAY;
  AtMatrix* pMTX;
};

// A shader's result.
union AtShaderValue {
  AtRGBA RGBA;
  AtRGB RGB;
  float FLT;
  int INT;
  bool BOOL;
  AtVector VEC;
  AtPoint2 PNT2;
  void* PTR;
};

extern AI_API const AtRGB AI_RGB_BLACK;
extern AI_API const AtRGB AI_RGB_WHITE;
extern AI_API const AtRGBA AI_RGBA_BLACK;
extern AI_API const AtVector AI_V3_ZERO;
extern AI_API const AtMatrix AI_M4_IDENTITY;

// ---------------------------------------------------------------------------
// Shader globals: everything the renderer knows about one shading point.
// ---------------------------------------------------------------------------

struct AtShaderGlobals {
  int x, y;              // pixel
  float sx, sy;          // screen position in [-1, 1]
  int tid;               // render thread index
  AtPoint Ro;            // ray origin
  AtVector Rd;           // ray direction (unit)
  double Rl;             // ray length to this hit
  uint8_t Rt;            // ray type bits
  unsigned Rr;           // recursion level, 0 for camera hits
  uint8_t Rr_refl;       // reflections on the path to this hit
  uint8_t Rr_refr;       // refractions
  uint8_t Rr_diff;       // diffuse bounces
  uint8_t Rr_gloss;      // glossy bounces
  AtPoint P;             // world-space point
  AtPoint Po;            // object-space point
  AtVector N;            // shading normal
  AtVector Nf;           // face-forward shading normal
  AtVector Ng;           // geometric normal
  AtVector Ngf;          // face-forward geometric normal
  AtVector Ns;           // smooth normal before any bump
  AtVector dPdu, dPdv;   // surface derivatives
  AtVector dPdx, dPdy;   // footprint: change of P per pixel step right, down
  AtVector dDdx, dDdy;   // change of Rd per pixel step
  float u, v;            // surface parameters
  float bu, bv;          // barycentric coordinates
  float dudx, dudy, dvdx, dvdy;  // the footprint in u and v (0: none)
  unsigned fi;           // primitive (triangle) index
  AtNode* Op;            // the shaded object
  AtNode* shader;        // the shader being evaluated
  const AtShaderGlobals* psg;  // the shading point that traced this ray
  // Light loop state, set by AiLightsGetSample.
  AtNode* Lp;            // current light
  AtVector Ld;           // unit direction towards the light sample
  float Ldist;           // distance to the light sample
  AtRGB Li;              // incoming radiance of the sample, shadowed
  AtRGB Liu;             // the same, unshadowed
  AtRGB Lo;              // shadow transmission of the sample
  float we;              // weight of the camera sample
  float time;
  AtShaderValue out;     // result
  AtRGB out_opacity;     // result opacity
  AtShadingContext* ctx; // host state: messages, channels, scratch, lights
};

// ---------------------------------------------------------------------------
// Node library and method records
// ---------------------------------------------------------------------------

struct AtCameraInput {
  float sx, sy;      // screen position, -1..1 across the image, sy = 1 at top
  float dsx, dsy;    // size of a pixel in screen units
  float lensx, lensy;
  float relative_time;
};

struct AtCameraOutput {
  AtPoint origin;
  AtVector dir;
  // Change of origin and direction per pixel step right and down (dsx,
  // dsy); the renderer scales them to a camera sample's share of its pixel.
  AtVector dOdx, dOdy, dDdx, dDdy;
  float weight;  // 0 drops the sample
};

using AtParametersMethod = void (*)(AtList* params, AtMetaDataStore* mds);
using AtInitializeMethod = void (*)(AtNode* node, AtParamValue* params);
using AtUpdateMethod = void (*)(AtNode* node, AtParamValue* params);
using AtFinishMethod = void (*)(AtNode* node);
using AtEvaluateMethod = void (*)(AtNode* node, AtShaderGlobals* sg);
using AtCreateRayMethod = void (*)(const AtNode* node, const AtCameraInput* input,
                                   AtCameraOutput* output, int tid);

struct AtCommonMethods {
  AtParametersMethod Parameters;
  AtInitializeMethod Initialize;
  AtUpdateMethod Update;
  AtFinishMethod Finish;
};

struct AtShaderNodeMethods {
  AtEvaluateMethod Evaluate;
};

struct AtCameraNodeMethods {
  AtCreateRayMethod CreateRay;
};

struct AtNodeMethods {
  const AtCommonMethods* cmethods;
  const void* dmethods;  // AtShaderNodeMethods or AtCameraNodeMethods
};

struct AtNodeLib {
  int node_type;        // AI_NODE_SHADER or AI_NODE_CAMERA
  uint8_t output_type;  // AI_TYPE_RGBA, AI_TYPE_RGB or AI_TYPE_NONE
  const char* name;
  const AtNodeMethods* methods;
  char version[AI_MAXSIZE_VERSION];
};

// The one entry point of a plug-in; answers false past its last node type.
using AtNodeLoaderFunc = bool (*)(int index, AtNodeLib* lib);

// ---------------------------------------------------------------------------
// Rays and traced samples
// ---------------------------------------------------------------------------

struct AtRay {
  unsigned type;
  AtPoint origin;
  AtVector dir;
  double mindist, maxdist;
  const AtShaderGlobals* psg;  // shading point the ray leaves from, or null
  unsigned level;              // recursion level of the hits of this ray
  uint8_t refl_bounces, refr_bounces, diff_bounces, gloss_bounces;
  int x, y;
  float sx, sy;
  float weight;
  AtVector dOdx, dOdy, dDdx, dDdy;
};

struct AtScrSample {
  AtRGB color;
  AtRGB opacity;
  float alpha;
  double z;        // distance to the first hit, AI_BIG on a miss
  AtPoint point;   // first hit point
  const AtNode* obj;
};

// ---------------------------------------------------------------------------
// Textures
// ---------------------------------------------------------------------------

#define AI_TEXTURE_WRAP_PERIODIC 0
#define AI_TEXTURE_WRAP_BLACK 1
#define AI_TEXTURE_WRAP_CLAMP 2
#define AI_TEXTURE_WRAP_MIRROR 3

#define AI_TEXTURE_CLOSEST 0
#define AI_TEXTURE_BILINEAR 1
#define AI_TEXTURE_SMART_BICUBIC 2

struct AtTextureParams {
  int filter;
  int wrap_s, wrap_t;
  float scale_s, scale_t;
  float width_s, width_t;
  float blur_s, blur_t;
  bool flip_s, flip_t;
  bool swap_st;
  int mipmap_bias;
  AtRGBA fill;  // colour returned outside the image with WRAP_BLACK
};

// ---------------------------------------------------------------------------
// Callback types
// ---------------------------------------------------------------------------

using AtBRDFEvalSampleFunc = AtVector (*)(const void* brdf_data, float rx, float ry);
using AtBRDFEvalBrdfFunc = AtRGB (*)(const void* brdf_data, const AtVector* indir);
using AtBRDFEvalPdfFunc = float (*)(const void* brdf_data, const AtVector* indir);
using AtBumpHeightFunc = float (*)(AtShaderGlobals* sg, void* data);

// ---------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------

// Declaration of parameters and metadata (Parameters methods).
AI_API void AiNodeParamByte(AtList* params, int varoffset, const char* name, uint8_t dflt);
AI_API void AiNodeParamInt(AtList* params, int varoffset, const char* name, int dflt);
AI_API void AiNodeParamUInt(AtList* params, int varoffset, const char* name, unsigned dflt);
AI_API void AiNodeParamBool(AtList* params, int varoffset, const char* name, bool dflt);
AI_API void AiNodeParamFlt(AtList* params, int varoffset, const char* name, float dflt);
AI_API void AiNodeParamRGB(AtList* params, int varoffset, const char* name, float r, float g,
                           float b);
AI_API void AiNodeParamRGBA(AtList* params, int varoffset, const char* name, float r, float g,
                            float b, float a);
AI_API void AiNodeParamVec(AtList* params, int varoffset, const char* name, float x, float y,
                           float z);
AI_API void AiNodeParamPnt(AtList* params, int varoffset, const char* name, float x, float y,
                           float z);
AI_API void AiNodeParamPnt2(AtList* params, int varoffset, const char* name, float x, float y);
AI_API void AiNodeParamStr(AtList* params, int varoffset, const char* name, const char* dflt);
AI_API void AiNodeParamPtr(AtList* params, int varoffset, const char* name, void* dflt);
AI_API void AiNodeParamNode(AtList* params, int varoffset, const char* name, AtNode* dflt);
// An array parameter; `dflt` (may be null) becomes owned by the declaration.
AI_API void AiNodeParamArray(AtList* params, int varoffset, const char* name, AtArray* dflt);
AI_API void AiNodeParamMtx(AtList* params, int varoffset, const char* name, AtMatrix dflt);
// `enum_list` is a null-terminated list of names; the value is the index.
AI_API void AiNodeParamEnum(AtList* params, int varoffset, const char* name, int dflt,
                            const char** enum_list);

// `param` null (or "") addresses the node type itself.
AI_API void AiMetaDataSetBool(AtMetaDataStore* mds, const char* param, const char* name,
                              bool value);
AI_API void AiMetaDataSetInt(AtMetaDataStore* mds, const char* param, const char* name,
                             int value);
AI_API void AiMetaDataSetFlt(AtMetaDataStore* mds, const char* param, const char* name,
                             float value);
AI_API void AiMetaDataSetStr(AtMetaDataStore* mds, const char* param, const char* name,
                             const char* value);
AI_API bool AiMetaDataGetBool(const AtNodeEntry* entry, const char* param, const char* name,
                              bool* value);
AI_API bool AiMetaDataGetInt(const AtNodeEntry* entry, const char* param, const char* name,
                             int* value);
AI_API bool AiMetaDataGetFlt(const AtNodeEntry* entry, const char* param, const char* name,
                             float* value);
AI_API bool AiMetaDataGetStr(const AtNodeEntry* entry, const char* param, const char* name,
                             const char** value);

// Node types and their parameters.
AI_API const AtNodeEntry* AiNodeEntryLookUp(const char* name);
AI_API const char* AiNodeEntryGetName(const AtNodeEntry* entry);
AI_API int AiNodeEntryGetType(const AtNodeEntry* entry);
AI_API int AiNodeEntryGetOutputType(const AtNodeEntry* entry);
AI_API int AiNodeEntryGetNumParams(const AtNodeEntry* entry);
AI_API const AtParamEntry* AiNodeEntryGetParameter(const AtNodeEntry* entry, int index);
AI_API const AtParamEntry* AiNodeEntryLookUpParameter(const AtNodeEntry* entry,
                                                      const char* name);
AI_API const char* AiParamGetName(const AtParamEntry* param);
AI_API int AiParamGetType(const AtParamEntry* param);
AI_API int AiParamGetIndex(const AtParamEntry* param);
AI_API const AtParamValue* AiParamGetDefault(const AtParamEntry* param);
AI_API const char** AiParamGetEnum(const AtParamEntry* param);

// Nodes.
AI_API AtNode* AiNode(const char* type_name);
AI_API AtNode* AiNodeLookUpByName(const char* name);
AI_API const AtNodeEntry* AiNodeGetNodeEntry(const AtNode* node);
AI_API const char* AiNodeGetName(const AtNode* node);
AI_API bool AiNodeIs(const AtNode* node, const char* type_name);
AI_API void AiNodeSetLocalData(AtNode* node, void* data);
AI_API void* AiNodeGetLocalData(const AtNode* node);

AI_API uint8_t AiNodeGetByte(const AtNode* node, const char* param);
AI_API int AiNodeGetInt(const AtNode* node, const char* param);
AI_API unsigned AiNodeGetUInt(const AtNode* node, const char* param);
AI_API bool AiNodeGetBool(const AtNode* node, const char* param);
AI_API float AiNodeGetFlt(const AtNode* node, const char* param);
AI_API AtRGB AiNodeGetRGB(const AtNode* node, const char* param);
AI_API AtRGBA AiNodeGetRGBA(const AtNode* node, const char* param);
AI_API AtVector AiNodeGetVec(const AtNode* node, const char* param);
AI_API AtPoint AiNodeGetPnt(const AtNode* node, const char* param);
AI_API AtPoint2 AiNodeGetPnt2(const AtNode* node, const char* param);
AI_API const char* AiNodeGetStr(const AtNode* node, const char* param);
AI_API void* AiNodeGetPtr(const AtNode* node, const char* param);
AI_API AtArray* AiNodeGetArray(const AtNode* node, const char* param);
AI_API AtMatrix AiNodeGetMatrix(const AtNode* node, const char* param);

AI_API void AiNodeSetByte(AtNode* node, const char* param, uint8_t value);
AI_API void AiNodeSetInt(AtNode* node, const char* param, int value);
AI_API void AiNodeSetUInt(AtNode* node, const char* param, unsigned value);
AI_API void AiNodeSetBool(AtNode* node, const char* param, bool value);
AI_API void AiNodeSetFlt(AtNode* node, const char* param, float value);
AI_API void AiNodeSetRGB(AtNode* node, const char* param, float r, float g, float b);
AI_API void AiNodeSetRGBA(AtNode* node, const char* param, float r, float g, float b, float a);
AI_API void AiNodeSetVec(AtNode* node, const char* param, float x, float y, float z);
AI_API void AiNodeSetPnt(AtNode* node, const char* param, float x, float y, float z);
AI_API void AiNodeSetPnt2(AtNode* node, const char* param, float x, float y);
AI_API void AiNodeSetStr(AtNode* node, const char* param, const char* value);
AI_API void AiNodeSetPtr(AtNode* node, const char* param, void* value);
// The node takes ownership of `array`.
AI_API void AiNodeSetArray(AtNode* node, const char* param, AtArray* array);
AI_API void AiNodeSetMatrix(AtNode* node, const char* param, AtMatrix matrix);

// Links: `src` drives parameter `param` of `target`. `comp` selects one
// component of the source's output ("r", "g", "b", "a", "x", "y", "z") or
// the whole output when null or empty.
AI_API bool AiNodeLink(AtNode* src, const char* param, AtNode* target);
AI_API bool AiNodeLinkOutput(AtNode* src, const char* comp, AtNode* target, const char* param);
AI_API bool AiNodeUnlink(AtNode* node, const char* param);
AI_API bool AiNodeIsLinked(const AtNode* node, const char* param);
// Returns the linked node; `comp`, when given, receives the component
// index (-1 for the whole output, 0..3 for r/x, g/y, b/z, a).
AI_API AtNode* AiNodeGetLink(const AtNode* node, const char* param, int* comp);

// Per-object user parameters. `declaration` is "CLASS TYPE", for example
// "CONST STRING"; constant classes hold one value per object.
AI_API bool AiNodeDeclare(AtNode* node, const char* name, const char* declaration);
AI_API const AtUserParamEntry* AiNodeLookUpUserParameter(const AtNode* node, const char* name);
AI_API const char* AiUserParamGetName(const AtUserParamEntry* entry);
AI_API int AiUserParamGetType(const AtUserParamEntry* entry);

// The universe.
AI_API AtNode* AiUniverseGetOptions();
AI_API AtNode* AiUniverseGetCamera();
AI_API AtNodeIterator* AiUniverseGetNodeIterator(unsigned node_mask);
AI_API bool AiNodeIteratorFinished(const AtNodeIterator* iter);
AI_API AtNode* AiNodeIteratorGetNext(AtNodeIterator* iter);
AI_API void AiNodeIteratorDestroy(AtNodeIterator* iter);

// Arrays.
AI_API AtArray* AiArrayAllocate(unsigned nelements, uint8_t nkeys, uint8_t type);
AI_API void AiArrayDestroy(AtArray* array);
AI_API AtArray* AiArrayCopy(const AtArray* array);
AI_API unsigned AiArrayGetNumElements(const AtArray* array);
AI_API uint8_t AiArrayGetNumKeys(const AtArray* array);
AI_API uint8_t AiArrayGetType(const AtArray* array);
AI_API bool AiArrayGetBoolFunc(const AtArray* a, unsigned i, const char* file, int line);
AI_API int AiArrayGetIntFunc(const AtArray* a, unsigned i, const char* file, int line);
AI_API unsigned AiArrayGetUIntFunc(const AtArray* a, unsigned i, const char* file, int line);
AI_API float AiArrayGetFltFunc(const AtArray* a, unsigned i, const char* file, int line);
AI_API AtRGB AiArrayGetRGBFunc(const AtArray* a, unsigned i, const char* file, int line);
AI_API AtVector AiArrayGetVecFunc(const AtArray* a, unsigned i, const char* file, int line);
AI_API AtPoint AiArrayGetPntFunc(const AtArray* a, unsigned i, const char* file, int line);
AI_API AtPoint2 AiArrayGetPnt2Func(const AtArray* a, unsigned i, const char* file, int line);
AI_API const char* AiArrayGetStrFunc(const AtArray* a, unsigned i, const char* file, int line);
AI_API AtMatrix AiArrayGetMtxFunc(const AtArray* a, unsigned i, const char* file, int line);
AI_API bool AiArraySetBoolFunc(AtArray* a, unsigned i, bool v, const char* file, int line);
AI_API bool AiArraySetIntFunc(AtArray* a, unsigned i, int v, const char* file, int line);
AI_API bool AiArraySetUIntFunc(AtArray* a, unsigned i, unsigned v, const char* file, int line);
AI_API bool AiArraySetFltFunc(AtArray* a, unsigned i, float v, const char* file, int line);
AI_API bool AiArraySetRGBFunc(AtArray* a, unsigned i, AtRGB v, const char* file, int line);
AI_API bool AiArraySetVecFunc(AtArray* a, unsigned i, AtVector v, const char* file, int line);
AI_API bool AiArraySetPntFunc(AtArray* a, unsigned i, AtPoint v, const char* file, int line);
AI_API bool AiArraySetPnt2Func(AtArray* a, unsigned i, AtPoint2 v, const char* file, int line);
AI_API bool AiArraySetStrFunc(AtArray* a, unsigned i, const char* v, const char* file, int line);
AI_API bool AiArraySetMtxFunc(AtArray* a, unsigned i, AtMatrix v, const char* file, int line);
#define AiArrayGetBool(a, i) AiArrayGetBoolFunc(a, i, __FILE__, __LINE__)
#define AiArrayGetInt(a, i) AiArrayGetIntFunc(a, i, __FILE__, __LINE__)
#define AiArrayGetUInt(a, i) AiArrayGetUIntFunc(a, i, __FILE__, __LINE__)
#define AiArrayGetFlt(a, i) AiArrayGetFltFunc(a, i, __FILE__, __LINE__)
#define AiArrayGetRGB(a, i) AiArrayGetRGBFunc(a, i, __FILE__, __LINE__)
#define AiArrayGetVec(a, i) AiArrayGetVecFunc(a, i, __FILE__, __LINE__)
#define AiArrayGetPnt(a, i) AiArrayGetPntFunc(a, i, __FILE__, __LINE__)
#define AiArrayGetPnt2(a, i) AiArrayGetPnt2Func(a, i, __FILE__, __LINE__)
#define AiArrayGetStr(a, i) AiArrayGetStrFunc(a, i, __FILE__, __LINE__)
#define AiArrayGetMtx(a, i) AiArrayGetMtxFunc(a, i, __FILE__, __LINE__)
#define AiArraySetBool(a, i, v) AiArraySetBoolFunc(a, i, v, __FILE__, __LINE__)
#define AiArraySetInt(a, i, v) AiArraySetIntFunc(a, i, v, __FILE__, __LINE__)
#define AiArraySetUInt(a, i, v) AiArraySetUIntFunc(a, i, v, __FILE__, __LINE__)
#define AiArraySetFlt(a, i, v) AiArraySetFltFunc(a, i, v, __FILE__, __LINE__)
#define AiArraySetRGB(a, i, v) AiArraySetRGBFunc(a, i, v, __FILE__, __LINE__)
#define AiArraySetVec(a, i, v) AiArraySetVecFunc(a, i, v, __FILE__, __LINE__)
#define AiArraySetPnt(a, i, v) AiArraySetPntFunc(a, i, v, __FILE__, __LINE__)
#define AiArraySetPnt2(a, i, v) AiArraySetPnt2Func(a, i, v, __FILE__, __LINE__)
#define AiArraySetStr(a, i, v) AiArraySetStrFunc(a, i, v, __FILE__, __LINE__)
#define AiArraySetMtx(a, i, v) AiArraySetMtxFunc(a, i, v, __FILE__, __LINE__)

// Matrices.
AI_API bool AiM4IsIdentity(const AtMatrix* m);
AI_API void AiM4PointByMatrixMult(AtPoint* out, const AtMatrix* m, const AtPoint* in);
AI_API void AiM4VectorByMatrixMult(AtVector* out, const AtMatrix* m, const AtVector* in);
AI_API void AiM4Mult(AtMatrix* out, const AtMatrix* a, const AtMatrix* b);  // a then b
AI_API void AiM4Transpose(const AtMatrix* in, AtMatrix* out);
// Returns false (and leaves `out` the identity) for a singular matrix.
AI_API bool AiM4Invert(const AtMatrix* in, AtMatrix* out);

// Shader evaluation. The evaluated-parameter calls run any shader linked to
// the parameter on the caller's shader globals (the caller's `out` survives)
// and convert its result to the asked type.
AI_API float AiShaderEvalParamFuncFlt(AtShaderGlobals* sg, const AtNode* node, int index);
AI_API AtRGB AiShaderEvalParamFuncRGB(AtShaderGlobals* sg, const AtNode* node, int index);
AI_API AtRGBA AiShaderEvalParamFuncRGBA(AtShaderGlobals* sg, const AtNode* node, int index);
AI_API int AiShaderEvalParamFuncInt(AtShaderGlobals* sg, const AtNode* node, int index);
AI_API bool AiShaderEvalParamFuncBool(AtShaderGlobals* sg, const AtNode* node, int index);
AI_API AtVector AiShaderEvalParamFuncVec(AtShaderGlobals* sg, const AtNode* node, int index);
AI_API const char* AiShaderEvalParamFuncStr(AtShaderGlobals* sg, const AtNode* node,
                                            int index);
// Runs `shader` on `sg`; its result is left in sg->out.
AI_API void AiShaderEvaluate(AtNode* shader, AtShaderGlobals* sg);
// Scratch memory that lasts until the current shading call returns.
AI_API void* AiShaderGlobalsQuickAlloc(const AtShaderGlobals* sg, size_t size);
// True while the point is being shaded for a subsurface point cloud.
AI_API bool AiShaderGlobalsFromSSS(const AtShaderGlobals* sg);
// Perturbs the normal by the height field `height`, evaluated at the point
// and at points shifted along the surface; returns the new unit normal.
// Every field it shifts is restored before it returns.
AI_API AtVector AiShaderGlobalsEvaluateBump(AtShaderGlobals* sg, AtBumpHeightFunc height,
                                            void* data);

// Geometry helpers.
// Negates *n when it points the same way as v (dot > 0).
AI_API void AiFaceForward(AtVector* n, const AtVector& v);
// An orthonormal frame (u, v) around the unit vector n.
AI_API void AiBuildLocalFramePolar(AtVector* u, AtVector* v, const AtVector* n);
AI_API void AiReflect(const AtVector* I, const AtVector* N, AtVector* R);
// Reflection of I about N, bent if needed so that it stays on the side of Ng.
AI_API void AiReflectSafe(const AtVector* I, const AtVector* N, const AtVector* Ng,
                          AtVector* R);
AI_API bool AiIsFinite(float f);
AI_API bool AiIsFinite(const AtRGB& c);
AI_API bool AiIsFinite(const AtVector& v);

// Rays.
// `dir` may be null (set it later). The ray inherits the depth counters of
// `sg`, one level deeper, with the counter of its own type advanced. Its
// differentials are left zero: AiTrace then derives them from sg's
// footprint and the ray's type and direction (a caller may set its own).
AI_API void AiMakeRay(AtRay* ray, unsigned type, const AtPoint* origin, const AtVector* dir,
                      double maxdist, const AtShaderGlobals* sg);
AI_API bool AiTrace(const AtRay* ray, AtScrSample* sample);
// Shades only what the ray sees of the background (never a surface).
AI_API bool AiTraceBackground(const AtRay* ray, AtScrSample* sample);
// Sets ray->dir to the refraction of sg->Rd through N from index n1 into n2.
// On total internal reflection it returns false and leaves the reflected
// direction in the ray. With sg, it also sets the ray's differentials from
// sg's footprint, refracted (or reflected) alike.
AI_API bool AiRefractRay(AtRay* ray, const AtVector* N, float n1, float n2,
                         const AtShaderGlobals* sg);

// Lights and the light loop.
AI_API void AiLightsPrepare(AtShaderGlobals* sg);
AI_API bool AiLightsGetSample(AtShaderGlobals* sg);
AI_API AtRGB AiEvaluateLightSample(AtShaderGlobals* sg, const void* brdf_data,
                                   AtBRDFEvalSampleFunc sample, AtBRDFEvalBrdfFunc brdf,
                                   AtBRDFEvalPdfFunc pdf);
AI_API float AiLightGetDiffuse(const AtNode* light);
AI_API float AiLightGetSpecular(const AtNode* light);

// Integrators.
AI_API void* AiOrenNayarMISCreateData(const AtShaderGlobals* sg, float roughness);
AI_API AtVector AiOrenNayarMISSample(const void* brdf_data, float rx, float ry);
AI_API AtRGB AiOrenNayarMISBRDF(const void* brdf_data, const AtVector* indir);
AI_API float AiOrenNayarMISPDF(const void* brdf_data, const AtVector* indir);
AI_API AtRGB AiOrenNayarIntegrate(const AtVector* N, AtShaderGlobals* sg, float roughness);
AI_API AtRGB AiIndirectDiffuse(const AtVector* N, AtShaderGlobals* sg);
// Schlick's approximation for normal-incidence reflectance `reflectance`.
AI_API float AiFresnelWeight(AtVector N, AtVector Rd, float reflectance);

// Subsurface scattering.
AI_API AtRGB AiSSSPointCloudLookupGaussian(const AtShaderGlobals* sg, const AtRGB& radius);
AI_API AtRGB AiSSSTraceSingleScatter(AtShaderGlobals* sg, AtRGB scattering_color,
                                     AtRGB mfp, float g, float ior);

// Samplers: stratified 2D samples in the unit square.
AI_API AtSampler* AiSampler(int nsamples, int ndim);
AI_API void AiSamplerDestroy(AtSampler* sampler);  // null is accepted
// The iterator lives in the shading call's scratch memory.
AI_API AtSamplerIterator* AiSamplerIterator(const AtSampler* sampler,
                                            const AtShaderGlobals* sg);
AI_API bool AiSamplerGetSample(AtSamplerIterator* iter, double* sample);
AI_API float AiSamplerGetSampleInvCount(const AtSamplerIterator* iter);
AI_API int AiSamplerGetSampleCount(const AtSamplerIterator* iter);

// Output channels (AOVs), per camera hit.
AI_API bool AiAOVRegister(const char* name, int type, int blend_mode);
AI_API bool AiAOVSetRGB(AtShaderGlobals* sg, const char* name, AtRGB value);
AI_API bool AiAOVGetRGB(AtShaderGlobals* sg, const char* name, AtRGB* value);
AI_API bool AiAOVSetFlt(AtShaderGlobals* sg, const char* name, float value);
AI_API bool AiAOVGetFlt(AtShaderGlobals* sg, const char* name, float* value);

// Ray messages: named values carried along a ray path. A getter that finds
// nothing returns false and leaves its destination alone.
AI_API bool AiMessageSetBoolFunc(AtShaderGlobals* sg, const char* name, bool value);
AI_API bool AiMessageSetIntFunc(AtShaderGlobals* sg, const char* name, int value);
AI_API bool AiMessageSetFltFunc(AtShaderGlobals* sg, const char* name, float value);
AI_API bool AiMessageSetRGBFunc(AtShaderGlobals* sg, const char* name, AtRGB value);
AI_API bool AiMessageSetPntFunc(AtShaderGlobals* sg, const char* name, AtPoint value);
AI_API bool AiMessageSetVecFunc(AtShaderGlobals* sg, const char* name, AtVector value);
AI_API bool AiMessageGetBoolFunc(AtShaderGlobals* sg, const char* name, bool* value);
AI_API bool AiMessageGetIntFunc(AtShaderGlobals* sg, const char* name, int* value);
AI_API bool AiMessageGetFltFunc(AtShaderGlobals* sg, const char* name, float* value);
AI_API bool AiMessageGetRGBFunc(AtShaderGlobals* sg, const char* name, AtRGB* value);
AI_API bool AiMessageGetPntFunc(AtShaderGlobals* sg, const char* name, AtPoint* value);
AI_API bool AiMessageGetVecFunc(AtShaderGlobals* sg, const char* name, AtVector* value);

// Textures.
AI_API void AiTextureParamsSetDefaults(AtTextureParams* params);
// Looks `filename` up at (u, 1 - v) of the shading point.
AI_API AtRGBA AiTextureAccess(const AtShaderGlobals* sg, const char* filename,
                              const AtTextureParams* params, bool* success);
// As AiTextureAccess (which reads the file's values as they are), with the
// file's colours read from `color_space` and converted to the rendering
// space, once per tile as the texture cache reads them: "auto" (sRGB for 8-
// and 16-bit integer files and files tagged sRGB, as they are for float
// files), "linear" or "raw" (as they are), or a colour space of the colour
// config. A space the config does not have fails the lookup (reported once).
AI_API AtRGBA AiTextureAccessColorSpace(const AtShaderGlobals* sg, const char* filename,
                                        const char* color_space, const AtTextureParams* params,
                                        bool* success);
// True when AiTextureAccessColorSpace takes `color_space`; otherwise logs an
// error naming the node, its parameter `param`, the name and the colour
// spaces of the config, and returns false.
AI_API bool AiTextureCheckColorSpace(const AtNode* node, const char* param,
                                     const char* color_space);

// User data of the shaded object.
AI_API bool AiUserGetBoolFunc(const char* name, const AtShaderGlobals* sg, bool* value);
AI_API bool AiUserGetIntFunc(const char* name, const AtShaderGlobals* sg, int* value);
AI_API bool AiUserGetFltFunc(const char* name, const AtShaderGlobals* sg, float* value);
AI_API bool AiUserGetRGBFunc(const char* name, const AtShaderGlobals* sg, AtRGB* value);
AI_API bool AiUserGetVecFunc(const char* name, const AtShaderGlobals* sg, AtVector* value);
AI_API bool AiUserGetStrFunc(const char* name, const AtShaderGlobals* sg, const char** value);

// Camera plug-ins.
AI_API void AiCameraInitialize(AtNode* node, void* data);
AI_API void* AiCameraGetLocalData(const AtNode* node);
AI_API void AiCameraDestroy(AtNode* node);

// Logging (printf formatting).
AI_API void AiMsgInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
AI_API void AiMsgWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
AI_API void AiMsgError(const char* format, ...) __attribute__((format(printf, 1, 2)));
AI_API void AiMsgDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Memory that the renderer accounts for under the given labels.
AI_API void* AiMalloc_func(size_t size, const char* file, int line, const char* func);
AI_API void AiFree_func(void* ptr, const char* file, int line, const char* func);
#define AiMalloc(size) AiMalloc_func(size, __FILE__, __LINE__, __func__)
#define AiFree(ptr) AiFree_func(ptr, __FILE__, __LINE__, __func__)

// ---------------------------------------------------------------------------
// Small inline vector and colour arithmetic
// ---------------------------------------------------------------------------

inline AtRGB AiRGB(float r, float g, float b) { return AtRGB{r, g, b}; }
inline AtRGBA AiRGBA(float r, float g, float b, float a) { return AtRGBA{r, g, b, a}; }
inline AtVector AiVector(float x, float y, float z) { return AtVector{x, y, z}; }

inline AtRGB operator+(AtRGB a, AtRGB b) { return {a.r + b.r, a.g + b.g, a.b + b.b}; }
inline AtRGB operator-(AtRGB a, AtRGB b) { return {a.r - b.r, a.g - b.g, a.b - b.b}; }
inline AtRGB operator*(AtRGB a, AtRGB b) { return {a.r * b.r, a.g * b.g, a.b * b.b}; }
inline AtRGB operator/(AtRGB a, AtRGB b) { return {a.r / b.r, a.g / b.g, a.b / b.b}; }
inline AtRGB operator*(AtRGB a, float s) { return {a.r * s, a.g * s, a.b * s}; }
inline AtRGB operator*(float s, AtRGB a) { return {a.r * s, a.g * s, a.b * s}; }
inline AtRGB operator/(AtRGB a, float s) { return {a.r / s, a.g / s, a.b / s}; }
inline AtRGB operator+(AtRGB a, float s) { return {a.r + s, a.g + s, a.b + s}; }
inline AtRGB operator-(float s, AtRGB a) { return {s - a.r, s - a.g, s - a.b}; }
inline AtRGB operator-(AtRGB a, float s) { return {a.r - s, a.g - s, a.b - s}; }
inline AtRGB& operator+=(AtRGB& a, AtRGB b) { return a = a + b; }
inline AtRGB& operator-=(AtRGB& a, AtRGB b) { return a = a - b; }
inline AtRGB& operator*=(AtRGB& a, AtRGB b) { return a = a * b; }
inline AtRGB& operator*=(AtRGB& a, float s) { return a = a * s; }
inline AtRGB& operator/=(AtRGB& a, float s) { return a = a / s; }
inline bool operator==(AtRGB a, AtRGB b) { return a.r == b.r && a.g == b.g && a.b == b.b; }
inline bool operator!=(AtRGB a, AtRGB b) { return !(a == b); }

inline AtRGBA operator+(AtRGBA a, AtRGBA b) {
  return {a.r + b.r, a.g + b.g, a.b + b.b, a.a + b.a};
}
inline AtRGBA operator*(AtRGBA a, float s) { return {a.r * s, a.g * s, a.b * s, a.a * s}; }
inline bool operator==(AtRGBA a, AtRGBA b) {
  return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a;
}

inline AtVector operator+(AtVector a, AtVector b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline AtVector operator-(AtVector a, AtVector b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline AtVector operator-(AtVector a) { return {-a.x, -a.y, -a.z}; }
inline AtVector operator*(AtVector a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline AtVector operator*(float s, AtVector a) { return {a.x * s, a.y * s, a.z * s}; }
inline AtVector operator/(AtVector a, float s) { return {a.x / s, a.y / s, a.z / s}; }
inline AtVector& operator+=(AtVector& a, AtVector b) { return a = a + b; }
inline AtVector& operator-=(AtVector& a, AtVector b) { return a = a - b; }
inline AtVector& operator*=(AtVector& a, float s) { return a = a * s; }
inline bool operator==(AtVector a, AtVector b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
inline bool operator!=(AtVector a, AtVector b) { return !(a == b); }

inline AtPoint2 operator+(AtPoint2 a, AtPoint2 b) { return {a.x + b.x, a.y + b.y}; }
inline AtPoint2 operator-(AtPoint2 a, AtPoint2 b) { return {a.x - b.x, a.y - b.y}; }
inline AtPoint2 operator*(AtPoint2 a, float s) { return {a.x * s, a.y * s}; }

inline float AiV3Dot(AtVector a, AtVector b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline AtVector AiV3Cross(AtVector a, AtVector b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float AiV3Length(AtVector a) { return std::sqrt(AiV3Dot(a, a)); }
inline float AiV3Dist(AtVector a, AtVector b) { return AiV3Length(a - b); }
// A zero-length vector stays zero.
inline AtVector AiV3Normalize(AtVector a) {
  const float len = AiV3Length(a);
  return len > 0.0f ? a / len : a;
}
inline bool AiV3IsZero(AtVector a) { return a.x == 0.0f && a.y == 0.0f && a.z == 0.0f; }
inline AtRGB AiRGBClamp(AtRGB c, float lo, float hi) {
  auto cl = [&](float x) { return x < lo ? lo : (x > hi ? hi : x); };
  return {cl(c.r), cl(c.g), cl(c.b)};
}
inline float AiColorMaxRGB(AtRGB c) {
  return c.r > c.g ? (c.r > c.b ? c.r : c.b) : (c.g > c.b ? c.g : c.b);
}
inline bool AiColorIsSmall(AtRGB c, float eps = AI_EPSILON) {
  return std::fabs(c.r) < eps && std::fabs(c.g) < eps && std::fabs(c.b) < eps;
}
