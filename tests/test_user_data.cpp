// User data: constant user parameters of the shaded object read back by
// type; a missing parameter, another type or no object answers false and
// leaves the destination alone.
#include <string>

#include "test_support.h"

using testing_support::Session;

namespace {

// Two one-triangle meshes: obj declares user constants of many types, while bare declares none.
// Some values probe limits: 4000000000 fits a UINT but exceeds the int maximum of 2147483647, and
// 200 exceeds 127, so a BYTE read as signed would come back as -56.
const char* kScene = R"(
polymesh {
  name obj
  nsides 1 1 UINT 3 vidxs 3 1 UINT 0 1 2 vlist 3 1 POINT 0 0 0  1 0 0  0 1 0
  declare b constant BOOL
  b on
  declare i constant INT
  i -7
  declare ui constant UINT
  ui 42
  declare by constant BYTE
  by 200
  declare big constant UINT
  big 4000000000
  declare f constant FLOAT
  f 0.25
  declare c constant RGB
  c 0.1 0.2 0.3
  declare c4 constant RGBA
  c4 0.1 0.2 0.3 0.4
  declare vec constant VECTOR
  vec 1 -2 3
  declare pnt constant POINT
  pnt 4 5 -6
  declare s constant STRING
  s "maps/obj.tx"
  declare empty constant STRING
}
polymesh { name bare nsides 1 1 UINT 3 vidxs 3 1 UINT 0 1 2 vlist 3 1 POINT 0 0 0  1 0 0  0 1 0 }
)";

TEST(UserData, DeclaredConstantsReadBackByType) {
  Session s(false);
  ASSERT_TRUE(s.load(kScene));
  // The sum must be zero, so a declaration the loader merely warns about also stops the test
  // before any read.
  ASSERT_EQ(s.errors() + s.warnings(), 0);
  host::ShadingPoint sp;
  // Op is the only field set here; the reads below find their parameters through the object it
  // points to.
  sp.sg.Op = AiNodeLookUpByName("obj");
  const AtShaderGlobals* sg = &sp.sg;

  bool b = false;
  EXPECT_TRUE(AiUserGetBoolFunc("b", sg, &b));
  EXPECT_TRUE(b);

  int i = 0;
  EXPECT_TRUE(AiUserGetIntFunc("i", sg, &i));
  EXPECT_EQ(i, -7);
  // i still holds -7 from the read before, so 42 can only come from this call.
  EXPECT_TRUE(AiUserGetIntFunc("ui", sg, &i));
  EXPECT_EQ(i, 42);
  EXPECT_TRUE(AiUserGetIntFunc("by", sg, &i));
  EXPECT_EQ(i, 200);

  float f = 0.0f;
  EXPECT_TRUE(AiUserGetFltFunc("f", sg, &f));
  EXPECT_EQ(f, 0.25f);
  EXPECT_TRUE(AiUserGetFltFunc("i", sg, &f));  // integers widen to float
  EXPECT_EQ(f, -7.0f);

  AtRGB c{};
  EXPECT_TRUE(AiUserGetRGBFunc("c", sg, &c));
  EXPECT_EQ(c, (AtRGB{0.1f, 0.2f, 0.3f}));

  AtVector v{};
  EXPECT_TRUE(AiUserGetVecFunc("vec", sg, &v));
  EXPECT_EQ(v, (AtVector{1, -2, 3}));
  // A POINT is read through the vector getter, and v still holds the VECTOR value until this call
  // replaces it.
  EXPECT_TRUE(AiUserGetVecFunc("pnt", sg, &v));
  EXPECT_EQ(v, (AtVector{4, 5, -6}));

  const char* str = nullptr;
  EXPECT_TRUE(AiUserGetStrFunc("s", sg, &str));
  EXPECT_STREQ(str, "maps/obj.tx");
  EXPECT_TRUE(AiUserGetStrFunc("empty", sg, &str));  // declared, never set
  EXPECT_STREQ(str, "");

  // A value set later (as a node's Update does) is what the next read sees.
  AiNodeSetStr(AiNodeLookUpByName("obj"), "s", "maps/other.tx");
  // str must be fetched again, since the previous read left it on the value of "empty".
  EXPECT_TRUE(AiUserGetStrFunc("s", sg, &str));
  EXPECT_STREQ(str, "maps/other.tx");
}

