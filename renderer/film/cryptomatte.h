// ID mattes: names hashed to float IDs, the manifest that maps them back,
// and the per-pixel sums of coverage by ID that the ID layers hold.
//
// A name's ID is its 32-bit MurmurHash3 (x86, seed 0) read as a float, with
// the exponent kept within 1..254 so that no ID is zero, a denormal, an
// infinity or a NaN: IDs survive every tool that passes floats through. A
// layer's metadata key is the first seven hex digits of its name's hash.
// The manifest is a JSON object of name to the eight lowercase hex digits of
// the ID's bits, names in byte order, so that the same names always give the
// same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "render_api.h"

namespace host {
namespace crypto {

// MurmurHash3_x86_32 of `len` bytes.
AI_API uint32_t murmur3(const void* data, size_t len, uint32_t seed = 0);
inline uint32_t murmur3(const std::string& s, uint32_t seed = 0) {
  return murmur3(s.data(), s.size(), seed);
}

// The float ID of a hash.
inline float idOfHash(uint32_t h) {
  uint32_t exponent = (h >> 23) & 0xFFu;
  if (exponent == 0) exponent = 1;
  if (exponent == 255) exponent = 254;
  const uint32_t bits = (h & 0x807FFFFFu) | (exponent << 23);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
inline float idOfName(const std::string& name) { return idOfHash(murmur3(name)); }
inline uint32_t idBits(float id) {
  uint32_t b;
  std::memcpy(&b, &id, sizeof b);
  return b;
}

// Eight lowercase hex digits.
AI_API std::string hex8(uint32_t v);
// The metadata key of a layer: "cryptomatte/" + this + "/name", ...
inline std::string layerKey(const std::string& layerName) {
  return hex8(murmur3(layerName)).substr(0, 7);
}

// Name to hex ID.
using Manifest = std::map<std::string, std::string>;
// Adds `name` with its ID.
inline void addName(Manifest* m, const std::string& name) {
  (*m)[name] = hex8(idBits(idOfName(name)));
}
AI_API std::string manifestJson(const Manifest& m);
// Reads a manifest: a JSON object whose values are all strings. False, with
// the reason, for anything else (nesting, other values, a name twice with
// two IDs, bad escapes, text after the object).
AI_API bool parseManifest(const std::string& json, Manifest* out, std::string* error);

// The coverage of every ID seen in a pixel: weights summed by ID, in the
// order the IDs first came. At most kMaxIds IDs are held; past that a new
// ID takes the place of the weakest one when it weighs more, and is passed
// over otherwise (no pixel of a real scene sees that many objects).
class IdCoverage {
 public:
  static constexpr size_t kMaxIds = 64;
  struct Entry {
    float id, weight;
  };
  void clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }
  void add(float id, float weight) {
    const uint32_t bits = idBits(id);
    for (Entry& e : entries_)
      if (idBits(e.id) == bits) {
        e.weight += weight;
        return;
      }
    if (entries_.size() < kMaxIds) {
      entries_.push_back(Entry{id, weight});
      return;
    }
    Entry* weakest = &entries_[0];
    for (Entry& e : entries_)
      if (e.weight < weakest->weight) weakest = &e;
    if (weight > weakest->weight) *weakest = Entry{id, weight};
  }
  // The `ranks` strongest as (id, weight * scale) pairs into out[0 ..
  // 2 * ranks), by weight from the largest (equal weights by ID bits), the
  // pairs past the IDs seen zero.
  AI_API void resolve(float scale, int ranks, float* out);

 private:
  std::vector<Entry> entries_;
};

}  // namespace crypto
}  // namespace host
