// The universe: node types and parameters, metadata, node values, user
// parameters, links, iteration, the node lifecycle, plug-in loading,
// accounted memory, arrays and matrices.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core.h"
#include "test_support.h"
#include "typed_node.h"

using testing_support::Session;

namespace {

// ---- node types and defaults -------------------------------------------------------

TEST(NodeTypes, OptionsDeclareEveryRenderSetting) {
  Session s(false);
  const AtNodeEntry* e = AiNodeEntryLookUp("options");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(AiNodeEntryGetType(e), AI_NODE_OPTIONS);

  // One double column holds the expected number for every numeric kind, and the switch below casts
  // it back to the type under test. The AA_samples row's 1 is compared as an int, while 0.1 is
  // narrowed to float on the expected side before it meets the float default.
  struct Expect {
    const char* name;
    int type;
    double value;  // INT, FLOAT, BOOL, ENUM index; ignored for NODE
  };
  const Expect expected[] = {
      {"xres", AI_TYPE_INT, 320},          {"yres", AI_TYPE_INT, 240},
      {"AA_samples", AI_TYPE_INT, 1},      {"camera", AI_TYPE_NODE, 0},
      {"background", AI_TYPE_NODE, 0},     {"threads", AI_TYPE_INT, 0},
      {"bucket_size", AI_TYPE_INT, 32},    {"filter", AI_TYPE_ENUM, 0},
      {"filter_width", AI_TYPE_FLOAT, 2},  {"GI_diffuse_depth", AI_TYPE_INT, 1},
      {"GI_glossy_depth", AI_TYPE_INT, 1}, {"GI_reflection_depth", AI_TYPE_INT, 2},
      {"GI_refraction_depth", AI_TYPE_INT, 2}, {"GI_total_depth", AI_TYPE_INT, 10},
      {"GI_diffuse_samples", AI_TYPE_INT, 2},  {"GI_glossy_samples", AI_TYPE_INT, 2},
      {"GI_refraction_samples", AI_TYPE_INT, 2}, {"preserve_scene_data", AI_TYPE_BOOLEAN, 0},
      {"sss_sample_spacing", AI_TYPE_FLOAT, 0.1}, {"AA_seed", AI_TYPE_INT, 0},
  };
  for (const Expect& x : expected) {
    SCOPED_TRACE(x.name);
    const AtParamEntry* p = AiNodeEntryLookUpParameter(e, x.name);
    ASSERT_NE(p, nullptr);
    // The type has to match before the switch runs, because x.type picks which member of the
    // default value is read. A mismatch ends the test here instead of reading the wrong member.
    ASSERT_EQ(AiParamGetType(p), x.type);
    const AtParamValue* d = AiParamGetDefault(p);
    switch (x.type) {
      case AI_TYPE_INT:
      case AI_TYPE_ENUM: EXPECT_EQ(d->INT, static_cast<int>(x.value)); break;
      case AI_TYPE_FLOAT: EXPECT_FLOAT_EQ(d->FLT, static_cast<float>(x.value)); break;
      case AI_TYPE_BOOLEAN: EXPECT_EQ(d->BOOL, x.value != 0); break;
      default: EXPECT_EQ(d->PTR, nullptr); break;
    }
  }
  // The enum's names come as an array closed by a null pointer, and their order fixes the stored
  // index. The default of 0 checked above therefore means "box".
  const char** filters = AiParamGetEnum(AiNodeEntryLookUpParameter(e, "filter"));
  ASSERT_NE(filters, nullptr);
  EXPECT_STREQ(filters[0], "box");
  EXPECT_STREQ(filters[1], "gaussian");
  EXPECT_EQ(filters[2], nullptr);

  // One options node, found by name too; the camera is its "camera" parameter.
  AtNode* options = AiUniverseGetOptions();
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(AiNodeLookUpByName("options"), options);
  EXPECT_EQ(AiUniverseGetCamera(), nullptr);
  ASSERT_TRUE(typed_node::registerType());
  // Any node will do here, even a shader, because the check is only that the getter returns the
  // pointer stored in the parameter.
  AtNode* n = AiNode("typed");
  AiNodeSetPtr(options, "camera", n);
  EXPECT_EQ(AiUniverseGetCamera(), n);
}

TEST(NodeTypes, RegisteredTypeKeepsDeclarationOrderDefaultsAndMetadata) {
  Session s(false);
  ASSERT_TRUE(typed_node::registerType());
  const AtNodeEntry* e = AiNodeEntryLookUp("typed");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(AiNodeEntryGetType(e), AI_NODE_SHADER);
  EXPECT_EQ(AiNodeEntryGetOutputType(e), AI_TYPE_RGB);
  ASSERT_EQ(AiNodeEntryGetNumParams(e), typed_node::kCount);

  // A sample of the type's parameters. Each row ties an index constant to a name and a type, so
  // the constants must stay in step with the order in which the parameters are declared.
  const struct {
    int index;
    const char* name;
    int type;
  } rows[] = {{typed_node::kByte, "byte", AI_TYPE_BYTE},
              {typed_node::kUInt, "uint", AI_TYPE_UINT},
              {typed_node::kRGBA, "color4", AI_TYPE_RGBA},
              {typed_node::kPnt2, "uv", AI_TYPE_POINT2},
              {typed_node::kEnum, "mode", AI_TYPE_ENUM},
              {typed_node::kMtxArray, "matrix", AI_TYPE_ARRAY},
              {typed_node::kPtr, "ptr", AI_TYPE_POINTER}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const AtParamEntry* p = AiNodeEntryGetParameter(e, r.index);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(AiParamGetName(p), r.name);
    EXPECT_EQ(AiParamGetType(p), r.type);
    EXPECT_EQ(AiParamGetIndex(p), r.index);
    // Lookup by name and lookup by index must give the very same entry, not merely an equal one.
    EXPECT_EQ(AiNodeEntryLookUpParameter(e, r.name), p);
  }
  // Valid indices run from 0 to kCount - 1. One past the end and a negative index both answer
  // null.
  EXPECT_EQ(AiNodeEntryGetParameter(e, typed_node::kCount), nullptr);
  EXPECT_EQ(AiNodeEntryGetParameter(e, -1), nullptr);
  EXPECT_STREQ(AiParamGetDefault(AiNodeEntryLookUpParameter(e, "str"))->STR, "hello");
  // The value lies above 2147483647, the largest signed 32-bit int, so this covers the half of the
  // range that only an unsigned default can hold.
  EXPECT_EQ(AiParamGetDefault(AiNodeEntryLookUpParameter(e, "uint"))->UINT, 4000000000u);

  // The start values -1, -1 and false differ from the stored metadata, so a call that returned
  // true without writing would be caught by the value check after it.
  float f = -1.0f;
  EXPECT_TRUE(AiMetaDataGetFlt(e, "flt", "softmax", &f));
  EXPECT_FLOAT_EQ(f, 2.0f);
  EXPECT_TRUE(AiMetaDataGetFlt(e, "int", "max", &f));  // an integer reads as a float
  EXPECT_FLOAT_EQ(f, 10.0f);
  int i = -1;
  EXPECT_TRUE(AiMetaDataGetInt(e, "int", "max", &i));
  EXPECT_EQ(i, 10);
  bool b = false;
  EXPECT_TRUE(AiMetaDataGetBool(e, nullptr, "supports_bump", &b));
  EXPECT_TRUE(b);
  const char* text = nullptr;
  EXPECT_TRUE(AiMetaDataGetStr(e, nullptr, "desc", &text));
  EXPECT_STREQ(text, "every kind of parameter");
  // Missing entries, wrong kinds and node-level versus parameter-level
  // lookups answer false and leave the destination alone.
  i = 42;
  EXPECT_FALSE(AiMetaDataGetInt(e, "flt", "max", &i));
  EXPECT_FALSE(AiMetaDataGetInt(e, "flt", "min", &i));  // a float is not an int
  EXPECT_FALSE(AiMetaDataGetBool(e, "flt", "supports_bump", &b));
  EXPECT_FALSE(AiMetaDataGetFlt(e, nullptr, "softmax", &f));
  EXPECT_EQ(i, 42);

  // A second type of the same name is refused with a warning; the first stays.
  EXPECT_FALSE(typed_node::registerType());
  // Exactly one warning is expected, and it must carry the type name in single quotes. The lookup
  // after it compares pointers, so entries fetched before the refused attempt stay valid.
  EXPECT_EQ(s.count(AI_SEVERITY_WARNING, "'typed'"), 1);
  EXPECT_EQ(AiNodeEntryLookUp("typed"), e);
}

// One record is reused for three cases, and each case leaves a single thing wrong: the kind, then
// the name, then the methods. A refusal can therefore be put down to that one field, and each must
// log one error, which gives the total of 3.
TEST(NodeTypes, RegisterRefusesMalformedRecords) {
  Session s(false);
  static const AtCommonMethods common = {typed_node::parameters, nullptr, nullptr, nullptr};
  static const AtNodeMethods methods = {&common, nullptr};
  AtNodeLib lib{};
  lib.node_type = AI_NODE_SHAPE;  // only shaders and cameras come from plug-ins
  lib.name = "bad_kind";
  lib.methods = &methods;
  EXPECT_FALSE(host::registerNodeType(lib, "test"));
  lib.node_type = AI_NODE_SHADER;
  lib.name = nullptr;
  EXPECT_FALSE(host::registerNodeType(lib, "test"));
  lib.name = "no_methods";
  lib.methods = nullptr;
  EXPECT_FALSE(host::registerNodeType(lib, "test"));
  EXPECT_EQ(AiNodeEntryLookUp("bad_kind"), nullptr);
  EXPECT_EQ(AiNodeEntryLookUp("no_methods"), nullptr);
  EXPECT_EQ(s.errors(), 3);
}

// ---- node values -------------------------------------------------------------------------

TEST(NodeValues, DefaultsThenEveryTypeRoundTrips) {
  Session s(false);
  ASSERT_TRUE(typed_node::registerType());
  AtNode* n = AiNode("typed");
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(AiNodeIs(n, "typed"));
  EXPECT_FALSE(AiNodeIs(n, "options"));
  EXPECT_EQ(AiNodeGetNodeEntry(n), AiNodeEntryLookUp("typed"));
  EXPECT_EQ(AiNodeLookUpByName(AiNodeGetName(n)), n);  // generated names are unique
  // Wrapping one side in std::string makes this compare the characters. Two plain char pointers
  // would be compared by address and would differ even for equal names.
  EXPECT_NE(AiNodeGetName(AiNode("typed")), std::string(AiNodeGetName(n)));

  // The defaults are read before anything is set, so these values can only come from the type's
  // declaration.
  EXPECT_EQ(AiNodeGetByte(n, "byte"), 7);
  EXPECT_EQ(AiNodeGetInt(n, "int"), -3);
  EXPECT_TRUE(AiNodeGetBool(n, "flag"));
  EXPECT_STREQ(AiNodeGetStr(n, "str"), "hello");
  EXPECT_STREQ(AiNodeGetStr(n, "mode"), "mid");
  AtMatrix id = AiNodeGetMatrix(n, "xform");
  EXPECT_TRUE(AiM4IsIdentity(&id));
  // An array parameter always holds an array, empty when it has no default.
  ASSERT_NE(AiNodeGetArray(n, "any_array"), nullptr);
  EXPECT_EQ(AiArrayGetNumElements(AiNodeGetArray(n, "any_array")), 0u);
  EXPECT_EQ(AiArrayGetType(AiNodeGetArray(n, "uints")), AI_TYPE_UINT);

  AiNodeSetByte(n, "byte", 200);
  AiNodeSetInt(n, "int", 12);
  AiNodeSetUInt(n, "uint", 5u);
  AiNodeSetBool(n, "flag", false);
  AiNodeSetFlt(n, "flt", -1.5f);
  AiNodeSetRGB(n, "color", 1, 2, 3);
  AiNodeSetRGBA(n, "color4", 1, 2, 3, 4);
  AiNodeSetVec(n, "vec", 0, 0, 1);
  AiNodeSetPnt(n, "pnt", 4, 5, 6);
  AiNodeSetPnt2(n, "uv", 0.125f, 0.5f);
  // This string is much longer than the default "hello", so the node cannot get by with the space
  // that the default needed.
  AiNodeSetStr(n, "str", "a considerably longer string than the default one");
  // An enum can be set by name and read back as a number. "high" is the third name, so the integer
  // read further down gives 2.
  AiNodeSetStr(n, "mode", "high");
  AtMatrix m = AI_M4_IDENTITY;
  m.data[3][0] = 5.0f;
  AiNodeSetMatrix(n, "xform", m);
  // Two elements with one key make two slots. Handing the array to the node also hands over its
  // ownership, which is why the test never destroys it. The later check expects the same pointer
  // back, not a copy.
  AtArray* a = AiArrayAllocate(2, 1, AI_TYPE_UINT);
  AiArraySetUInt(a, 1, 9u);
  AiNodeSetArray(n, "uints", a);

  EXPECT_EQ(AiNodeGetByte(n, "byte"), 200);
  EXPECT_EQ(AiNodeGetInt(n, "int"), 12);
  EXPECT_EQ(AiNodeGetUInt(n, "uint"), 5u);
  EXPECT_FALSE(AiNodeGetBool(n, "flag"));
  EXPECT_FLOAT_EQ(AiNodeGetFlt(n, "flt"), -1.5f);
  EXPECT_EQ(AiNodeGetRGB(n, "color"), AiRGB(1, 2, 3));
  EXPECT_EQ(AiNodeGetRGBA(n, "color4"), AiRGBA(1, 2, 3, 4));
  EXPECT_EQ(AiNodeGetVec(n, "vec"), AiVector(0, 0, 1));
  EXPECT_EQ(AiNodeGetPnt(n, "pnt"), AiVector(4, 5, 6));
  EXPECT_FLOAT_EQ(AiNodeGetPnt2(n, "uv").x, 0.125f);
  EXPECT_STREQ(AiNodeGetStr(n, "str"), "a considerably longer string than the default one");
  EXPECT_EQ(AiNodeGetInt(n, "mode"), 2);
  EXPECT_FLOAT_EQ(AiNodeGetMatrix(n, "xform").data[3][0], 5.0f);
  EXPECT_EQ(AiNodeGetArray(n, "uints"), a);
  EXPECT_EQ(AiArrayGetUInt(AiNodeGetArray(n, "uints"), 1), 9u);
  // Editing the held array and handing it back keeps it (no double release).
  AiArraySetUInt(AiNodeGetArray(n, "uints"), 0, 4u);
  AiNodeSetArray(n, "uints", AiNodeGetArray(n, "uints"));
  EXPECT_EQ(AiArrayGetUInt(AiNodeGetArray(n, "uints"), 0), 4u);

  // The values that Initialize and Update receive are the same storage.
  const AtParamValue* values = n->values.data();
  // These reads go past the getters, straight into the node's value vector with the index
  // constants. The enum, string, array and matrix work above must already have landed in this
  // storage.
  EXPECT_EQ(values[typed_node::kInt].INT, 12);
  EXPECT_STREQ(values[typed_node::kStr].STR, AiNodeGetStr(n, "str"));
  EXPECT_EQ(values[typed_node::kUIntArray].ARRAY, a);
  EXPECT_FLOAT_EQ(values[typed_node::kMtx].pMTX->data[3][0], 5.0f);
  // None of the calls above may have logged an error, so a setter that complained but still stored
  // its value would fail here.
  EXPECT_EQ(s.errors(), 0);
}

// Every bad access must log exactly one error and leave the old value alone, so each refused
// setter is followed by a read that expects the declared default.
TEST(NodeValues, WrongTypeOrUnknownNameIsAnErrorAndChangesNothing) {
  Session s(false);
  ASSERT_TRUE(typed_node::registerType());
  AtNode* n = AiNode("typed");
  AiNodeSetFlt(n, "int", 2.0f);
  EXPECT_EQ(AiNodeGetInt(n, "int"), -3);
  AiNodeSetStr(n, "flt", "x");
  EXPECT_FLOAT_EQ(AiNodeGetFlt(n, "flt"), 0.25f);
  // The enum has three names, so the valid indices are 0 to 2. Both this call and the unknown name
  // after it are refused, and the value stays at its default, 1 ("mid").
  AiNodeSetInt(n, "mode", 3);  // past the last enum value
  AiNodeSetStr(n, "mode", "extreme");
  EXPECT_EQ(AiNodeGetInt(n, "mode"), 1);
  // A getter that cannot find its parameter answers a neutral value, 0 or an empty string. The
  // string is never null, so a caller may use it without a test.
  EXPECT_FLOAT_EQ(AiNodeGetFlt(n, "no_such"), 0.0f);
  EXPECT_STREQ(AiNodeGetStr(n, "no_such"), "");
  AiNodeSetArray(n, "flt", AiArrayAllocate(1, 1, AI_TYPE_FLOAT));  // freed, not leaked
  // Four refused scalar and enum setters, two getters on an unknown name and one refused array
  // make 7. A new bad call in this test must raise the count.
  EXPECT_EQ(s.errors(), 7);
  EXPECT_EQ(s.count(AI_SEVERITY_ERROR, "no_such"), 2);
}

TEST(NodeValues, NamesAreUniqueAndLookUpFindsThem) {
  Session s(false);
  ASSERT_TRUE(typed_node::registerType());
  EXPECT_EQ(AiNode("no_such_type"), nullptr);
  // Asking for an unknown type gives null and one error that names the type.
  EXPECT_EQ(s.count(AI_SEVERITY_ERROR, "no_such_type"), 1);
  AtNode* a = AiNode("typed");
  AtNode* b = AiNode("typed");
  ASSERT_TRUE(s.load("typed { name first }"));
  AtNode* first = AiNodeLookUpByName("first");
  ASSERT_NE(first, nullptr);
  // A name given in scene text belongs to a new node, distinct from the two that received
  // generated names.
  EXPECT_NE(first, a);
  EXPECT_NE(first, b);
  EXPECT_EQ(AiNodeLookUpByName("nobody"), nullptr);
  // A null name is answered like an unknown one, with null.
  EXPECT_EQ(AiNodeLookUpByName(nullptr), nullptr);
}

// ---- user parameters ----------------------------------------------------------------------

TEST(UserParams, ConstantDeclarationsOfEveryKind) {
  Session s(false);
  ASSERT_TRUE(typed_node::registerType());
  AtNode* n = AiNode("typed");
  // The spellings vary on purpose: CONST, Const, constant and CONSTANT must all be accepted. The
  // position in this table also gives the parameter its name, so RGB at index 4 becomes user4,
  // STRING user9 and NODE user10. Inserting a row in the middle would break the checks after the
  // loop.
  const struct {
    const char* decl;
    int type;
  } kinds[] = {{"CONST BOOL", AI_TYPE_BOOLEAN},     {"CONST INT", AI_TYPE_INT},
               {"constant UINT", AI_TYPE_UINT},     {"CONSTANT FLOAT", AI_TYPE_FLOAT},
               {"CONST RGB", AI_TYPE_RGB},          {"CONST RGBA", AI_TYPE_RGBA},
               {"CONST VECTOR", AI_TYPE_VECTOR},    {"CONST POINT", AI_TYPE_POINT},
               {"CONST POINT2", AI_TYPE_POINT2},    {"CONST STRING", AI_TYPE_STRING},
               {"Const NODE", AI_TYPE_NODE}};
  int k = 0;
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.decl);
    const std::string name = "user" + std::to_string(k++);
    EXPECT_EQ(AiNodeLookUpUserParameter(n, name.c_str()), nullptr);
    ASSERT_TRUE(AiNodeDeclare(n, name.c_str(), kind.decl));
    const AtUserParamEntry* e = AiNodeLookUpUserParameter(n, name.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(AiUserParamGetName(e), name.c_str());
    EXPECT_EQ(AiUserParamGetType(e), kind.type);
  }
  // The ordinary getters and setters reach user parameters by name.
  EXPECT_STREQ(AiNodeGetStr(n, "user9"), "");
  AiNodeSetStr(n, "user9", "lightmap_ground.tx");
  EXPECT_STREQ(AiNodeGetStr(n, "user9"), "lightmap_ground.tx");
  AiNodeSetRGB(n, "user4", 0.5f, 0.25f, 1.0f);
  EXPECT_EQ(AiNodeGetRGB(n, "user4"), AiRGB(0.5f, 0.25f, 1.0f));
  // A NODE parameter stores a plain pointer, so a node may refer to itself here, which a link
  // would refuse as a cycle.
  AiNodeSetPtr(n, "user10", n);
  EXPECT_EQ(AiNodeGetPtr(n, "user10"), n);
  AiNodeSetFlt(n, "user9", 1.0f);  // wrong type
  EXPECT_STREQ(AiNodeGetStr(n, "user9"), "lightmap_ground.tx");
  // Only the wrongly typed setter counts. The lookups that found nothing before each declaration
  // must not have logged errors.
  EXPECT_EQ(s.errors(), 1);

