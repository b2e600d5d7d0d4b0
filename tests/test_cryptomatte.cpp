// ID mattes, the pure parts: the hash against published vectors and a
// second implementation (tests/data/murmur3_vectors.py), the float-ID rule,
// the manifest's JSON both ways, and ranking a pixel's IDs by coverage.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "cryptomatte.h"

using namespace host::crypto;

namespace {

TEST(Murmur3, MatchesPublishedVectorsAndASecondImplementation) {
  // From tests/data/murmur3_vectors.py; "", "Hello, world!" and the fox
  // are the published vectors of the reference implementation.
  const struct {
    const char* text;
    uint32_t seed, hash, id;
  } kCases[] = {
      {"", 0x00000000, 0x00000000, 0x00800000},
      {"", 0x00000001, 0x514e28b7, 0x514e28b7},
      {"", 0xffffffff, 0x81f16f39, 0x81f16f39},
      {"a", 0x00000000, 0x3c2569b2, 0x3c2569b2},
      {"abc", 0x00000000, 0xb3dd93fa, 0xb3dd93fa},
      {"abcd", 0x00000000, 0x43ed676a, 0x43ed676a},
      {"Hello, world!", 0x000004d2, 0xfaf6cdb3, 0xfaf6cdb3},
      {"The quick brown fox jumps over the lazy dog", 0x00000000, 0x2e4ff723, 0x2e4ff723},
      {"crypto_object", 0x00000000, 0xf834d0a6, 0xf834d0a6},
      {"ground", 0x00000000, 0xc5b51ede, 0xc5b51ede},
      {"caf\xc3\xa9", 0x00000000, 0x241c0f08, 0x241c0f08},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("'") + c.text + "' seed " + std::to_string(c.seed));
    EXPECT_EQ(murmur3(c.text, std::strlen(c.text), c.seed), c.hash);
    EXPECT_EQ(idBits(idOfHash(c.hash)), c.id);
  }
  EXPECT_EQ(idBits(idOfName("ground")), 0xc5b51edeu);
  EXPECT_EQ(layerKey("crypto_object"), "f834d0a");
  EXPECT_EQ(layerKey("crypto_material"), "bda530a");
  EXPECT_EQ(hex8(0x00ab00cdu), "00ab00cd");
}

TEST(FloatIds, KeepTheExponentAwayFromZeroAndInfinity) {
  const struct {
    uint32_t hash, id;
  } kCases[] = {
      {0x00000000, 0x00800000},  // zero
      {0x007fffff, 0x00ffffff},  // a denormal
      {0x80000001, 0x80800001},  // negative zero's neighbour
      {0x7f800000, 0x7f000000},  // infinity
      {0x7fffffff, 0x7f7fffff},  // a NaN
      {0xffc00000, 0xff400000},  // a negative NaN
      {0x3f800000, 0x3f800000},  // 1.0 stays
  };
  for (const auto& c : kCases) {
    const float id = idOfHash(c.hash);
    EXPECT_EQ(idBits(id), c.id) << std::hex << c.hash;
    EXPECT_TRUE(std::isnormal(id)) << std::hex << c.hash;
  }
}

TEST(Manifest, WritesCanonicalJsonThatReadsBack) {
  Manifest m;
  addName(&m, "b/shape");
  addName(&m, "a \"quoted\" \\ name");
  addName(&m, "tab\there\x01");
  addName(&m, "caf\xc3\xa9");
  const std::string json = manifestJson(m);
  EXPECT_EQ(json.find("\"a \\\"quoted\\\" \\\\ name\":\""), 1u) << json;
  EXPECT_NE(json.find("tab\\u0009here\\u0001"), std::string::npos) << json;
  EXPECT_NE(json.find("\"b/shape\":\"" + hex8(idBits(idOfName("b/shape"))) + "\""),
            std::string::npos);
  Manifest back;
  std::string why;
  ASSERT_TRUE(parseManifest(json, &back, &why)) << why;
  EXPECT_EQ(back, m);
  EXPECT_EQ(manifestJson(Manifest()), "{}");
}

