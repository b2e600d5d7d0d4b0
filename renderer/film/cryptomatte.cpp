// ID mattes: the hash, hex text, the manifest's JSON and the ranking of a
// pixel's IDs (see cryptomatte.h).
#include "film/cryptomatte.h"

#include <algorithm>
#include <cstdio>

namespace host {
namespace crypto {

namespace {
// Needs r within 1..31, since a shift by 32 is undefined; the calls below use 13 and 15.
inline uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
}  // namespace

// Mixes whole 4-byte blocks into h first, then the 0 to 3 bytes left over, then the length, and
// finally scrambles the bits. IDs and metadata keys both derive from the result, so any change to
// a constant or step changes every matte's IDs.
uint32_t murmur3(const void* data, size_t len, uint32_t seed) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  const size_t nblocks = len / 4;
  const uint32_t c1 = 0xcc9e2d51u, c2 = 0x1b873593u;
  uint32_t h = seed;
  for (size_t i = 0; i < nblocks; ++i) {
    // Built byte by byte, lowest first, so the hash is the same on machines of either byte order
    // and data needs no alignment.
    uint32_t k = static_cast<uint32_t>(p[4 * i]) | static_cast<uint32_t>(p[4 * i + 1]) << 8 |
                 static_cast<uint32_t>(p[4 * i + 2]) << 16 |
                 static_cast<uint32_t>(p[4 * i + 3]) << 24;
    k *= c1;
    k = rotl(k, 15);
    k *= c2;
    h ^= k;
    h = rotl(h, 13);
    h = h * 5 + 0xe6546b64u;
  }
  const unsigned char* tail = p + nblocks * 4;
  uint32_t k = 0;
  // Falls through so that the leftover bytes gather in k before case 1 mixes them in once. A
  // length that is a multiple of 4 matches no case and leaves h alone.
  switch (len & 3) {
    case 3: k ^= static_cast<uint32_t>(tail[2]) << 16; [[fallthrough]];
    case 2: k ^= static_cast<uint32_t>(tail[1]) << 8; [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= c1;
      k = rotl(k, 15);
      k *= c2;
      h ^= k;
  }
  h ^= static_cast<uint32_t>(len);
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

std::string hex8(uint32_t v) {
  // Eight digits and the terminating zero; the zero padding keeps the width fixed, which layerKey
  // and the manifest rely on.
  char text[9];
  std::snprintf(text, sizeof text, "%08x", v);
  return text;
}

namespace {

void appendJsonString(std::string* out, const std::string& s) {
  out->push_back('"');
  for (const char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
    // characters below, so UTF-8 text would be escaped.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(ch);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      *out += esc;
    } else {
      out->push_back(ch);  // UTF-8 passes as it is
    }
  }
  out->push_back('"');
}

// A reader of the JSON that manifests hold: one flat object of strings.
struct Reader {
  const std::string& s;
  size_t at = 0;
  std::string error;

  bool fail(const std::string& why) {
    // The first failure is kept with the byte where reading stood. Returning false lets callers
    // write return fail(...).
    if (error.empty()) error = why + " at byte " + std::to_string(at);
    return false;
  }
  void space() {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r'))
      ++at;
  }
  // Encodes one code point in one to four bytes: 0xE9 becomes C3 A9. Surrogates must be ruled out
  // by the caller, as string() does.
  static void putUtf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  bool hex4(uint32_t* v) {
    if (at + 4 > s.size()) return fail("a cut \\u escape");
    *v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s[at++];
      *v <<= 4;
      if (c >= '0' && c <= '9') *v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') *v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') *v |= static_cast<uint32_t>(c - 'A' + 10);
      else return fail("a bad \\u escape");
    }
    return true;
  }
  // Expects `at` on the opening quote and leaves it just past the closing one. Escapes are decoded
  // into out, which may hold part of the text on failure.
  bool string(std::string* out) {
    if (at >= s.size() || s[at] != '"') return fail("a string expected");
    ++at;
    out->clear();
    while (at < s.size()) {
      const char c = s[at++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return fail("a control character in a string");
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      // A backslash as the last byte leaves the loop and is reported as an unterminated string.
      if (at >= s.size()) break;
      const char e = s[at++];
      switch (e) {
        case '"': case '\\': case '/': out->push_back(e); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(&cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {  // a surrogate pair
            uint32_t lo = 0;
            if (at + 2 > s.size() || s[at] != '\\' || s[at + 1] != 'u')
              return fail("a lone surrogate");
            at += 2;
            if (!hex4(&lo)) return false;
            if (lo < 0xDC00 || lo >= 0xE000) return fail("a lone surrogate");
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            return fail("a lone surrogate");
          }
          putUtf8(out, cp);
          break;
        }
        default: return fail("a bad escape");
      }
    }
    return fail("an unterminated string");
  }
};

}  // namespace

std::string manifestJson(const Manifest& m) {
  std::string out = "{";
  bool first = true;
  // The map iterates in key order, which gives the text its fixed order of names.
  for (const auto& kv : m) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(&out, kv.first);
    out.push_back(':');
    appendJsonString(&out, kv.second);
  }
  out.push_back('}');
  return out;
}