  // A name already taken, and declarations outside the constant kinds.
  EXPECT_FALSE(AiNodeDeclare(n, "user9", "CONST INT"));
  // A user parameter may not shadow one that the node type declares, even when the type is the
  // same. The three refusals that follow use the free name "u", so there the declaration text
  // alone is the reason.
  EXPECT_FALSE(AiNodeDeclare(n, "flt", "CONST FLOAT"));
  EXPECT_FALSE(AiNodeDeclare(n, "u", "UNIFORM FLOAT"));
  EXPECT_FALSE(AiNodeDeclare(n, "u", "CONST MATRIX"));
  EXPECT_FALSE(AiNodeDeclare(n, "u", "CONST"));
  // The refused second declaration of user9 must not have changed its type from STRING to INT.
  EXPECT_EQ(AiUserParamGetType(AiNodeLookUpUserParameter(n, "user9")), AI_TYPE_STRING);
  EXPECT_EQ(AiNodeLookUpUserParameter(n, "u"), nullptr);
  EXPECT_EQ(AiNodeLookUpUserParameter(n, "flt"), nullptr);  // declared, not user
  // User parameters belong to their node alone.
  EXPECT_EQ(AiNodeLookUpUserParameter(AiNode("typed"), "user9"), nullptr);
}

// ---- links --------------------------------------------------------------------------------

