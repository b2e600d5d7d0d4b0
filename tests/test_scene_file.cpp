// Scene files: syntax, values of every type, arrays, references resolved
// after the whole file, user parameters, errors and warnings, and the
// command-line value syntax.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core.h"
#include "test_support.h"
#include "typed_node.h"

using testing_support::Session;

namespace {

class SceneFile : public ::testing::Test {
 protected:
  // Members are built before the constructor body runs, so the session already exists when the
  // typed node type is registered. Tests that open a further Session and use typed nodes register
  // the type again for it.
  SceneFile() : s(false) { typed_node::registerType(); }
  // Looks in whichever universe is current, not in s in particular; the last test relies on this
  // with its own session. A missing name is recorded as a failure but the test goes on, with a
  // null pointer as the result.
  AtNode* node(const char* name) {
    AtNode* n = AiNodeLookUpByName(name);
    EXPECT_NE(n, nullptr) << name;
    return n;
  }
  Session s;
};

TEST_F(SceneFile, EveryValueTypeCommentsAndStrings) {
  // Several values sit at the edge of what their type holds: 255 for a byte and 4294967295, or
  // 2^32 - 1, for an unsigned int. The '#' and the braces inside the quoted string must not start
  // a comment or close the block.
  ASSERT_TRUE(s.load(R"(# a scene
typed {   # comment after the brace
  name all
  byte 255
  int -42        # trailing comment
  uint 4294967295
  flag off
  flt 1e-3
  color .5 -0.5 +2
  color4 1 2 3 4
  vec 0 0 -1
  pnt 1.5e2 0 0
  uv 0.25 1
  str "with \"quotes\", a # and { braces }"
  mode high
  xform 1 0 0 0
        0 1 0 0
        0 0 1 0
        4 5 6 1
}
typed { name bare str bare_word mode 0 flag TRUE }
)"));
  EXPECT_EQ(s.errors() + s.warnings(), 0);
  AtNode* n = node("all");
  EXPECT_EQ(AiNodeGetByte(n, "byte"), 255);
  EXPECT_EQ(AiNodeGetInt(n, "int"), -42);
  EXPECT_EQ(AiNodeGetUInt(n, "uint"), 4294967295u);
  EXPECT_FALSE(AiNodeGetBool(n, "flag"));
  EXPECT_FLOAT_EQ(AiNodeGetFlt(n, "flt"), 0.001f);
  EXPECT_EQ(AiNodeGetRGB(n, "color"), AiRGB(0.5f, -0.5f, 2.0f));
  EXPECT_EQ(AiNodeGetRGBA(n, "color4"), AiRGBA(1, 2, 3, 4));
  EXPECT_EQ(AiNodeGetVec(n, "vec"), AiVector(0, 0, -1));
  EXPECT_EQ(AiNodeGetPnt(n, "pnt"), AiVector(150, 0, 0));
  EXPECT_FLOAT_EQ(AiNodeGetPnt2(n, "uv").y, 1.0f);
  EXPECT_STREQ(AiNodeGetStr(n, "str"), "with \"quotes\", a # and { braces }");
  EXPECT_STREQ(AiNodeGetStr(n, "mode"), "high");
  const AtMatrix m = AiNodeGetMatrix(n, "xform");
  // The matrix is read row by row, so the last line of numbers, 4 5 6 1, becomes data[3], which
  // holds the translation.
  EXPECT_FLOAT_EQ(m.data[3][0], 4.0f);
  EXPECT_FLOAT_EQ(m.data[3][2], 6.0f);
  AtNode* b = node("bare");
  EXPECT_STREQ(AiNodeGetStr(b, "str"), "bare_word");
  EXPECT_EQ(AiNodeGetInt(b, "mode"), 0);  // an enum by its index
  EXPECT_TRUE(AiNodeGetBool(b, "flag"));
  EXPECT_FLOAT_EQ(AiNodeGetFlt(b, "flt"), 0.25f);  // untouched: the default
}

TEST_F(SceneFile, ArraysOfEveryShape) {
  // An array is written as element count, key count, type name and then the values: "3 2 FLOAT" is
  // followed by 3 * 2 = 6 numbers. The matrix of node a has no type name in third place, which
  // tells its leading "2 0" apart from such a header.
  ASSERT_TRUE(s.load(R"(
typed {
  name a
  uints 2 1 UINT 4 3
  any_array 3 2 FLOAT
     1 2
     3 4
     5 6
  matrix 2 0 0 0  0 2 0 0  0 0 2 0  1 1 1 1
}
typed {
  name b
  uints 3 1 INT 0 1 2
  any_array 2 1 STRING "one" two
  matrix 1 1 MATRIX 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1
}
typed { name c  any_array 0 1 POINT  uints 1 1 UINT 7 }
)"));
  EXPECT_EQ(s.errors() + s.warnings(), 0);
  AtArray* u = AiNodeGetArray(node("a"), "uints");
  ASSERT_EQ(AiArrayGetNumElements(u), 2u);
  EXPECT_EQ(AiArrayGetUInt(u, 0), 4u);
  EXPECT_EQ(AiArrayGetUInt(u, 1), 3u);
  AtArray* keyed = AiNodeGetArray(node("a"), "any_array");
  EXPECT_EQ(AiArrayGetNumElements(keyed), 3u);
  EXPECT_EQ(AiArrayGetNumKeys(keyed), 2);
  // The index counts through the values of all keys in one run, so 5 is the last of the six.
  EXPECT_FLOAT_EQ(AiArrayGetFlt(keyed, 5), 6.0f);
  // Sixteen bare numbers are one matrix for an array of matrices.
  AtArray* mtx = AiNodeGetArray(node("a"), "matrix");
  ASSERT_EQ(AiArrayGetNumElements(mtx), 1u);
  ASSERT_EQ(AiArrayGetType(mtx), AI_TYPE_MATRIX);
  EXPECT_FLOAT_EQ(AiArrayGetMtx(mtx, 0).data[0][0], 2.0f);
  EXPECT_FLOAT_EQ(AiArrayGetMtx(mtx, 0).data[3][1], 1.0f);

  // INT values for a UINT parameter arrive as UINT.
  AtArray* converted = AiNodeGetArray(node("b"), "uints");
  EXPECT_EQ(AiArrayGetType(converted), AI_TYPE_UINT);
  EXPECT_EQ(AiArrayGetUInt(converted, 2), 2u);
  AtArray* strs = AiNodeGetArray(node("b"), "any_array");
  EXPECT_STREQ(AiArrayGetStr(strs, 1), "two");
  const AtMatrix identity = AiArrayGetMtx(AiNodeGetArray(node("b"), "matrix"), 0);
  EXPECT_TRUE(AiM4IsIdentity(&identity));
  // An array without elements is still a real array and keeps the type it was written with.
  EXPECT_EQ(AiArrayGetNumElements(AiNodeGetArray(node("c"), "any_array")), 0u);
  EXPECT_EQ(AiArrayGetType(AiNodeGetArray(node("c"), "any_array")), AI_TYPE_POINT);
}

TEST_F(SceneFile, ReferencesResolveAfterTheWholeFile) {
  ASSERT_TRUE(s.load(R"(
options { camera late_cam background sky }
typed {
  name target
  color source          # linked before `source` exists
  flt source.g
  color4 source.a
  vec sky.z
  other source
  any_array 3 1 NODE source null sky
}
typed { name source }
typed { name sky }
typed { name late_cam }
)"));
  EXPECT_EQ(s.errors() + s.warnings(), 0);
  AtNode* t = node("target");
  AtNode* src = node("source");
  AtNode* sky = node("sky");
  // Starts at a value that no link uses, so the -1 expected below must have been written by the
  // call. -1 stands for a link to the whole output; r, g, b, a and x, y, z count from 0, which
  // makes source.g 1, source.a 3 and sky.z 2.
  int comp = 99;
  EXPECT_EQ(AiNodeGetLink(t, "color", &comp), src);
  EXPECT_EQ(comp, -1);
  EXPECT_EQ(AiNodeGetLink(t, "flt", &comp), src);
  EXPECT_EQ(comp, 1);
  EXPECT_EQ(AiNodeGetLink(t, "color4", &comp), src);
  EXPECT_EQ(comp, 3);
  EXPECT_EQ(AiNodeGetLink(t, "vec", &comp), sky);
  EXPECT_EQ(comp, 2);
  EXPECT_EQ(AiNodeGetPtr(t, "other"), src);
  AtArray* nodes = AiNodeGetArray(t, "any_array");
  ASSERT_EQ(AiArrayGetType(nodes), AI_TYPE_NODE);
  // Reads the array's raw storage as node pointers. That is only valid for an array of type NODE,
  // so the type is asserted first and a mismatch ends the test before the cast. The word null in
  // the file becomes a null entry and keeps its place between the two nodes.
  const AtNode* const* ptrs = reinterpret_cast<const AtNode* const*>(nodes->data.data());
  EXPECT_EQ(ptrs[0], src);
  EXPECT_EQ(ptrs[1], nullptr);
  EXPECT_EQ(ptrs[2], sky);
  EXPECT_EQ(AiUniverseGetCamera(), node("late_cam"));
  EXPECT_EQ(AiNodeGetPtr(AiUniverseGetOptions(), "background"), sky);
  // One options node: the block configured the session's own.
  AtNodeIterator* it = AiUniverseGetNodeIterator(AI_NODE_OPTIONS);
  int count = 0;
  while (!AiNodeIteratorFinished(it)) count += AiNodeIteratorGetNext(it) != nullptr;
  AiNodeIteratorDestroy(it);
  EXPECT_EQ(count, 1);
}

TEST_F(SceneFile, LaterStatementReplacesEarlierOne) {
  // Links are resolved after the whole file, while plain values can be set at once. A value that
  // follows a link must therefore also cancel the waiting link, or the link would be made at the
  // end and win although it was written first.
  ASSERT_TRUE(s.load(R"(
typed { name src }
typed {
  name t
  color src
  color 1 0 0          # the value wins over the link above
  flt 0.5
  flt src.r            # the link wins over the value above
}
)"));
  AtNode* t = node("t");
  EXPECT_FALSE(AiNodeIsLinked(t, "color"));
  EXPECT_EQ(AiNodeGetRGB(t, "color"), AiRGB(1, 0, 0));
  EXPECT_TRUE(AiNodeIsLinked(t, "flt"));
}

TEST_F(SceneFile, DeclaredUserParameters) {
  // The word after the parameter name is accepted as constant, CONST or Constant. Each declaration
  // stands before the statement that sets the value, as it gives the type by which that value is
  // read. The NODE parameter may name a node that comes later in the file, like any other
  // reference.
  ASSERT_TRUE(s.load(R"(
typed {
  name obj
  declare lightmap_file constant STRING
  lightmap_file "maps/obj.tx"
  declare weight CONST FLOAT
  weight 0.75
  declare tint Constant RGB
  tint 1 0.5 0
  declare partner constant NODE
  partner friend
  declare count constant UINT
  count 3
}
typed { name friend }
)"));
  EXPECT_EQ(s.errors() + s.warnings(), 0);
  AtNode* obj = node("obj");
  const AtUserParamEntry* e = AiNodeLookUpUserParameter(obj, "lightmap_file");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(AiUserParamGetType(e), AI_TYPE_STRING);
  EXPECT_STREQ(AiNodeGetStr(obj, "lightmap_file"), "maps/obj.tx");
  EXPECT_FLOAT_EQ(AiNodeGetFlt(obj, "weight"), 0.75f);
  EXPECT_EQ(AiNodeGetRGB(obj, "tint"), AiRGB(1, 0.5f, 0));
  EXPECT_EQ(AiNodeGetPtr(obj, "partner"), node("friend"));
  EXPECT_EQ(AiNodeGetUInt(obj, "count"), 3u);
}

TEST_F(SceneFile, ErrorsNameFileAndLineAndFailTheLoad) {
  // The line is the one where the faulty statement begins, counted from 1. For a block that is
  // never closed it is the line of the block's start, 3 in that case, and not the end of the file.
  // A node name used twice is reported at the second use.
  const struct {
    const char* text;
    int line;
    const char* says;
  } cases[] = {
      {"typed {\n name a\n flt 1.5x\n}\n", 3, "flt"},
      {"typed {\n color 1 0\n}\n", 2, "3 numbers"},
      {"typed {\n color 1 0\n flt 2\n}\n", 2, "color"},
      {"typed {\n color 1 0 0 0\n}\n", 2, "too many"},
      {"typed {\n flt\n}\n", 2, "no value"},
      {"typed {\n uint -1\n}\n", 2, "unsigned"},
      {"typed {\n byte 256\n}\n", 2, "255"},
      {"typed {\n int 99999999999\n}\n", 2, "integer"},
      {"typed {\n flag 2\n}\n", 2, "on/off"},
      {"typed {\n mode extreme\n}\n", 2, "low, mid, high"},
      {"typed {\n mode 3\n}\n", 2, "not one of"},
      {"typed {\n uints 3 1 UINT 1 2\n}\n", 2, "uints"},
      {"typed {\n uints 2 1 FLOAT 1 2\n}\n", 2, "UINT"},
      {"typed {\n uints 2 1 INT 1 -2\n}\n", 2, "-2"},
      {"typed {\n uints 1 1 WIDGET 1\n}\n", 2, "WIDGET"},
      {"typed {\n xform 1 2 3\n}\n", 2, "16 numbers"},
      {"typed {\n flt nobody\n}\n", 2, "nobody"},
      {"typed {\n flt nobody.r\n}\n", 2, "nobody.r"},
      {"typed {\n other nobody\n}\n", 2, "nobody"},
      {"\n\ntyped {\n name a\n", 3, "unterminated block"},
      {"typed {\n str \"open\n}\n", 2, "unterminated string"},
      {"typed\n name a\n}\n", 1, "expected '{'"},
      {"}\n", 1, "unexpected"},
      {"typed { name a }\ntyped {\n name a\n}\n", 3, "exists already"},
      {"typed {\n declare x uniform FLOAT\n}\n", 2, "uniform"},
      {"typed {\n declare x constant MATRIX\n}\n", 2, "MATRIX"},
      {"typed {\n ptr 1\n}\n", 2, "POINTER"},
      {"options {\n xres big\n}\n", 2, "integer"},  // only shaders take links
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each text gets its own session, because the cases reuse node names such as 'a' and the
    // messages of one must not count for another.
    Session local(false);
    typed_node::registerType();
    EXPECT_FALSE(local.load(c.text));
    const std::string where = "test.ass:" + std::to_string(c.line) + ":";
    // At least one and not exactly one, as a single mistake may lead to further errors at the same
    // place.
    EXPECT_GE(local.count(AI_SEVERITY_ERROR, where), 1) << where;
    bool named = false;
    // The location has to open the message, hence the comparison of find() with 0, while the
    // wording may stand anywhere in it. Both must hold for the same message.
    for (const auto& m : local.messages)
      named |= m.severity == AI_SEVERITY_ERROR && m.text.find(where) == 0 &&
               m.text.find(c.says) != std::string::npos;
    EXPECT_TRUE(named) << "expected an error at " << where << " mentioning '" << c.says << "'";
  }
}

TEST_F(SceneFile, ValueErrorsStillReadTheRestOfTheFile) {
  // The load fails as a whole, yet the bad value costs only its own statement: the next parameter
  // in the same block and the node after it are both set.
  EXPECT_FALSE(s.load(R"(
typed {
  name a
  flt 1.5.5
  int 4
}
typed { name b  flt 2 }
)"));
  EXPECT_EQ(AiNodeGetInt(node("a"), "int"), 4);
  EXPECT_FLOAT_EQ(AiNodeGetFlt(node("b"), "flt"), 2.0f);
}

// An unknown node type is an error (its node was meant to be something),
// an unknown parameter a warning that suggests the nearest name; the rest
// of the file loads either way.
TEST_F(SceneFile, UnknownTypesAreErrorsUnknownParametersWarnAndTheRestLoads) {
  ASSERT_TRUE(s.load(R"(
widget {
  name gizmo
  size 3 "weird"
}
typed {
  name a
  shininess 2 1 FLOAT
    0.5 0.25
  flt 0.5
  color gizmo        # a link to the skipped node: it keeps its value
}
typed { name b colr 1 0 0 }
)"));
  EXPECT_EQ(s.errors(), 1);
  EXPECT_EQ(s.count(AI_SEVERITY_ERROR, "test.ass:2: unknown node type 'widget' (node 'gizmo')"), 1);
  EXPECT_EQ(s.count(AI_SEVERITY_WARNING, "test.ass:2:"), 1);
  EXPECT_EQ(s.count(AI_SEVERITY_WARNING, "'widget'"), 1);
  // Asking count() for warnings takes in errors as well. The two matches are the error about the
  // skipped node and the warning about the link to it. warnings() leaves the error out and gives
  // 3: the dropped link, shininess and colr.
  EXPECT_EQ(s.count(AI_SEVERITY_WARNING, "gizmo"), 2);
  EXPECT_EQ(s.count(AI_SEVERITY_WARNING, "test.ass:8: node 'a'"), 1);
  EXPECT_EQ(s.count(AI_SEVERITY_WARNING, "shininess"), 1);
  EXPECT_EQ(s.count(AI_SEVERITY_WARNING, "'shininess'; skipped"), 1);  // nothing near it
  EXPECT_EQ(s.count(AI_SEVERITY_WARNING,
                    "node 'b' (typed) has no parameter 'colr' (did you mean 'color'?); skipped"),
            1);
  EXPECT_EQ(s.warnings(), 3);
  EXPECT_FLOAT_EQ(AiNodeGetFlt(node("a"), "flt"), 0.5f);
  EXPECT_FALSE(AiNodeIsLinked(node("a"), "color"));
  EXPECT_NE(AiNodeLookUpByName("b"), nullptr);
  EXPECT_EQ(AiNodeLookUpByName("gizmo"), nullptr);
}

TEST_F(SceneFile, FilesOnDiskNameThemselvesInMessages) {
  // A writable array and not a pointer to a literal, because mkstemp replaces the X characters in
  // place.
  char path[] = "/tmp/ombrix_scene_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The stream is a temporary and is closed at the end of this statement, so the text is in the
  // file before loadScene opens it.
  std::ofstream(path) << "typed {\n  name a\n  flt x.y.z.\n}\n";
  EXPECT_FALSE(host::loadScene(path));
  EXPECT_EQ(s.count(AI_SEVERITY_ERROR, std::string(path) + ":3:"), 1);
  std::remove(path);
  EXPECT_FALSE(host::loadScene("/nonexistent/scene.ass"));
  EXPECT_EQ(s.count(AI_SEVERITY_ERROR, "/nonexistent/scene.ass"), 1);
}

TEST_F(SceneFile, SetParameterFromStringUsesTheSameSyntax) {
  ASSERT_TRUE(s.load("typed { name t }\ntyped { name src }\n"));
  AtNode* t = node("t");
  std::string err;
  // All of these are applied to one node first and checked afterwards, so a value that disturbed
  // another parameter would be noticed. The last entry makes a link to a component, with g as
  // number 1.
  const struct {
    const char* param;
    const char* value;
  } ok[] = {{"flt", "-2.5"},     {"color", "1 0.5 0"}, {"flag", "off"},
            {"mode", "\"low\""}, {"str", "\"two words\""}, {"uints", "2 1 UINT 4 3"},
            {"other", "src"},    {"int", "src.g"}};
  for (const auto& c : ok) {
    SCOPED_TRACE(c.param);
    EXPECT_TRUE(host::setParameterFromString(t, c.param, c.value, &err)) << err;
  }
  EXPECT_FLOAT_EQ(AiNodeGetFlt(t, "flt"), -2.5f);
  EXPECT_EQ(AiNodeGetRGB(t, "color"), AiRGB(1, 0.5f, 0));
  EXPECT_FALSE(AiNodeGetBool(t, "flag"));
  EXPECT_EQ(AiNodeGetInt(t, "mode"), 0);
  EXPECT_EQ(AiArrayGetUInt(AiNodeGetArray(t, "uints"), 1), 3u);
  EXPECT_EQ(AiNodeGetPtr(t, "other"), node("src"));
  int comp = -1;
  EXPECT_EQ(AiNodeGetLink(t, "int", &comp), node("src"));
  EXPECT_EQ(comp, 1);
  // A literal replaces a link.
  EXPECT_TRUE(host::setParameterFromString(t, "int", "7", &err)) << err;
  EXPECT_FALSE(AiNodeIsLinked(t, "int"));
  EXPECT_EQ(AiNodeGetInt(t, "int"), 7);
  EXPECT_STREQ(AiNodeGetStr(t, "str"), "two words");

  // A value has to use up the whole text: after "1" the 2 is left over, and two words without
  // quotes leave the second one. Each message has to name the part that was not understood.
  const struct {
    const char* param;
    const char* value;
    const char* says;
  } bad[] = {{"nope", "1", "no parameter 'nope'"},
             {"flt", "1 2", "unexpected '2'"},
             {"str", "two words", "unexpected 'words'"},
             {"color", "1 0", "3 numbers"},
             {"flt", "ghost", "ghost"},
             {"mode", "extreme", "extreme"},
             {"str", "\"open", "unterminated"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.value);
    // Cleared so that a message from the case before can't satisfy the check.
    err.clear();
    EXPECT_FALSE(host::setParameterFromString(t, c.param, c.value, &err));
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
  // Two of the failed calls were for flt, "1 2" and "ghost". The first starts with a valid number,
  // so the value may only be stored once the whole text has been accepted.
  EXPECT_FLOAT_EQ(AiNodeGetFlt(t, "flt"), -2.5f);  // failures change nothing
  EXPECT_FALSE(AiNodeIsLinked(t, "flt"));
}

TEST_F(SceneFile, ByteOrderMarkIsSkippedAtTheStartOnly) {
  // When the mark sticks to the word options, the type is unknown and the block is skipped, so
  // xres stays at its default of 320 and the load still succeeds. Of two marks in a row only the
  // first is dropped. In these literals the character after \xBF must not be a hex digit, or it
  // would become part of the escape.
  const struct {
    const char* text;
    int warnings;
    int xres;
  } cases[] = {
      {"\xEF\xBB\xBFoptions { xres 64 }\ntyped { name a }\n", 0, 64},
      {"\xEF\xBB\xBF# a comment first\noptions { xres 64 }\n", 0, 64},
      // Anywhere else it is part of a word, as any other bytes would be.
      {"typed { name a }\n\xEF\xBB\xBFoptions { xres 64 }\n", 1, 320},
      {"\xEF\xBB\xBF\xEF\xBB\xBFoptions { xres 64 }\n", 1, 320},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Session local(false);
    typed_node::registerType();
    EXPECT_TRUE(local.load(c.text));
    // The message for an unknown type is an error, but a count that starts at warnings includes
    // it.
    EXPECT_EQ(local.count(AI_SEVERITY_WARNING, "unknown node type"), c.warnings);
    EXPECT_EQ(AiNodeGetInt(AiUniverseGetOptions(), "xres"), c.xres);
  }
}

TEST_F(SceneFile, NulBytesFailTheLoadNamingTheLine) {
  using namespace std::string_literals;
  // The s suffix keeps the full length of each literal; made from a plain C string, the text would
  // end at the first NUL. The character after \0 must not be an octal digit, or it would be read
  // as part of the escape.
  const struct {
    std::string text;
    int line;
  } cases[] = {
      // Two names that a C string would both cut to "a".
      {"typed {\n name b\n}\ntyped { name a\0x }\ntyped { name a\0y }\n"s, 4},
      {"typed { str \"ab\0cd\" }\n"s, 1},
      {"\n\n# a comment \0\n"s, 3},
      {"typed\0 { name a }\n"s, 1},
      {"\0"s, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Session local(false);
    typed_node::registerType();
    EXPECT_FALSE(local.load(c.text));
    EXPECT_EQ(local.count(AI_SEVERITY_ERROR,
                          "test.ass:" + std::to_string(c.line) + ": a NUL byte in the text"),
              1);
    // In the first case node b stands complete on the lines before the NUL and still must not
    // exist, so the text has to be checked before the first node is made.
    EXPECT_EQ(AiNodeLookUpByName("a"), nullptr);
    EXPECT_EQ(AiNodeLookUpByName("b"), nullptr);  // nothing of the file is made
  }
}

TEST_F(SceneFile, NulBytesInNamesAndPathsAreRefusedByTheHostCalls) {
  using namespace std::string_literals;
  ASSERT_TRUE(s.load("typed { name t }\n"));
  AtNode* t = node("t");
  std::string err;
  // Cut at the NUL, this name would be flt, which exists, and the call would set the wrong
  // parameter without a word.
  EXPECT_FALSE(host::setParameterFromString(t, "flt\0x"s, "1", &err));
  EXPECT_NE(err.find("NUL byte"), std::string::npos) << err;
  EXPECT_FALSE(host::setParameterFromString(t, "str", "\"a\0b\""s, &err));
  EXPECT_NE(err.find("NUL byte"), std::string::npos) << err;
  // "hello" is the default of str, so the refused value left nothing behind, not even the part
  // before the NUL.
  EXPECT_STREQ(AiNodeGetStr(t, "str"), "hello");

  // A path cut at the NUL would open another file.
  char path[] = "/tmp/ombrix_scene_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "typed { name u }\n";
  EXPECT_FALSE(host::loadScene(path + "\0.ass"s));
  EXPECT_FALSE(host::loadPlugins(path + "\0.so"s));
  std::remove(path);
  // One error from each of the two calls. The message shows the path only up to the NUL and marks
  // the cut with dots.
  EXPECT_EQ(s.count(AI_SEVERITY_ERROR, std::string(path) + "...': the path holds a NUL byte"), 2);
  // The file at the shortened path exists and holds node u, so finding u here would mean that the
  // wrong file had been opened.
  EXPECT_EQ(AiNodeLookUpByName("u"), nullptr);
}

TEST_F(SceneFile, ShapeShaderAndBackgroundMustNameShaders) {
  // Appended after the text of each case, so the line numbers in the expected messages don't
  // depend on it. The node named as shader is therefore defined later in the file, and what kind
  // it is can only be checked once the whole file has been read.
  const std::string nodes =
      "persp_camera { name cam }\npoint_light { name key_light }\nflat { name f }\n"
      "sphere { name ball }\n";
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"polymesh {\n name floor\n shader key_light\n}\n",
       "test.ass:3: polymesh 'floor': shader 'key_light' is a light (point_light), not a shader"},
      {"sphere {\n name s\n shader cam\n}\n",
       "test.ass:3: sphere 's': shader 'cam' is a camera (persp_camera), not a shader"},
      {"sphere {\n name s\n shader ball\n}\n",
       "test.ass:3: sphere 's': shader 'ball' is a shape (sphere), not a shader"},
      {"sphere {\n name s\n shader options\n}\n",
       "test.ass:3: sphere 's': shader 'options' is the options node, not a shader"},
      {"options {\n background key_light\n}\n",
       "test.ass:2: options 'options': background 'key_light' is a light (point_light), not a shader"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Session local(false);
    EXPECT_FALSE(local.load(c.text + nodes));
    EXPECT_EQ(local.count(AI_SEVERITY_ERROR, c.says), 1);
    // Exactly one error: a reference to a node of the wrong kind must not also be reported as a
    // missing node.
    EXPECT_EQ(local.errors(), 1);
  }

  // Shaders are taken, and the node calls refuse what the file may not say.
  Session after(false);
  ASSERT_TRUE(after.load(nodes + "sphere { name s shader f }\noptions { background f }\n"));
  AtNode* sphere = node("s");
  EXPECT_EQ(AiNodeGetPtr(sphere, "shader"), node("f"));
  std::string err;
  EXPECT_FALSE(host::setParameterFromString(sphere, "shader", "key_light", &err));
  EXPECT_NE(err.find("is a light (point_light), not a shader"), std::string::npos) << err;
  // This call gives no result to test, so the refusal is checked through the logged message and
  // through the shader that is still in place.
  AiNodeSetPtr(sphere, "shader", node("cam"));
  EXPECT_EQ(after.count(AI_SEVERITY_ERROR, "AiNodeSetPtr: sphere 's': shader 'cam' is a camera"), 1);
  EXPECT_EQ(AiNodeGetPtr(sphere, "shader"), node("f"));  // both left it as it was
  AiNodeSetPtr(sphere, "shader", nullptr);                // no shader is still allowed
  EXPECT_EQ(AiNodeGetPtr(sphere, "shader"), nullptr);
}

}  // namespace