TEST(UserData, MissingOrMismatchedAnswersFalseAndLeavesTheValue) {
  Session s(false);
  ASSERT_TRUE(s.load(kScene));
  host::ShadingPoint sp;
  sp.sg.Op = AiNodeLookUpByName("obj");

  struct Case {
    const char* what;
    const char* name;
    // A plain function pointer accepts only lambdas without captures. The readers therefore report
    // through sentinelKept, whose static storage they can use without capturing it.
    bool (*read)(const char*, const AtShaderGlobals*);
  };
  // Each reader stores a sentinel first and reports whether the call
  // succeeded; a failed call must leave the sentinel.
  static bool sentinelKept;
  auto readBool = [](const char* n, const AtShaderGlobals* g) {
    // A bool has no spare value for a sentinel, so the parameter tested must be one that would
    // convert to true, such as i with -7.
    bool x = false;
    const bool ok = AiUserGetBoolFunc(n, g, &x);
    sentinelKept = x == false;
    return ok;
  };
  auto readInt = [](const char* n, const AtShaderGlobals* g) {
    // No likely conversion gives 12345: 0.25 would truncate to 0, and 4000000000 would wrap to
    // -294967296.
    int x = 12345;
    const bool ok = AiUserGetIntFunc(n, g, &x);
    sentinelKept = x == 12345;
    return ok;
  };
  auto readFlt = [](const char* n, const AtShaderGlobals* g) {
    float x = 1.5f;
    const bool ok = AiUserGetFltFunc(n, g, &x);
    sentinelKept = x == 1.5f;
    return ok;
  };
  auto readRGB = [](const char* n, const AtShaderGlobals* g) {
    AtRGB x{7, 7, 7};
    const bool ok = AiUserGetRGBFunc(n, g, &x);
    sentinelKept = x == AtRGB{7, 7, 7};
    return ok;
  };
  auto readVec = [](const char* n, const AtShaderGlobals* g) {
    AtVector x{7, 7, 7};
    const bool ok = AiUserGetVecFunc(n, g, &x);
    sentinelKept = x == AtVector{7, 7, 7};
    return ok;
  };
  auto readStr = [](const char* n, const AtShaderGlobals* g) {
    const char* x = "sentinel";
    const bool ok = AiUserGetStrFunc(n, g, &x);
    // Going through std::string compares the characters rather than the addresses of two literals.
    sentinelKept = std::string(x) == "sentinel";
    return ok;
  };
  const Case cases[] = {
      {"no such parameter", "nothing", readStr},
      {"a declared parameter is not user data", "vlist", readVec},
      {"float as int", "f", readInt},
      {"int as bool", "i", readBool},
      {"string as float", "s", readFlt},
      {"RGBA as RGB", "c4", readRGB},
      {"RGB as vector", "c", readVec},
      {"float as string", "f", readStr},
      {"UINT past INT_MAX as int", "big", readInt},
      {"null name", nullptr, readFlt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared before each read so that a true left by the previous case cannot pass for this one.
    sentinelKept = false;
    EXPECT_FALSE(c.read(c.name, &sp.sg));
    EXPECT_TRUE(sentinelKept);
  }

  // An object without user data, no object, no shader globals.
  float f = 0.0f;
  sp.sg.Op = AiNodeLookUpByName("bare");
  EXPECT_FALSE(AiUserGetFltFunc("f", &sp.sg, &f));
  sp.sg.Op = nullptr;
  EXPECT_FALSE(AiUserGetFltFunc("f", &sp.sg, &f));
  EXPECT_FALSE(AiUserGetFltFunc("f", nullptr, &f));
  // Puts the valid object back, so that the null destination is the only reason left for the next
  // call to fail.
  sp.sg.Op = AiNodeLookUpByName("obj");
  EXPECT_FALSE(AiUserGetFltFunc("f", &sp.sg, nullptr));
  // Failed reads must stay silent as errors, because a shader may probe for user data that an
  // object lacks.
  EXPECT_EQ(s.errors(), 0);
}

}  // namespace