TEST(Links, WholeAndComponentLinksUnlinkAndCycles) {
  Session s(false);
  ASSERT_TRUE(typed_node::registerType());
  AtNode* a = AiNode("typed");
  AtNode* b = AiNode("typed");
  AtNode* c = AiNode("typed");
  int comp = 99;
  EXPECT_FALSE(AiNodeIsLinked(a, "color"));
  EXPECT_EQ(AiNodeGetLink(a, "color", &comp), nullptr);
  EXPECT_EQ(comp, -1);

  ASSERT_TRUE(AiNodeLink(b, "color", a));
  EXPECT_TRUE(AiNodeIsLinked(a, "color"));
  EXPECT_EQ(AiNodeGetLink(a, "color", &comp), b);
  EXPECT_EQ(comp, -1);

  const struct {
    const char* comp;
    int index;
  } comps[] = {{"r", 0}, {"g", 1}, {"b", 2}, {"a", 3}, {"x", 0}, {"y", 1}, {"z", 2}};
  for (const auto& k : comps) {
    SCOPED_TRACE(k.comp);
    ASSERT_TRUE(AiNodeLinkOutput(c, k.comp, a, "flt"));
    EXPECT_EQ(AiNodeGetLink(a, "flt", &comp), c);
    EXPECT_EQ(comp, k.index);
  }
  EXPECT_TRUE(AiNodeUnlink(a, "flt"));
  EXPECT_FALSE(AiNodeIsLinked(a, "flt"));
  EXPECT_TRUE(AiNodeIsLinked(a, "color"));  // other links stay

  // a <- b already; b <- a, or a <- a, would make evaluation recurse forever.
  EXPECT_FALSE(AiNodeLink(a, "color", b));
  EXPECT_FALSE(AiNodeLink(a, "flt", a));
  ASSERT_TRUE(AiNodeLink(c, "color", b));  // a <- b <- c
  EXPECT_FALSE(AiNodeLink(a, "int", c));   // c <- a would close the loop
  EXPECT_EQ(s.count(AI_SEVERITY_ERROR, "cycle"), 3);
  // The error names the nodes of the cycle, in the order the data flows.
  EXPECT_EQ(s.count(AI_SEVERITY_ERROR,
                    "linking shader 'typed#1' into 'typed#3.int' would make a cycle of shader links: "
                    "'typed#3' -> 'typed#2' -> 'typed#1' -> 'typed#3'"),
            1);

  // Not linkable, no such component or parameter, not a shader.
  EXPECT_FALSE(AiNodeLink(b, "str", a));
  EXPECT_FALSE(AiNodeLinkOutput(b, "w", a, "flt"));
  EXPECT_FALSE(AiNodeLink(b, "no_such", a));
  EXPECT_FALSE(AiNodeLink(AiUniverseGetOptions(), "flt", a));
  EXPECT_FALSE(AiNodeLink(b, "xres", AiUniverseGetOptions()));
  EXPECT_FALSE(AiNodeIsLinked(a, "str"));
  EXPECT_FALSE(AiNodeIsLinked(a, "flt"));
}

