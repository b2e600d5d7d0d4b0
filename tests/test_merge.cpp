// Merging tiles: four region renders paste into the full render bit for bit;
// gaps, overlaps and mismatched tiles are errors that name the tiles and
// write nothing.
#include <dirent.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "tile_merge.h"

using testing_support::exists;
using testing_support::readFloats;
using testing_support::Session;
using testing_support::setRegion;

namespace {

// Both corners belong to the box, so {0, 0, 17, 12} is 18 by 13 pixels and its right neighbour
// starts at x 18. The four tiles below add up to 18 + 22 columns and 13 + 17 rows, which is the 40
// by 30 image.
struct Box {
  int x0, y0, x1, y1;
};
// An uneven 2 x 2 split, off the bucket grid.
const Box kTiles[] = {{0, 0, 17, 12}, {18, 0, 39, 12}, {0, 13, 17, 29}, {18, 13, 39, 29}};

// Renders the scene whole and as the four tiles once for every test.
class Merge : public ::testing::Test {
 protected:
  // The order of renders matters because they share one scene: the full image comes before any
  // region is set, and the change of resolution comes last so that it cannot reach the other
  // files. The session ends with this function; the tests work from the files alone.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/ombrix_merge_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Session s;
    ASSERT_TRUE(s.load(testing_support::tileScene(40, 30)));
    host::Image img;
    ASSERT_TRUE(host::render(&img));
    ASSERT_TRUE(host::writeImage(img, path("full.exr")));
    for (int i = 0; i < 4; ++i) {
      setRegion(kTiles[i].x0, kTiles[i].y0, kTiles[i].x1, kTiles[i].y1);
      ASSERT_TRUE(host::render(&img));
      ASSERT_TRUE(host::writeImage(img, tile(i)));
      if (i == 0) {  // the same tile, as an interrupted render would mark it
        auto in = OIIO::ImageInput::open(tile(0));
        ASSERT_TRUE(in);
        OIIO::ImageSpec spec = in->spec();
        std::vector<float> px(static_cast<size_t>(spec.image_pixels()) * spec.nchannels);
        ASSERT_TRUE(in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, px.data()));
        // The spec is a copy of tile 0's header, window included, and the pixels are unchanged.
        // This attribute is therefore the only reason for the merge to refuse the file.
        spec.attribute("ombrix:interrupted", 1);
        auto out = OIIO::ImageOutput::create(path("interrupted.exr"));
        ASSERT_TRUE(out && out->open(path("interrupted.exr"), spec) &&
                    out->write_image(OIIO::TypeDesc::FLOAT, px.data()) && out->close());
      }
      if (i == 3) {  // the same tile with fewer channels
        // With a single channel the reduced file would match the real tile and the channel case
        // would test nothing.
        ASSERT_GT(img.channelNames.size(), 1u);
        ASSERT_TRUE(host::writeImage(img, path("few_channels.exr"), {img.channelNames[0]}));
      }
    }
    // This region reaches into all four tiles. Against tile 0, which ends at x 17 and y 12, the
    // shared part is x 10..17 and y 5..12, the numbers expected in the overlap message.
    setRegion(10, 5, 25, 20);
    ASSERT_TRUE(host::render(&img));
    ASSERT_TRUE(host::writeImage(img, path("middle.exr")));
    // One more column makes this tile part of a 41 by 30 image. Its region starts at the same
    // corner as tile 3 and runs to the new last column, x 40.
    AiNodeSetInt(AiUniverseGetOptions(), "xres", 41);
    setRegion(18, 13, 40, 29);
    ASSERT_TRUE(host::render(&img));
    ASSERT_TRUE(host::writeImage(img, path("wider.exr")));
  }
  static void TearDownTestSuite() {
    // Names of files that are already gone do no harm here. A new file made by the suite must be
    // added to this list, or rmdir will find the folder not empty and leave it.
    for (const char* f : {"full.exr", "tile0.exr", "tile1.exr", "tile2.exr", "tile3.exr",
                          "few_channels.exr", "middle.exr", "wider.exr", "merged.exr",
                          "interrupted.exr"})
      std::remove(path(f).c_str());
    rmdir(dir_.c_str());
  }
  static std::string path(const std::string& name) { return dir_ + "/" + name; }
  static std::string tile(int i) { return path("tile" + std::to_string(i) + ".exr"); }
  static std::string dir_;
};
std::string Merge::dir_;

