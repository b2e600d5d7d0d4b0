// Node metadata files: what they add to the node types, what they may not
// replace, how faults in them are reported, where they are found, and what
// --info makes of them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "test_support.h"
#include "metadata_files.h"
#include "typed_node.h"

using testing_support::CommandResult;
using testing_support::contains;
using testing_support::runCommand;
using testing_support::Session;

namespace {

std::string metaStr(const AtNodeEntry* e, const char* param, const char* key) {
  const char* v = nullptr;
  return AiMetaDataGetStr(e, param, key, &v) ? std::string(v) : std::string("(none)");
}

// A folder of its own for one test, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    char dir[] = "/tmp/ombrix_mtd_XXXXXX";
    if (::mkdtemp(dir)) path_ = dir;
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  std::string file(const std::string& name, const std::string& text) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

// The plug-in's seven types and every built-in one are described down to
// each parameter, from the files that ship with them.
TEST(NodeMetadata, EveryNodeTypeAndParameterHasADescription) {
  Session s;
  int pluginTypes = 0;
  for (const host::NodeTypeInfo& t : host::nodeTypes()) {
    SCOPED_TRACE(t.name);
    if (t.source != "built-in") ++pluginTypes;
    EXPECT_FALSE(t.desc.empty());
    for (const auto& p : t.params) EXPECT_FALSE(p.desc.empty()) << p.name;
  }
  EXPECT_EQ(pluginTypes, 7);
  EXPECT_EQ(s.warnings(), 0);
}

TEST(NodeMetadata, FileEntriesReachTheMetadataCallsBesideWhatTheTypesDeclare) {
  Session s;
  const AtNodeEntry* uber = AiNodeEntryLookUp("ombrix_uber");
  ASSERT_NE(uber, nullptr);
  EXPECT_EQ(metaStr(uber, "d_color", "desc"), "Colour of the diffuse lobe.");
  EXPECT_EQ(metaStr(uber, "d_color", "page"), "Diffuse");
  EXPECT_EQ(metaStr(uber, "sss_type1", "label.1"), "single-scattering trace");
  bool linkable = true;
  EXPECT_TRUE(AiMetaDataGetBool(uber, "sss_type1", "linkable", &linkable));
  EXPECT_FALSE(linkable);
  // A slider from the file where the node declares none ...
  float lo = 0.0f, hi = 0.0f;
  EXPECT_TRUE(AiMetaDataGetFlt(uber, "sss_ss_g1", "softmin", &lo));
  EXPECT_TRUE(AiMetaDataGetFlt(uber, "sss_ss_g1", "softmax", &hi));
  EXPECT_EQ(lo, -1.0f);
  EXPECT_EQ(hi, 1.0f);
  // ... while the node's own range stays as declared.
  EXPECT_TRUE(AiMetaDataGetFlt(uber, "d_roughness", "max", &hi));
  EXPECT_EQ(hi, 1.0f);
  bool bump = false;
  EXPECT_TRUE(AiMetaDataGetBool(uber, nullptr, "maya.supports_bump", &bump));
  EXPECT_TRUE(bump);

  // An integral bound of an integer parameter reads as an integer, as the
  // types publish their own.
  const AtNodeEntry* options = AiNodeEntryLookUp("options");
  int samples = 0;
  EXPECT_TRUE(AiMetaDataGetInt(options, "AA_samples", "softmax", &samples));
  EXPECT_EQ(samples, 8);
  // The built-in file's description of the options type does not replace
  // the one the type declares.
  EXPECT_EQ(metaStr(options, nullptr, "desc"), "render options");
  EXPECT_EQ(metaStr(options, "xres", "page"), "Image");

  host::NodeTypeInfo info;
  ASSERT_TRUE(host::nodeTypeInfo("ombrix_uber", &info));
  EXPECT_FALSE(info.desc.empty());
  const auto& type1 = info.params[11];
  ASSERT_EQ(type1.name, "sss_type1");
  EXPECT_EQ(type1.page, "Subsurface");
  ASSERT_EQ(type1.labels.size(), 3u);
  EXPECT_EQ(type1.labels[0].first, 0);
  EXPECT_EQ(type1.labels[0].second, "point-cloud Gaussian lookup");
}

TEST(NodeMetadata, DeclaredEntriesStayAndALaterFileReplacesAnEarlierOne) {
  Session s(false);
  ASSERT_TRUE(typed_node::registerType());
  const AtNodeEntry* e = AiNodeEntryLookUp("typed");
  EXPECT_EQ(host::loadMetadataString("[node typed]\ndesc \"from a file\"\n"
                                     "[attr flt]\nsoftmax 5\npage \"First\"\n"
                                     "[attr int]\nlabel.-1 \"off\"\nlabel.3 \"three\"\n",
                                     "a.mtd"),
            0);
  float f = 0.0f;
  EXPECT_TRUE(AiMetaDataGetFlt(e, "flt", "softmax", &f));
  EXPECT_EQ(f, 2.0f);  // declared by the type
  EXPECT_EQ(metaStr(e, nullptr, "desc"), "every kind of parameter");
  EXPECT_EQ(metaStr(e, "flt", "page"), "First");
  EXPECT_EQ(host::loadMetadataString("[node typed]\n[attr flt]\npage \"Second\"\n", "b.mtd"), 0);
  EXPECT_EQ(metaStr(e, "flt", "page"), "Second");
  EXPECT_EQ(metaStr(e, "int", "label.-1"), "off");

  host::NodeTypeInfo info;
  ASSERT_TRUE(host::nodeTypeInfo("typed", &info));
  const auto& labels = info.params[typed_node::kInt].labels;
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0], std::make_pair(-1, std::string("off")));
  EXPECT_EQ(labels[1], std::make_pair(3, std::string("three")));
  EXPECT_EQ(s.warnings(), 0);
}