// ---- iteration ----------------------------------------------------------------------------

std::vector<std::string> iterate(unsigned mask) {
  // Gathers the names in the order the iterator yields them. Finished is tested before each step,
  // so a mask that matches nothing gives an empty list.
  std::vector<std::string> names;
  AtNodeIterator* it = AiUniverseGetNodeIterator(mask);
  while (!AiNodeIteratorFinished(it)) names.push_back(AiNodeGetName(AiNodeIteratorGetNext(it)));
  // Stepping an exhausted iterator is allowed and answers null. The iterator belongs to the
  // caller, who must destroy it.
  EXPECT_EQ(AiNodeIteratorGetNext(it), nullptr);
  AiNodeIteratorDestroy(it);
  return names;
}

TEST(Iteration, ByKindMaskInCreationOrder) {
  Session s(false);
  ASSERT_TRUE(typed_node::registerType());
  // The kinds are interleaved and the names are not in alphabetical order, so a result sorted by
  // name or left unfiltered would not pass.
  ASSERT_TRUE(s.load(R"(
    sphere { name ball2 }
    typed { name sh1 }
    polymesh { name mesh }
    persp_camera { name cam }
    sphere { name ball1 }
    typed { name sh2 }
  )"));
  using V = std::vector<std::string>;
  EXPECT_EQ(iterate(AI_NODE_SHAPE), (V{"ball2", "mesh", "ball1"}));
  EXPECT_EQ(iterate(AI_NODE_SHADER), (V{"sh1", "sh2"}));
  // The options node exists before any scene text is read, so it comes ahead of the camera. The
  // order of the bits in the mask plays no part.
  EXPECT_EQ(iterate(AI_NODE_CAMERA | AI_NODE_OPTIONS), (V{"options", "cam"}));
  EXPECT_EQ(iterate(AI_NODE_LIGHT), V{});
  // Six nodes come from the text and the seventh is the options node.
  EXPECT_EQ(iterate(AI_NODE_ALL).size(), 7u);
}

// ---- lifecycle ----------------------------------------------------------------------------

std::vector<std::string> g_calls;

// Appends a line such as "init sh1" to the shared list. The list is global because the method
// tables hold plain function pointers, which cannot carry any state of their own.
void record(const char* what, const AtNode* node) {
  g_calls.push_back(std::string(what) + " " + AiNodeGetName(node));
}
// The shader and the camera type share this one parameter. It is the first declared, so lifeUpdate
// finds it at params[0].
void lifeParams(AtList* p, AtMetaDataStore*) { AiNodeParamInt(p, -1, "value", 1); }
void lifeInit(AtNode* n, AtParamValue*) {
  record("init", n);
  // Each node takes one block here and gives it back in lifeFinish. The check at the end of the
  // lifecycle test that no memory is held relies on this pairing.
  AiNodeSetLocalData(n, AiMalloc(16));
}
void lifeUpdate(AtNode* n, AtParamValue* params) {
  record("update", n);
  EXPECT_EQ(params[0].INT, AiNodeGetInt(n, "value"));  // the node's own values
  // Update must only run after Initialize, which is what stored this pointer.
  EXPECT_NE(AiNodeGetLocalData(n), nullptr);
}
void lifeFinish(AtNode* n) {
  record("finish", n);
  AiFree(AiNodeGetLocalData(n));
}
void lifeEval(AtNode*, AtShaderGlobals* sg) { sg->out.RGB = AI_RGB_BLACK; }
// Every ray starts on the plane z = 1 at its screen position and points along -z, so all rays are
// parallel.
void lifeRay(const AtNode*, const AtCameraInput* in, AtCameraOutput* out, int) {
  out->origin = AiVector(in->sx, in->sy, 1.0f);
  out->dir = AiVector(0, 0, -1);
  out->weight = 1.0f;
}

void registerLifecycleTypes() {
  // The tables are static because the host calls these functions while preparing the scene and at
  // AiEnd, long after this function has returned.
  static const AtCommonMethods common = {lifeParams, lifeInit, lifeUpdate, lifeFinish};
  static const AtShaderNodeMethods shader = {lifeEval};
  static const AtCameraNodeMethods camera = {lifeRay};
  static const AtNodeMethods shaderMethods = {&common, &shader};
  static const AtNodeMethods cameraMethods = {&common, &camera};
  AtNodeLib lib{};
  lib.node_type = AI_NODE_SHADER;
  lib.output_type = AI_TYPE_RGB;
  lib.name = "life_shader";
  lib.methods = &shaderMethods;
  // A failed assertion leaves only this helper and not the test that called it. The test would
  // then carry on and fail at a later step.
  ASSERT_TRUE(host::registerNodeType(lib, "test"));
  lib.node_type = AI_NODE_CAMERA;
  lib.output_type = AI_TYPE_NONE;
  lib.name = "life_camera";
  lib.methods = &cameraMethods;
  ASSERT_TRUE(host::registerNodeType(lib, "test"));
}

// Needs the host's scene preparation (shading half of the host).
TEST(Lifecycle, InitializeOnceUpdateEveryTimeFinishInReverse) {
  // The list is shared by the whole program and must start empty for the exact comparison below.
  g_calls.clear();
  {
    Session s(false);
    registerLifecycleTypes();
    // The options name cam1 before it is created, so the reference has to be resolved after the
    // node is read. The two kinds are mixed to show that preparation does not simply follow file
    // order.
    ASSERT_TRUE(s.load(R"(
      life_camera { name cam2 }
      life_shader { name sh1 value 5 }
      options { camera cam1 }
      life_camera { name cam1 }
      life_shader { name sh2 }
    )"));
    ASSERT_TRUE(host::prepareScene());
    ASSERT_TRUE(host::prepareScene());
    // Shaders go before cameras, and within a kind the order of creation holds, so sh1 and sh2
    // precede cam2 and cam1. Both cameras are prepared although the options use only cam1. The
    // first pass pairs init with update node by node, and the second pass has updates alone.
    const std::vector<std::string> expected = {
        "init sh1",    "update sh1",  "init sh2",   "update sh2", "init cam2",
        "update cam2", "init cam1",   "update cam1", "update sh1", "update sh2",
        "update cam2", "update cam1"};
    EXPECT_EQ(g_calls, expected);
    g_calls.clear();
  }
  // AiEnd ran Finish in reverse, and the nodes' memory came back.
  const std::vector<std::string> finish = {"finish cam1", "finish cam2", "finish sh2",
                                           "finish sh1"};
  EXPECT_EQ(g_calls, finish);
  // The figure is compared with zero itself and not with an earlier reading, so any block still
  // counted at this point fails the test.
  EXPECT_EQ(host::heldMemory(), 0);
}

// ---- accounted memory ---------------------------------------------------------------------

TEST(Memory, TallyPerLabelAndLeakWarningAtEnd) {
  // This test calls AiBegin and AiEnd itself instead of using a Session, because the leak warning
  // appears during AiEnd and has to be caught while the callback is still in place.
  const long long before = host::heldMemory();
  std::vector<testing_support::Message> messages;
  AiBegin();
  host::MessageCallback previous = host::setMessageCallback(
      [&](int sev, const std::string& text) { messages.push_back({sev, text}); });

  void* a = AiMalloc_func(100, "a.cpp", 1, "ShaderData::operator new");
  void* b = AiMalloc_func(24, "b.cpp", 2, "Initialize");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
  std::memset(a, 0xab, 100);
  // The tally counts the bytes asked for, 100 + 24 = 124, and no bookkeeping on top.
  EXPECT_EQ(host::heldMemory() - before, 124);
  // This is a copy of the table, so reading it with square brackets cannot add labels to the
  // host's own tally.
  auto labels = host::heldMemoryByLabel();
  EXPECT_EQ(labels["ShaderData::operator new"], 100);
  EXPECT_EQ(labels["Initialize"], 24);
  // Freed under another label, the block leaves the label it was taken under.
  AiFree_func(b, "b.cpp", 9, "Finish");
  // A label whose total falls to zero disappears from the table instead of staying with the value
  // 0.
  EXPECT_EQ(host::heldMemoryByLabel().count("Initialize"), 0u);
  AiFree_func(nullptr, "x.cpp", 1, "Finish");  // harmless

  AiEnd();  // `a` is still held
  // The callback refers to the local messages list, so it must be replaced before that list goes
  // out of scope, but only after AiEnd has had its say.
  host::setMessageCallback(previous);
  // A message counts only if it is a warning and holds both the label and the size, and there must
  // be one per label, not one for each mention.
  int leakWarnings = 0;
  for (const auto& m : messages)
    if (m.severity == AI_SEVERITY_WARNING && m.text.find("ShaderData::operator new") !=
                                                 std::string::npos &&
        m.text.find("100") != std::string::npos)
      ++leakWarnings;
  EXPECT_EQ(leakWarnings, 1);

  // A block may outlive AiEnd. Freeing it afterwards still works and brings the tally back to the
  // first reading.
  AiFree_func(a, "a.cpp", 3, "ShaderData::operator delete");
  EXPECT_EQ(host::heldMemory(), before);
}

TEST(Memory, ConcurrentAllocationsBalance) {
  Session s(false);
  const long long before = host::heldMemory();
  std::vector<std::thread> threads;
  // Eight threads take 2000 blocks each, of 1 to 64 bytes. Four threads share each of the two
  // labels, so they compete for the same entry in the tally. A lost update would leave the total
  // off balance.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      std::vector<void*> blocks;
      // The thread number shifts the cycle of sizes, so the threads do not all ask for the same
      // size at the same step.
      for (int i = 0; i < 2000; ++i)
        blocks.push_back(AiMalloc_func(static_cast<size_t>(1 + (i + t) % 64), "t.cpp", i,
                                       t % 2 ? "odd" : "even"));
      for (void* p : blocks) AiFree_func(p, "t.cpp", 0, "free");
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(host::heldMemory(), before);
  EXPECT_EQ(host::heldMemoryByLabel().count("odd"), 0u);
}

// ---- output channels ----------------------------------------------------------------------

TEST(Channels, RegisterTwiceIsHarmlessAndOrderIsKept) {
  Session s(false);
  EXPECT_TRUE(AiAOVRegister("diffuse_direct", AI_TYPE_RGB, AI_AOV_BLEND_OPACITY));
  EXPECT_TRUE(AiAOVRegister("specular_direct", AI_TYPE_RGB, AI_AOV_BLEND_OPACITY));
  EXPECT_TRUE(AiAOVRegister("diffuse_direct", AI_TYPE_RGB, AI_AOV_BLEND_OPACITY));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      // Each thread walks the names c0 to c9 five times from its own starting point, so the same
      // name is often registered from several threads at once.
      for (int i = 0; i < 50; ++i)
        AiAOVRegister(("c" + std::to_string((i + t) % 10)).c_str(), AI_TYPE_RGB, 1);
    });
  for (auto& th : threads) th.join();
  const auto names = host::registeredChannels();
  // Two channels come from the first calls and ten from the threads. Only the first two positions
  // are checked, because the order among the threads' channels depends on scheduling.
  ASSERT_EQ(names.size(), 12u);
  EXPECT_EQ(names[0], "diffuse_direct");
  EXPECT_EQ(names[1], "specular_direct");
  EXPECT_FALSE(AiAOVRegister("", AI_TYPE_RGB, 1));
}