TEST_F(Merge, FourTilesEqualTheFullRender) {
  // Any order of the tiles; in one band of rows and in two (16 + 14 rows,
  // the lower tiles crossing from one into the other).
  for (size_t bandBytes : {size_t(64) << 20, size_t(1)}) {
    SCOPED_TRACE(bandBytes);
    std::string error;
    // A budget of 64 MiB holds the whole image in one band. A budget of one byte is less than a
    // row and gives the 16-row band, so the lower tiles, which start at row 13, are split between
    // rows 15 and 16.
    ASSERT_TRUE(host::mergeTiles(path("merged.exr"), {tile(3), tile(0), tile(2), tile(1)}, &error,
                                 bandBytes))
        << error;
    OIIO::ImageSpec full, merged;
    std::vector<float> a, b;
    ASSERT_TRUE(readFloats(path("full.exr"), &full, &a));
    ASSERT_TRUE(readFloats(path("merged.exr"), &merged, &b));
    EXPECT_EQ(merged.x, 0);
    EXPECT_EQ(merged.y, 0);
    EXPECT_EQ(merged.width, 40);
    EXPECT_EQ(merged.height, 30);
    EXPECT_EQ(merged.full_width, 40);
    EXPECT_EQ(merged.full_height, 30);
    EXPECT_EQ(merged.channelnames, full.channelnames);
    float tileSeconds = 0.0f;
    for (int i = 0; i < 4; ++i) {
      auto in = OIIO::ImageInput::open(tile(i));
      ASSERT_TRUE(in);
      // The default of -100 pulls the sum far down if a tile lacks the attribute, so the check for
      // a positive sum catches it.
      tileSeconds += in->spec().get_float_attribute("ombrix:render_time", -100.0f);
    }
    EXPECT_GT(tileSeconds, 0.0f);
    // The tiles are merged in another order than they are added here, and float sums can differ in
    // the last bits, hence a comparison with a small tolerance.
    EXPECT_FLOAT_EQ(merged.get_float_attribute("ombrix:render_time"), tileSeconds);
    // More than four channels means that the comparison below covers more than a plain RGBA image.
    EXPECT_GT(full.nchannels, 4);
    ASSERT_EQ(a.size(), b.size());
    // Comparing bytes is stricter than comparing floats: 0 and -0 count as different, and a NaN
    // matches only the same bits. The equal sizes asserted above keep the read within both
    // buffers.
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
    std::remove(path("merged.exr").c_str());
  }
}

// A name near the file-name limit: the temporary name beside it is
// shortened to fit, and nothing but the merged image is left behind.
TEST_F(Merge, LongOutputNameFitsItsTemporaryName) {
  // With a usual limit of 255 bytes for a name, adding the five characters of ".tmp-" already uses
  // up the room, so anything after them needs the base name cut.
  const std::string name = std::string(246, 'm') + ".exr";  // 250 characters
  std::string error;
  ASSERT_TRUE(host::mergeTiles(path(name), {tile(0), tile(1), tile(2), tile(3)}, &error)) << error;
  EXPECT_TRUE(exists(path(name)));
  std::remove(path(name).c_str());
  DIR* dir = opendir(dir_.c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent* e = readdir(dir))
    EXPECT_EQ(std::string(e->d_name).find(".tmp-"), std::string::npos) << e->d_name;
  closedir(dir);
}