// Each fault is one warning naming the text and its line; the line is
// skipped and the lines after it are still read (the last line of every
// case sets flt's page, which must arrive unless the fault spoils its
// section).
TEST(NodeMetadata, FaultsAreWarningsWithTheLineAndTheRestIsRead) {
  struct Case {
    const char* text;
    int line;
    const char* says;
    bool pageArrives;
  };
  const std::string longLine = "desc \"" + std::string(host::kMaxMetadataLineBytes, 'x') + "\"";
  const char nulText[] = "[node typed]\n[attr flt]\ndesc \"a\0b\"\npage \"P\"\n";
  const std::string withNul(nulText, sizeof nulText - 1);
  const Case cases[] = {
      {"[node typed]\n[attr flt]\ndesc 12\npage \"P\"\n", 3, "desc wants a string", true},
      {"[node typed]\n[attr flt]\ndesc \"open\npage \"P\"\n", 3, "no closing quote", true},
      {"[node typed]\n[attr flt]\ndesc \"a\" b\npage \"P\"\n", 3, "after its closing quote", true},
      {"[node typed]\n[attr flt]\ndesc \"  \"\npage \"P\"\n", 3, "desc is empty", true},
      {"[node typed]\n[attr flt]\nsoftmax high\npage \"P\"\n", 3, "softmax wants a number", true},
      {"[node typed]\n[attr flt]\nsoftmin 1e999\npage \"P\"\n", 3, "softmin wants a number", true},
      {"[node typed]\n[attr flt]\nlinkable yes\npage \"P\"\n", 3, "wants true or false", true},
      {"[node typed]\n[attr flt]\nlabel.0 \"zero\"\npage \"P\"\n", 3, "not an integer", true},
      {"[node typed]\n[attr flt]\ncustom\npage \"P\"\n", 3, "custom has no value", true},
      {"[node typed]\n[attr flt]\n=x 1\npage \"P\"\n", 3, "is not a key", true},
      {"[node typed]\n[attr flt]\nother what?\npage \"P\"\n", 3, "not a quoted string", true},
      {"[node typed]\n[attr flt]\npage \"P\"\npage \"Q\"\n", 4, "given twice", true},
      {"[node typed]\npage \"N\"\n[attr flt]\npage \"P\"\n", 2, "belongs to a parameter", true},
      {"page \"N\"\n[node typed]\n[attr flt]\npage \"P\"\n", 1, "before any [node", true},
      {"[attr flt]\npage \"N\"\n[node typed]\n[attr flt]\npage \"P\"\n", 1, "before any [node",
       true},
      {"[node typed]\n[attr flt]\n[attr fltt]\npage \"P\"\n", 3, "did you mean 'flt'", false},
      {"[node nope]\n[attr flt]\npage \"P\"\n", 1, "no node type 'nope'", false},
      {"[node typed]\n[attr flt\npage \"P\"\n", 2, "malformed section", false},
      {"[node typed]\n[param flt]\npage \"P\"\n", 2, "malformed section", false},
      {withNul.c_str(), 3, "NUL byte", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Session s(false);
    ASSERT_TRUE(typed_node::registerType());
    const std::string text = c.text == withNul.c_str() ? withNul : std::string(c.text);
    EXPECT_EQ(host::loadMetadataString(text, "bad.mtd"), 1);
    EXPECT_EQ(s.count(AI_SEVERITY_WARNING, "bad.mtd:" + std::to_string(c.line) + ": "), 1);
    EXPECT_EQ(s.count(AI_SEVERITY_WARNING, c.says), 1);
    EXPECT_EQ(metaStr(AiNodeEntryLookUp("typed"), "flt", "page"), c.pageArrives ? "P" : "(none)");
  }
  {
    Session s(false);
    ASSERT_TRUE(typed_node::registerType());
    EXPECT_EQ(host::loadMetadataString("[node typed]\n[attr flt]\n" + longLine + "\npage \"P\"\n",
                                       "long.mtd"),
              1);
    EXPECT_EQ(s.count(AI_SEVERITY_WARNING, "long.mtd:3: the line is longer than"), 1);
    EXPECT_EQ(metaStr(AiNodeEntryLookUp("typed"), "flt", "page"), "P");
  }
}

// Far more entries than any node has parameters for stop at a bound, so
// that a hostile file cannot fill the metadata without end.
TEST(NodeMetadata, EntriesPerParameterAreBounded) {
  Session s(false);
  ASSERT_TRUE(typed_node::registerType());
  std::string text = "[node typed]\n[attr int]\n";
  for (int i = 0; i < 1000; ++i) text += "label." + std::to_string(i) + " \"v\"\n";
  EXPECT_EQ(host::loadMetadataString(text, "many.mtd"),
            1000 - static_cast<int>(host::kMaxMetadataEntriesPerParameter));
  host::NodeTypeInfo info;
  ASSERT_TRUE(host::nodeTypeInfo("typed", &info));
  EXPECT_EQ(info.params[typed_node::kInt].labels.size(), host::kMaxMetadataEntriesPerParameter);
}

// NAME.mtd beside NAME.so, every *.mtd of a scanned folder, a file named on
// its own; what is not a readable regular file of bounded size is a warning.
TEST(NodeMetadata, FilesAreFoundBesideLibrariesAndInPluginFolders) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string lib = dir.path() + "/ombrix_shaders.so";
  ASSERT_EQ(::symlink(OMBRIX_PLUGIN_FILE, lib.c_str()), 0);
  dir.file("ombrix_shaders.mtd", "[node ombrix_bump]\ndesc \"beside\"\n");
  dir.file("extra.mtd", "[node testshader]\n[attr param_scalar_1]\npage \"Extra\"\n");
  const std::string alone = dir.file("alone.txt.mtd", "[node flat]\n[attr color]\npage \"Alone\"\n");
  ASSERT_EQ(::mkfifo((dir.path() + "/pipe.mtd").c_str(), 0600), 0);
  {
    Session s(false);
    ASSERT_TRUE(host::loadPlugins(lib));  // the file beside it, not the folder's others
    EXPECT_EQ(metaStr(AiNodeEntryLookUp("ombrix_bump"), nullptr, "desc"), "beside");
    EXPECT_EQ(metaStr(AiNodeEntryLookUp("testshader"), "param_scalar_1", "page"), "(none)");
    EXPECT_TRUE(host::loadPlugins(alone));
    EXPECT_EQ(metaStr(AiNodeEntryLookUp("flat"), "color", "page"), "Alone");
    EXPECT_EQ(s.warnings(), 0);
  }
  {
    Session s(false);
    EXPECT_TRUE(host::loadPlugins(dir.path()));  // a pipe does not hold it up
    EXPECT_EQ(metaStr(AiNodeEntryLookUp("ombrix_bump"), nullptr, "desc"), "beside");
    EXPECT_EQ(metaStr(AiNodeEntryLookUp("testshader"), "param_scalar_1", "page"), "Extra");
    EXPECT_EQ(s.count(AI_SEVERITY_WARNING, "pipe.mtd': it is not a regular file"), 1);
    // Read once a session, however often the folder is named.
    EXPECT_TRUE(host::loadPlugins(dir.path()));
    EXPECT_EQ(s.warnings(), 1);
  }
  {
    Session s(false);
    const std::string big = dir.path() + "/big.mtd";
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(host::kMaxMetadataFileBytes) + 1), 0);
    ::close(fd);
    EXPECT_FALSE(host::loadMetadataFile(big));
    EXPECT_EQ(s.count(AI_SEVERITY_WARNING, "is larger than 4 MB"), 1);
    EXPECT_FALSE(host::loadMetadataFile(dir.path() + "/missing.mtd"));
    EXPECT_EQ(s.count(AI_SEVERITY_WARNING, "missing.mtd"), 1);
  }
}