// Entries gather in a local map that is moved to *out only on success, so a failed parse leaves
// the caller's manifest as it was. The error text is written only on failure, and only if error is
// not null.
bool parseManifest(const std::string& json, Manifest* out, std::string* error) {
  Reader r{json, 0, std::string()};
  Manifest m;
  auto done = [&](bool ok) {
    if (!ok) {
      if (error) *error = r.error;
      return false;
    }
    *out = std::move(m);
    return true;
  };
  r.space();
  if (r.at >= json.size() || json[r.at] != '{') return done(r.fail("an object expected"));
  ++r.at;
  r.space();
  if (r.at < json.size() && json[r.at] == '}') {
    ++r.at;
  } else {
    // After a comma the loop demands another name, so a trailing comma before '}' is refused.
    for (;;) {
      std::string name, value;
      r.space();
      if (!r.string(&name)) return done(false);
      r.space();
      if (r.at >= json.size() || json[r.at] != ':') return done(r.fail("':' expected"));
      ++r.at;
      r.space();
      if (!r.string(&value)) return done(false);
      const auto it = m.find(name);
      // A name repeated with the same ID is accepted; two different IDs would make the lookup
      // ambiguous.
      if (it != m.end() && it->second != value)
        return done(r.fail("'" + name + "' given two IDs (" + it->second + ", " + value + ")"));
      m[name] = value;
      r.space();
      if (r.at < json.size() && json[r.at] == ',') {
        ++r.at;
        continue;
      }
      if (r.at < json.size() && json[r.at] == '}') {
        ++r.at;
        break;
      }
      return done(r.fail("',' or '}' expected"));
    }
  }
  r.space();
  if (r.at != json.size()) return done(r.fail("text after the object"));
  return done(true);
}

void IdCoverage::resolve(float scale, int ranks, float* out) {
  // Sorts in place, so the order of first arrival is lost here. The tie-break on ID bits gives
  // equal weights a fixed order, whichever ID came first.
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    if (a.weight != b.weight) return a.weight > b.weight;
    return idBits(a.id) < idBits(b.id);
  });
  // A negative rank count is taken as 0 and writes nothing.
  const size_t n = std::min(entries_.size(), static_cast<size_t>(std::max(0, ranks)));
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = entries_[i].id;
    out[2 * i + 1] = entries_[i].weight * scale;
  }
  // Fills the unused pairs, so out needs no clearing beforehand: with 2 IDs and 6 ranks, floats 4
  // to 11 become zero.
  for (size_t i = n; i < static_cast<size_t>(std::max(0, ranks)); ++i)
    out[2 * i] = out[2 * i + 1] = 0.0f;
}

}  // namespace crypto
}  // namespace host