// ---- plug-ins ------------------------------------------------------------------------------

TEST(Plugins, ErrorsForMissingFilesAndLibrariesWithoutEntry) {
  Session s(false);
  EXPECT_FALSE(host::loadPlugins("/nonexistent/plugin.so"));
  EXPECT_EQ(s.count(AI_SEVERITY_ERROR, "/nonexistent/plugin.so"), 1);
  // The renderer library itself has no NodeLoader: an error when named...
  const std::string self = std::string(OMBRIX_PLUGIN_DIR) + "/libombrix_render.so";
  EXPECT_FALSE(host::loadPlugins(self));
  EXPECT_EQ(s.count(AI_SEVERITY_ERROR, "NodeLoader"), 1);
  // The directory is found by replacing the program's file name with "../lib". The path is left as
  // text and the ".." is not resolved.
  EXPECT_EQ(host::defaultPluginDir("/opt/ombrix/bin/ombrix-render"), "/opt/ombrix/bin/../lib");
}

// Needs the plug-in library.
TEST(Plugins, DirectoryScanSkipsTheRendererAndLoadsEachLibraryOnce) {
  Session s(false);
  ASSERT_TRUE(host::loadPlugins(OMBRIX_PLUGIN_DIR));  // ... and passed over in a scan
  EXPECT_EQ(s.errors(), 0);
  const AtNodeEntry* uber = AiNodeEntryLookUp("ombrix_uber");
  ASSERT_NE(uber, nullptr);
  EXPECT_NE(AiNodeEntryLookUp("testshader"), nullptr);
  EXPECT_EQ(AiNodeEntryGetType(AiNodeEntryLookUp("ombrix_bake")), AI_NODE_CAMERA);
  // The same library by another path is not loaded again (no duplicate types).
  ASSERT_TRUE(host::loadPlugins(std::string(OMBRIX_PLUGIN_DIR) + "/./ombrix_shaders.so"));
  // Loading the library again would register its types twice and log a warning for each. No
  // warnings, together with the unchanged entry, show that the host recognised the file behind the
  // different path.
  EXPECT_EQ(s.warnings(), 0);
  EXPECT_EQ(AiNodeEntryLookUp("ombrix_uber"), uber);
}