TEST_F(Merge, FaultsNameTheTilesAndWriteNothing) {
  // Each string in says must occur somewhere in the error text. In the gap case tiles 0 and 1 fill
  // rows 0..12 and tile 2 fills only x 0..17 below them, so the first open run is x 18..39 of row
  // 13.
  const struct {
    const char* what;
    std::vector<std::string> tiles;
    std::vector<std::string> says;
  } cases[] = {
      {"a gap", {tile(0), tile(1), tile(2)}, {"no tile covers pixels x 18..39 of row 13"}},
      {"an overlap",
       {tile(0), tile(1), path("middle.exr"), tile(2), tile(3)},
       {"'" + tile(0) + "' and '" + path("middle.exr") + "' overlap (x 10..17, y 5..12)"}},
      {"a channel list",
       {tile(0), tile(1), tile(2), path("few_channels.exr")},
       {"'" + path("few_channels.exr") + "' and '" + tile(0) + "' have different channels"}},
      {"another image",
       {tile(0), tile(1), tile(2), path("wider.exr")},
       {"'" + path("wider.exr") + "' and '" + tile(0) + "' are parts of different images"}},
      {"a missing file", {tile(0), path("nothing.exr")}, {"cannot read tile", "nothing.exr"}},
      {"an interrupted render",
       {path("interrupted.exr"), tile(1), tile(2), tile(3)},
       {"'" + path("interrupted.exr") + "' is an interrupted render"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(host::mergeTiles(path("merged.exr"), c.tiles, &error));
    for (const std::string& s : c.says) EXPECT_NE(error.find(s), std::string::npos) << error;
    // This relies on the other tests deleting the merged.exr they write, since the suite shares
    // one folder.
    EXPECT_FALSE(exists(path("merged.exr")));
  }
}

TEST_F(Merge, CommandLine) {
  // The arguments are joined with spaces and not quoted, which works because the folder and file
  // names contain none.
  auto merge = [](const std::string& args) {
    return testing_support::runCommand(std::string(OMBRIX_MERGE_EXE) + " " + args);
  };
  const auto whole = merge("-o " + path("merged.exr") + " " + tile(0) + " " + tile(1) + " " +
                           tile(2) + " " + tile(3));
  EXPECT_EQ(whole.code, 0) << whole.output;
  EXPECT_TRUE(exists(path("merged.exr")));
  std::remove(path("merged.exr").c_str());
  const auto gap = merge("-o " + path("merged.exr") + " " + tile(0));
  // The exit code tells the failures apart: 1 when the tiles cannot be merged, 2 when the command
  // line itself is incomplete.
  EXPECT_EQ(gap.code, 1);
  EXPECT_NE(gap.output.find("no tile covers"), std::string::npos) << gap.output;
  EXPECT_NE(gap.output.find("nothing written"), std::string::npos) << gap.output;
  EXPECT_FALSE(exists(path("merged.exr")));
  const auto noOutput = merge(tile(0));
  EXPECT_EQ(noOutput.code, 2);
  EXPECT_NE(noOutput.output.find("no output given"), std::string::npos) << noOutput.output;
}

// Cover checks on hand-made windows: the gap is found wherever it starts.
TEST(TileCover, FindsGapsOverlapsAndStrayWindows) {
  using host::TileWindow;
  // These windows are x, y, width and height, unlike the inclusive corners of Box above, so the
  // display covers pixels 0..9 both ways.
  const TileWindow display{0, 0, 10, 10};
  // In the column case the right-hand tiles cover rows 0..3 and 6..9, and the first open row, 4,
  // is the one named. In the last case x 8 plus width 3 ends at 10, one past the display; that
  // window also overlaps the first tile, yet the stray window is what must be reported.
  const struct {
    const char* what;
    std::vector<TileWindow> windows;
    std::string says;  // empty: covered
  } cases[] = {
      {"one tile", {{0, 0, 10, 10}}, ""},
      {"bricks", {{0, 0, 4, 5}, {4, 0, 6, 5}, {0, 5, 7, 5}, {7, 5, 3, 5}}, ""},
      {"a hole in the middle of a column",
       {{0, 0, 5, 10}, {5, 0, 5, 4}, {5, 6, 5, 4}},
       "no tile covers pixels x 5..9 of row 4"},
      {"a hole between two tiles of one row",
       {{0, 0, 3, 10}, {7, 0, 3, 10}, {3, 0, 4, 9}},
       "no tile covers pixels x 3..6 of row 9"},
      {"a corner overlap", {{0, 0, 6, 6}, {5, 5, 5, 5}, {0, 6, 5, 4}}, "overlap (x 5..5, y 5..5)"},
      {"outside",
       {{0, 0, 10, 10}, {8, 9, 3, 1}},
       "'t2': its pixels (x 8..10, y 9..9) are not inside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    for (size_t i = 0; i < c.windows.size(); ++i) names.push_back("t" + std::to_string(i + 1));
    const std::string error = host::tileCoverError(display, c.windows, names);
    // Searching for an empty string succeeds in any text, so the covered cases need an exact
    // comparison with "".
    if (c.says.empty())
      EXPECT_EQ(error, "");
    else
      EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

}  // namespace