// ---- the listing --------------------------------------------------------------------------

CommandResult render(const std::string& args, const std::string& env = "") {
  return runCommand("env -u OMBRIX_PLUGIN_PATH " + env + " " OMBRIX_RENDER_EXE " " + args);
}

TEST(NodeMetadataListing, InfoGroupsParametersByPageWithDescriptionsAndLabels) {
  const CommandResult r = render("--info ombrix_uber");
  ASSERT_EQ(r.code, 0) << r.output;
  const std::string& o = r.output;
  const size_t diffuse = o.find("\n  [Diffuse]\n"), subsurface = o.find("\n  [Subsurface]\n");
  ASSERT_NE(diffuse, std::string::npos) << o;
  ASSERT_NE(subsurface, std::string::npos);
  EXPECT_LT(diffuse, subsurface);
  // The row keeps its columns; the description and labels follow it.
  EXPECT_TRUE(contains(o, "      1  FLOAT    d_scale                  0.8   min=0 softmax=1\n"
                          "           Weight of the diffuse lobe")) << o;
  EXPECT_TRUE(contains(o, "     11  INT      sss_type1                0   linkable=false\n"
                          "           Method of subsurface layer 1.\n"
                          "             0: point-cloud Gaussian lookup\n"
                          "             1: single-scattering trace\n"));
  EXPECT_FALSE(contains(o, "desc=")) << "descriptions are not repeated in the row";
  EXPECT_FALSE(contains(o, "WARNING"));

  const CommandResult md = render("--info ombrix_uber --format markdown -v 1");
  ASSERT_EQ(md.code, 0) << md.output;
  EXPECT_EQ(md.output.rfind("# ombrix_uber\n\n*shader, output RGBA, from the plug-in "
                            "`ombrix_shaders.so`*\n", 0), 0u) << md.output;
  EXPECT_TRUE(contains(md.output, "## Diffuse\n\n| # | parameter | type | default | range |"));
  EXPECT_TRUE(contains(md.output, "| 11 | `sss_type1` | INT | `0` |  | Method of subsurface layer "
                                  "1.<br>`0`: point-cloud Gaussian lookup<br>"));
  EXPECT_TRUE(contains(render("--info --format markdown -v 1").output, "| [`ombrix_uber`](ombrix_uber.md) |"));

  EXPECT_EQ(render("--info ombrix_uber --format html").code, 2);
  EXPECT_EQ(render("scene.ass -o x.exr --format markdown").code, 2);
}

// A broken file on the plug-in path is reported and the plug-in still loads.
TEST(NodeMetadataListing, ABrokenFileOnThePluginPathIsAWarning) {
  TempDir dir;
  const std::string broken = dir.file("broken.mtd", "[node ombrix_uber]\n[attr d_colour]\n");
  const CommandResult r = render("--info ombrix_uber", "OMBRIX_PLUGIN_PATH=" + dir.path());
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(contains(r.output, broken + ":2: node type 'ombrix_uber' has no parameter "
                                          "'d_colour' (did you mean 'd_color'?)")) << r.output;
  EXPECT_TRUE(contains(r.output, "Colour of the diffuse lobe."));
}