// A plug-in built for another interface version, compiled here from C.
TEST(Plugins, OtherVersionIsRefusedAndNotUsed) {
  // This must be a writable array, not a pointer to a literal, because mkdtemp replaces the X
  // characters in place.
  char dir[] = "/tmp/ombrix_plugin_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string src = std::string(dir) + "/old.c", lib = std::string(dir) + "/old.so";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the compiler reads it. The C struct repeats the host's record by hand and must match
  // its layout field for field, or the version would be written to the wrong place.
  std::ofstream(src) << R"(
#include <string.h>
struct Lib { int node_type; unsigned char output_type; const char* name;
             const void* methods; char version[32]; };
_Bool NodeLoader(int i, struct Lib* l) {
  strcpy(l->version, "3.9.0.0");
  if (i > 0) return 0;
  l->node_type = 16; l->output_type = 5; l->name = "old_node"; l->methods = 0;
  return 1;
}
)";
  const std::string cmd = "cc -shared -fPIC -o " + lib + " " + src + " 2>/dev/null";
  // A machine without a compiler skips the test instead of failing it. The skip macro returns from
  // the test at once.
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "no C compiler to build the test plug-in";
  {
    Session s(false);
    EXPECT_FALSE(host::loadPlugins(lib));
    // The error must give the version that the plug-in reported, and the path of the library, so a
    // user can tell which file to rebuild.
    EXPECT_EQ(s.count(AI_SEVERITY_ERROR, "3.9.0.0"), 1);
    EXPECT_EQ(s.count(AI_SEVERITY_ERROR, lib), 1);
    EXPECT_EQ(AiNodeEntryLookUp("old_node"), nullptr);
  }
  // rmdir only removes an empty directory, so both files have to go first.
  std::remove(src.c_str());
  std::remove(lib.c_str());
  rmdir(dir);
}

