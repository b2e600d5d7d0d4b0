// Polygon meshes read from Wavefront OBJ files through the polymesh's
// filename parameter: the arrays they give, what wins over the scene's own
// arrays, partial normals and UVs, broken files, and when a file is read.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "obj_mesh.h"
#include "test_support.h"

using testing_support::Session;

namespace {

// Each test works in its own temporary folder: it writes OBJ text there, loads a scene whose
// polymesh "m" names that file, calls host::prepareScene() and reads the node's arrays back
// through uints() and floats(). GoogleTest builds a new fixture object per test, so dir_ and
// written_ start empty each time.
class ObjMesh : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the template has to be a writable array and not
    // a pointer to a literal. dir_ is set only once the folder exists.
    char tmpl[] = "/tmp/ombrix_obj_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // rmdir removes only an empty folder, so the files go first. A name written twice is listed
    // twice; its second remove finds nothing and does no harm.
    for (const std::string& f : written_) std::remove(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // path is handed to a scene. Writing an existing name replaces its content.
    std::ofstream(path) << text;
    written_.push_back(path);
    return path;
  }
  // A scene with one polymesh "m" reading `path`, plus `extra` inside it.
  static std::string scene(const std::string& path, const std::string& extra = "") {
    // preserve_scene_data keeps the arrays readable after host::prepareScene(); without it they
    // are given back after the build and the checks would see empty lists.
    return "options { preserve_scene_data on }\npolymesh { name m filename \"" + path + "\" " +
           extra + " }\n";
  }

  std::string dir_;
  std::vector<std::string> written_;
};

std::vector<unsigned> uints(const char* list) {
  // The node is found by the fixed name "m", so a scene made by scene(), or one using the same
  // name, must be loaded first.
  const AtArray* a = AiNodeGetArray(AiNodeLookUpByName("m"), list);
  std::vector<unsigned> out;
  for (unsigned i = 0; i < AiArrayGetNumElements(a); ++i) out.push_back(AiArrayGetUInt(a, i));
  return out;
}

std::vector<float> floats(const char* list) {
  const AtArray* a = AiNodeGetArray(AiNodeLookUpByName("m"), list);
  std::vector<float> out;
  for (unsigned i = 0; i < AiArrayGetNumElements(a); ++i) {
    // The result is flat: two floats per POINT2 element and three for every other type. Sizes
    // therefore count floats, not elements: five vertices give 15, four UVs give 8.
    if (AiArrayGetType(a) == AI_TYPE_POINT2) {
      const AtPoint2 p = AiArrayGetPnt2(a, i);
      out.insert(out.end(), {p.x, p.y});
    } else {
      const AtVector v = AiArrayGetVec(a, i);
      out.insert(out.end(), {v.x, v.y, v.z});
    }
  }
  return out;
}

// A quad and a triangle in two groups, with negative (relative) indices,
// material lines (ignored: no material file is read) and a comment.
const char* const kQuadAndTriangle = R"(# two faces
mtllib nowhere.mtl
o first
v 0 0 0
v 1 0 0
v 1 1 0
v 0 1 0
vt 0 0
vt 1 0
vt 1 1
vt 0 1
vn 0 0 1
usemtl red
f 1/1/1 2/2/1 3/3/1 4/4/1
g second
v 2 0 0.5
vt 0.5 0.5
vn 0 1 0
f -4/-4/-1 -1/-1/-1 -2/-2/-1
)";