TEST(Manifest, ReadsOtherWritersJson) {
  Manifest m;
  std::string why;
  ASSERT_TRUE(parseManifest(" {\n \"a\\/b\" : \"00000001\",\t\"\\u00e9\\ud83d\\ude00\":\"0000ffff\" } ",
                            &m, &why))
      << why;
  EXPECT_EQ(m.at("a/b"), "00000001");
  EXPECT_EQ(m.at("\xc3\xa9\xf0\x9f\x98\x80"), "0000ffff");
  ASSERT_TRUE(parseManifest("{\"a\":\"1\",\"a\":\"1\"}", &m, &why)) << why;  // the same twice
  EXPECT_EQ(m.size(), 1u);
}

TEST(Manifest, RefusesWhatIsNotAFlatObjectOfStrings) {
  const char* kBad[] = {
      "",                           // nothing
      "[]",                         // not an object
      "{\"a\":{\"b\":\"c\"}}",      // nested
      "{\"a\":1}",                  // a number
      "{\"a\":\"1\",}",             // a trailing comma
      "{\"a\":\"1\"} x",            // text after it
      "{\"a\":\"1\",\"a\":\"2\"}",  // one name, two IDs
      "{\"a\":\"1",                 // cut short
      "{\"a\\q\":\"1\"}",           // a bad escape
      "{\"\\ud800\":\"1\"}",        // a lone surrogate
      "{\"a\nb\":\"1\"}",           // a raw control character
  };
  for (const char* text : kBad) {
    Manifest m;
    std::string why;
    EXPECT_FALSE(parseManifest(text, &m, &why)) << text;
    EXPECT_FALSE(why.empty()) << text;
  }
}

TEST(IdCoverage, SumsByIdAndRanksByCoverage) {
  const float a = idOfName("a"), b = idOfName("b"), c = idOfName("c");
  IdCoverage cov;
  cov.add(a, 0.25f);
  cov.add(b, 1.0f);
  cov.add(a, 0.5f);
  cov.add(c, 0.75f);  // ties with a: the smaller ID bits first
  float out[8];
  std::fill(out, out + 8, -1.0f);
  cov.resolve(0.5f, 4, out);
  const bool aFirst = idBits(a) < idBits(c);
  EXPECT_EQ(idBits(out[0]), idBits(b));
  EXPECT_FLOAT_EQ(out[1], 0.5f);
  EXPECT_EQ(idBits(out[2]), idBits(aFirst ? a : c));
  EXPECT_EQ(idBits(out[4]), idBits(aFirst ? c : a));
  EXPECT_FLOAT_EQ(out[3], 0.375f);
  EXPECT_FLOAT_EQ(out[5], 0.375f);
  EXPECT_EQ(out[6], 0.0f);  // past the IDs seen
  EXPECT_EQ(out[7], 0.0f);

  // Fewer ranks than IDs: the strongest only.
  cov.resolve(1.0f, 1, out);
  EXPECT_EQ(idBits(out[0]), idBits(b));
}

TEST(IdCoverage, HoldsABoundedNumberOfIds) {
  IdCoverage cov;
  for (size_t i = 0; i < IdCoverage::kMaxIds; ++i)
    cov.add(idOfName("n" + std::to_string(i)), 1.0f + static_cast<float>(i));
  cov.add(idOfName("weak"), 0.5f);  // lighter than all: passed over
  EXPECT_EQ(cov.size(), IdCoverage::kMaxIds);
  cov.add(idOfName("strong"), 100.0f);  // takes the weakest's place
  EXPECT_EQ(cov.size(), IdCoverage::kMaxIds);
  float out[2];
  cov.resolve(1.0f, 1, out);
  EXPECT_EQ(idBits(out[0]), idBits(idOfName("strong")));
  bool n0 = false;
  for (const auto& e : cov.entries()) n0 = n0 || idBits(e.id) == idBits(idOfName("n0"));
  EXPECT_FALSE(n0);
}

}  // namespace