// ---- arrays ---------------------------------------------------------------------------------

TEST(Arrays, TypedAccessBoundsAndTypeChecks) {
  Session s(false);
  AtArray* a = AiArrayAllocate(3, 2, AI_TYPE_POINT);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(AiArrayGetNumElements(a), 3u);
  EXPECT_EQ(AiArrayGetNumKeys(a), 2);
  EXPECT_EQ(AiArrayGetType(a), AI_TYPE_POINT);
  // Three elements with two keys give six slots in one flat run, so the valid indices are 0 to 5
  // and not 0 to 2.
  for (unsigned i = 0; i < 6; ++i) EXPECT_TRUE(AiArraySetPnt(a, i, AiVector(float(i), 1, 2)));
  EXPECT_EQ(AiArrayGetPnt(a, 5), AiVector(5, 1, 2));
  EXPECT_EQ(AiArrayGetVec(a, 4), AiVector(4, 1, 2));  // same layout

  const int line = __LINE__ + 1;
  // Index 6 is the first one out of range. The read answers a zero vector, and the error quotes
  // the file and line passed in, which is how a shader author finds the faulty call.
  EXPECT_EQ(AiArrayGetPntFunc(a, 6, "mesh.cpp", line), AI_V3_ZERO);
  EXPECT_EQ(s.count(AI_SEVERITY_ERROR, "mesh.cpp:" + std::to_string(line)), 1);
  EXPECT_FALSE(AiArraySetPntFunc(a, 99, AiVector(1, 1, 1), "mesh.cpp", 7));
  EXPECT_FLOAT_EQ(AiArrayGetFltFunc(a, 0, "mesh.cpp", 8), 0.0f);  // wrong type
  EXPECT_EQ(s.count(AI_SEVERITY_ERROR, "mesh.cpp:8"), 1);
  // A null array is reported like any other bad access and does not crash.
  EXPECT_EQ(AiArrayGetUIntFunc(nullptr, 0, "mesh.cpp", 9), 0u);
  EXPECT_EQ(s.count(AI_SEVERITY_ERROR, "mesh.cpp:9"), 1);

  AtArray* copy = AiArrayCopy(a);
  AiArraySetPnt(a, 0, AiVector(9, 9, 9));
  // The copy has its own storage, so it keeps (0, 1, 2) after slot 0 of the source becomes (9, 9,
  // 9).
  EXPECT_EQ(AiArrayGetPnt(copy, 0), AiVector(0, 1, 2));
  AiArrayDestroy(copy);
  AiArrayDestroy(a);

  AtArray* u = AiArrayAllocate(2, 1, AI_TYPE_UINT);
  AiArraySetUInt(u, 0, 4000000000u);
  EXPECT_EQ(AiArrayGetUInt(u, 0), 4000000000u);
  AtArray* str = AiArrayAllocate(2, 1, AI_TYPE_STRING);
  AiArraySetStr(str, 1, "two");
  // A string slot that was never set reads as an empty string and not as null.
  EXPECT_STREQ(AiArrayGetStr(str, 0), "");
  EXPECT_STREQ(AiArrayGetStr(str, 1), "two");
  AtArray* m = AiArrayAllocate(1, 1, AI_TYPE_MATRIX);
  AtMatrix t = AI_M4_IDENTITY;
  t.data[3][1] = 2.0f;
  AiArraySetMtx(m, 0, t);
  EXPECT_FLOAT_EQ(AiArrayGetMtx(m, 0).data[3][1], 2.0f);
  EXPECT_EQ(AiArrayAllocate(1, 1, AI_TYPE_NONE), nullptr);
  // These arrays were never handed to a node, so the test still owns them and has to release them.
  AiArrayDestroy(u);
  AiArrayDestroy(str);
  AiArrayDestroy(m);
  AiArrayDestroy(nullptr);
}