TEST_F(ObjMesh, FillsTheSevenArraysPolygonsAsTheyAre) {
  Session s(false);
  ASSERT_TRUE(s.load(scene(write("mesh.obj", kQuadAndTriangle))));
  ASSERT_TRUE(host::prepareScene());
  // The streamed text is evaluated only when the check fails, so front() is not called on a clean
  // run with no messages.
  EXPECT_EQ(s.warnings() + s.errors(), 0) << s.messages.front().text;
  EXPECT_EQ(uints("nsides"), (std::vector<unsigned>{4, 3}));
  // Indices become zero-based and relative ones are resolved at the line where they stand. The
  // second face comes after five vertices, so -4, -1, -2 become 5-4=1, 5-1=4 and 5-2=3. Its normal
  // -1 is the second of two, hence 1 in nidxs.
  EXPECT_EQ(uints("vidxs"), (std::vector<unsigned>{0, 1, 2, 3, 1, 4, 3}));
  EXPECT_EQ(uints("nidxs"), (std::vector<unsigned>{0, 0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(uints("uvidxs"), (std::vector<unsigned>{0, 1, 2, 3, 1, 4, 3}));
  EXPECT_EQ(floats("vlist"),
            (std::vector<float>{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 2, 0, 0.5f}));
  EXPECT_EQ(floats("nlist"), (std::vector<float>{0, 0, 1, 0, 1, 0}));
  EXPECT_EQ(floats("uvlist"), (std::vector<float>{0, 0, 1, 0, 1, 1, 0, 1, 0.5f, 0.5f}));
}

TEST_F(ObjMesh, TheFileWinsOverArraysSetInTheScene) {
  Session s(false);
  const std::string path = write("mesh.obj", kQuadAndTriangle);
  // The scene's own triangle shares no vertex with the file, so a leftover array would show. The
  // warning has to name just the three arrays set here, not the matrix.
  ASSERT_TRUE(s.load(scene(path, "nsides 1 1 UINT 3 vidxs 3 1 UINT 0 1 2 "
                                 "vlist 3 1 POINT 5 5 5 6 5 5 5 6 5 matrix 1 1 MATRIX "
                                 "1 0 0 0 0 1 0 0 0 0 1 0 0 0 7 1")));
  ASSERT_TRUE(host::prepareScene());
  EXPECT_EQ(s.count(AI_SEVERITY_WARNING, "polymesh 'm': the arrays of '" + path +
                                             "' replace nsides, vidxs, vlist set in the scene"),
            1);
  EXPECT_EQ(uints("nsides"), (std::vector<unsigned>{4, 3}));
  EXPECT_EQ(floats("vlist").size(), 15u);
  // Everything else of the node stays the scene's.
  const AtMatrix m = AiArrayGetMtx(AiNodeGetArray(AiNodeLookUpByName("m"), "matrix"), 0);
  // The 7 is the fifteenth of the sixteen matrix values, index 14 = 3*4+2, so it lands in row 3,
  // column 2.
  EXPECT_EQ(m.data[3][2], 7.0f);
}

TEST_F(ObjMesh, NormalsAndUVsOnlyWhenEveryCornerHasThem) {
  struct Case {
    const char* what;
    const char* faces;
    bool normals, uvs;
    const char* warning;
  };
  // Normals and UVs are each all or nothing for the whole mesh, and dropping one keeps the other.
  // In the fourth case three of six corners have a normal, so the normals go with one warning
  // while the UVs stay.
  const Case cases[] = {
      {"positions only", "f 1 2 3\nf 1 3 4\n", false, false, nullptr},
      {"UVs only", "f 1/1 2/2 3/3\nf 1/1 3/3 4/4\n", false, true, nullptr},
      {"normals only", "f 1//1 2//1 3//1\nf 1//1 3//1 4//1\n", true, false, nullptr},
      {"some corners without a normal", "f 1/1/1 2/2/1 3/3/1\nf 1/1 3/3 4/4\n", false, true,
       "some face corners have no normal; normals ignored"},
      {"some corners without a UV", "f 1/1/1 2/2/1 3/3/1\nf 1//1 3//1 4//1\n", true, false,
       "some face corners have no texture coordinate; UVs ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s(false);
    const std::string path =
        write("m.obj", std::string("v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                                   "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvn 0 0 1\n") +
                           c.faces);
    ASSERT_TRUE(s.load(scene(path)));
    ASSERT_TRUE(host::prepareScene());
    EXPECT_EQ(uints("vidxs"), (std::vector<unsigned>{0, 1, 2, 0, 2, 3}));
    // Two triangles have six corners. The single vn gives 3 floats and the four vt lines give 8; a
    // dropped list must lose its values as well as its indices.
    EXPECT_EQ(uints("nidxs").size(), c.normals ? 6u : 0u);
    EXPECT_EQ(floats("nlist").size(), c.normals ? 3u : 0u);
    EXPECT_EQ(uints("uvidxs").size(), c.uvs ? 6u : 0u);
    EXPECT_EQ(floats("uvlist").size(), c.uvs ? 8u : 0u);
    // The total is checked besides the text, so an additional, unexpected warning fails the case
    // too.
    EXPECT_EQ(s.warnings(), c.warning ? 1 : 0);
    if (c.warning) {
      EXPECT_EQ(s.count(AI_SEVERITY_WARNING, c.warning), 1);
    }
  }
}

TEST_F(ObjMesh, BrokenFilesAreErrorsNamingFileAndReasonAndLeaveTheMeshEmpty) {
  std::string big = "f";
  // The corners cycle through 2, 3, 1, all of them existing vertices, so the corner count is the
  // only thing wrong with this face.
  for (int i = 1; i <= 300; ++i) big += " " + std::to_string((i % 3) + 1);
  struct Case {
    const char* what;
    std::string text;  // empty: no file at all
    std::string reason;
  };
  // The reasons count as the file does, from one: "f 1 2 9" is face 2 and its bad vertex is 9, not
  // the zero-based 8.
  const Case cases[] = {
      {"missing file", "", "not found (looked for /"},
      {"vertex beyond the list", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nf 1 2 9\n",
       "face 2 uses vertex 9 but the file has 3 vertices"},
      {"normal beyond the list", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nf 1//1 2//2 3//1\n",
       "face 1 uses normal 2 but the file has 1 normals"},
      {"UV beyond the list", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nf 1/1 2/1 3/5\n",
       "face 1 uses texture coordinate 5 but the file has 1 texture coordinates"},
      {"index zero", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n", "line 4"},
      {"a face of 300 corners", "v 0 0 0\nv 1 0 0\nv 0 1 0\n" + big + "\n",
       "a face has more than 255 corners"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s(false);
    const std::string path = c.text.empty() ? dir_ + "/absent.obj" : write("bad.obj", c.text);
    // The scene sets a valid triangle of its own, so the empty lists checked below show that a
    // failed read does not fall back to it.
    ASSERT_TRUE(s.load(scene(path, "nsides 1 1 UINT 3 vidxs 3 1 UINT 0 1 2 "
                                   "vlist 3 1 POINT 5 5 5 6 5 5 5 6 5")));
    host::Image img;
    ASSERT_TRUE(host::prepareScene());  // the rest of the scene still renders
    EXPECT_EQ(s.count(AI_SEVERITY_ERROR, "polymesh 'm': cannot read OBJ file '" + path + "': "),
              1);
    EXPECT_EQ(s.count(AI_SEVERITY_ERROR, c.reason), 1) << s.messages.back().text;
    for (const char* list : {"nsides", "vidxs", "nidxs", "uvidxs"})
      EXPECT_TRUE(uints(list).empty()) << list;
    for (const char* list : {"vlist", "nlist", "uvlist"}) EXPECT_TRUE(floats(list).empty()) << list;
  }
}

TEST_F(ObjMesh, AFileIsReadOncePerNameAcrossRenders) {
  Session s(false);
  // One file holds a triangle and the other a quad, so nsides alone tells which content the mesh
  // was built from.
  const std::string a = write("a.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  const std::string b = write("b.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n");
  ASSERT_TRUE(s.load(scene(a)));
  ASSERT_TRUE(host::prepareScene());
  EXPECT_EQ(uints("nsides"), std::vector<unsigned>{3});
  // Changing the file on disk does not matter until the name changes.
  write("a.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nf 1 2 4 3\n");
  // a.obj now holds a quad, so the 3 below can only come from the earlier read.
  ASSERT_TRUE(host::prepareScene());
  EXPECT_EQ(uints("nsides"), std::vector<unsigned>{3});
  // A changed filename is what makes the next prepareScene() read again; nsides then turns from 3
  // to 4.
  AiNodeSetStr(AiNodeLookUpByName("m"), "filename", b.c_str());
  ASSERT_TRUE(host::prepareScene());
  EXPECT_EQ(uints("nsides"), std::vector<unsigned>{4});
  EXPECT_EQ(s.warnings() + s.errors(), 0);
}

TEST_F(ObjMesh, AMeshFromAFileRendersAndSurvivesReleasedArrays) {
  // With preserve_scene_data off the arrays are given back after the build;
  // the next render keeps the geometry without reading the file again.
  Session s(false);
  const std::string path =
      write("quad.obj", "v -1 -1 0\nv 1 -1 0\nv 1 1 0\nv -1 1 0\nf 1 2 3 4\n");
  // The quad spans -1 to 1 and fills the orthographic view, and flat white does not depend on
  // light, so each channel of each pixel can be compared with exactly 1.
  ASSERT_TRUE(s.load("options { xres 4 yres 4 camera cam }\n"
                     "ortho_camera { name cam position 0 0 5 look_at 0 0 0 }\n"
                     "flat { name white color 1 1 1 }\n"
                     "polymesh { name m filename \"" + path + "\" shader white }\n"));
  // The second pass starts with the arrays already given back, so it shows that the geometry
  // itself was kept.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    host::Image img;
    ASSERT_TRUE(host::render(&img));
    for (size_t i = 0; i < img.rgba.size(); ++i) ASSERT_EQ(img.rgba[i], 1.0f);
    EXPECT_TRUE(uints("vidxs").empty());  // given back after the build
  }
  EXPECT_EQ(s.warnings() + s.errors(), 0);
}

// A large file is parsed in pieces on every core. Whatever the cut, the
// pieces must give the one-piece parse's lists and faces in the same order,
// and its exact errors (with the file's line numbers) and warnings.
TEST(ObjPieces, PiecesJoinToTheWholeParse) {
  // Every face's corner count, then every corner's indices, in order.
  auto flat = [](const host::ObjParse& p) {
    // Faces are joined across shapes because a cut may divide a group into more shapes than the
    // one-piece parse gives. Corner counts come first, then three indices per corner: a lone
    // triangle gives 1+9=10 numbers.
    std::vector<int> sides, corners;
    for (const tinyobj::shape_t& sh : p.shapes) {
      sides.insert(sides.end(), sh.mesh.num_face_vertices.begin(), sh.mesh.num_face_vertices.end());
      for (const tinyobj::index_t& i : sh.mesh.indices)
        corners.insert(corners.end(), {i.vertex_index, i.normal_index, i.texcoord_index});
    }
    sides.insert(sides.end(), corners.begin(), corners.end());
    return sides;
  };
  // Faces before and after the vertices they use, groups that run across
  // cuts, material and comment lines, Windows line ends, a line element.
  std::string forward = "# sheet\r\nmtllib m.mtl\r\no a\r\n";
  for (int i = 0; i < 40; ++i) {
    forward += "v " + std::to_string(i) + " 0.5 -" + std::to_string(i) + "\r\nvt 0." +
               std::to_string(i) + " 1\r\nvn 0 0 1\r\n";
    if (i >= 3) {
      // OBJ indices count from one, so c is the vertex just written. At i=3 the face is 1/1/1
      // 2/2/2 4/4/3, and the four vertices, UVs and normals it needs already exist.
      const std::string a = std::to_string(i - 2), b = std::to_string(i - 1),
                        c = std::to_string(i + 1);
      forward += "f " + a + "/" + a + "/1 " + b + "/" + b + "/2 " + c + "/" + c + "/3\r\n";
    }
    if (i % 9 == 0) forward += "g part" + std::to_string(i) + "\r\nusemtl x\r\n";
  }
  // The closing quad joins the last vertex to the first three, so a late piece has to refer to
  // data from the very start of the file.
  forward += "f 40/1/1 1/2/1 2/3/1 3/4/1\r\nl 1 2\r\n";
  std::string relative = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf -3 -2 -1\n";
  // A relative index depends on how many vertices stand before it in the whole file. At i=0 there
  // are four, so -1 -2 -3 mean zero-based 3, 2, 1.
  for (int i = 0; i < 20; ++i) relative += "v 0 0 " + std::to_string(i) + "\nf -1 -2 -3\n";
  // The bad line is the last one, so its line number equals the count of line ends, which the
  // error check at the end relies on.
  std::string zero = forward + "f 0 1 2\n";
  std::string degenerate = forward + "f 1 2\n";

  // text is a reference, so the strings above must outlive this table.
  const struct {
    const char* what;
    const std::string& text;
    bool sameShapes;  // the whole text went through the one-piece parse
  } cases[] = {
      {"indices across pieces", forward, false},
      {"relative indices", relative, true},
      {"index zero near the end", zero, true},
      {"a degenerate face", degenerate, true},
  };
  for (const auto& c : cases) {
    // A piece size one byte above the text's length leaves nothing to cut; this parse is the
    // reference for the others.
    const host::ObjParse whole = host::parseObjText(c.text, c.text.size() + 1);
    // One byte is less than any line here, the extreme case; the other sizes make the cuts fall at
    // different places among the lines and groups.
    for (size_t piece : {1, 17, 64, 300}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      const host::ObjParse cut = host::parseObjText(c.text, piece);
      EXPECT_EQ(cut.ok, whole.ok);
      EXPECT_EQ(cut.err, whole.err);
      EXPECT_EQ(cut.attrib.vertices, whole.attrib.vertices);
      EXPECT_EQ(cut.attrib.normals, whole.attrib.normals);
      EXPECT_EQ(cut.attrib.texcoords, whole.attrib.texcoords);
      EXPECT_EQ(flat(cut), flat(whole));
      // When the text really is parsed in pieces, the number of shapes and the warnings may differ
      // from the reference; only the lists, the errors and the order of the faces must agree.
      if (c.sameShapes) {
        EXPECT_EQ(cut.shapes.size(), whole.shapes.size());
        EXPECT_EQ(cut.warn, whole.warn);
      }
    }
  }
  // The error names the line of the file, not of a piece.
  EXPECT_NE(host::parseObjText(zero, 64).err.find(
                "line " + std::to_string(std::count(zero.begin(), zero.end(), '\n'))),
            std::string::npos)
      << host::parseObjText(zero, 64).err;
  // Two empty parses would also compare equal, so this makes sure that faces were there to
  // compare.
  EXPECT_FALSE(flat(host::parseObjText(forward, 64)).empty());
}

}  // namespace