// ---- matrices -------------------------------------------------------------------------------

AtMatrix sample() {
  // Rotation about z by 30 degrees, scale (2, 1, 0.5), translation (1, -2, 3).
  const float c = std::cos(0.5235988f), s = std::sin(0.5235988f);
  // Points are rows multiplied from the left, so each of the first three rows is the image of one
  // axis, and the translation sits in the last row. The scale applies before the rotation: the x
  // axis becomes 2 * (cos, sin).
  AtMatrix m = {{{2 * c, 2 * s, 0, 0}, {-s, c, 0, 0}, {0, 0, 0.5f, 0}, {1, -2, 3, 1}}};
  return m;
}

TEST(Matrices, RowVectorConventionProductsAndInverse) {
  const AtMatrix m = sample();
  AtPoint p = AiVector(1, 0, 0), q;
  AiM4PointByMatrixMult(&q, &m, &p);
  // The point (1, 0, 0) picks row 0 and adds the translation, which gives about (2.732, -1, 3).
  EXPECT_NEAR(q.x, 1 + 2 * std::cos(0.5235988f), 1e-5);
  EXPECT_NEAR(q.y, -2 + 2 * std::sin(0.5235988f), 1e-5);
  EXPECT_NEAR(q.z, 3, 1e-6);
  AtVector v = AiVector(0, 0, 2), w;
  AiM4VectorByMatrixMult(&w, &m, &v);  // no translation
  EXPECT_NEAR(w.x, 0, 1e-6);
  // Scaling z = 2 by 0.5 gives 1. If the translation were added by mistake, the result would be 4.
  EXPECT_NEAR(w.z, 1, 1e-6);
  // Input and output are the same object here, so the function must read all three coordinates
  // before it writes any of them.
  AiM4PointByMatrixMult(&p, &m, &p);  // in place
  EXPECT_NEAR(p.x, q.x, 1e-6);

  // a then b: translating and then scaling moves the translation too.
  AtMatrix t = AI_M4_IDENTITY, sc = AI_M4_IDENTITY, ts;
  t.data[3][0] = 1.0f;
  sc.data[0][0] = 3.0f;
  AiM4Mult(&ts, &t, &sc);
  AtPoint o = AI_V3_ZERO;
  AiM4PointByMatrixMult(&o, &ts, &o);
  // The origin moves to x = 1 and is then scaled to 3. With the factors the other way round it
  // would end at 1.
  EXPECT_FLOAT_EQ(o.x, 3.0f);

  AtMatrix inv, prod;
  ASSERT_TRUE(AiM4Invert(&m, &inv));
  AiM4Mult(&prod, &m, &inv);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(prod.data[r][c], r == c ? 1.0f : 0.0f, 1e-5);
  AtMatrix tr, back;
  AiM4Transpose(&m, &tr);
  EXPECT_FLOAT_EQ(tr.data[0][3], 1.0f);
  AiM4Transpose(&tr, &back);
  // Transposing only moves numbers and never computes with them, so two transposes must restore
  // the matrix byte for byte, with no tolerance.
  EXPECT_EQ(std::memcmp(&back, &m, sizeof m), 0);
  EXPECT_TRUE(AiM4IsIdentity(&AI_M4_IDENTITY));
  EXPECT_FALSE(AiM4IsIdentity(&m));
}

TEST(Matrices, SingularInverseFailsAndGivesIdentity) {
  AtMatrix flat = sample();
  for (int c = 0; c < 4; ++c) flat.data[2][c] = 0.0f;  // squashes z
  // The output starts as something other than the identity, so the check below proves that the
  // failing call wrote it.
  AtMatrix out = sample();
  EXPECT_FALSE(AiM4Invert(&flat, &out));
  EXPECT_TRUE(AiM4IsIdentity(&out));
  // Small but regular matrices still invert.
  AtMatrix tiny = AI_M4_IDENTITY;
  // The determinant is about 1e-12, although the matrix is perfectly regular. A fixed cut-off on
  // the determinant's size would wrongly call it singular.
  for (int i = 0; i < 3; ++i) tiny.data[i][i] = 1e-4f;
  ASSERT_TRUE(AiM4Invert(&tiny, &out));
  EXPECT_NEAR(out.data[0][0], 1e4f, 1.0f);
}

}  // namespace
