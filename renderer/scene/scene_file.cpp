// Scene files.
//
//   # a comment, to the end of the line
//   options { xres 64  yres 48  camera cam }
//   persp_camera {
//     name cam
//     position 0 0 5
//   }
//   polymesh {
//     name quad
//     nsides 1 1 UINT 4
//     vidxs 4 1 UINT 0 1 2 3
//     vlist 4 1 POINT -1 -1 0  1 -1 0  1 1 0  -1 1 0
//     shader red
//     declare tag constant STRING
//     tag "floor"
//   }
//   flat { name red  color checker.r }
//
// A block is a node type followed by { ... }; inside come statements:
// `name N`, `declare NAME constant TYPE`, or a parameter name and its value.
// A value takes as many tokens as its type needs (a matrix sixteen, an
// array `count keys TYPE` and count * keys elements) and may run on over
// several lines; statements are usually one per line. A node
// name where a number is expected links the parameter to that node
// (`node.r` to one component); NODE parameters name their node. Names are
// resolved once the whole file has been read, so nodes may be used before
// they are defined. `options` configures the session's options node.
//
// Errors (bad tokens, wrong value counts, unterminated blocks or strings,
// unresolved names) are logged as "FILE:LINE: message" and make the load
// fail. An unknown node type is an error too, but the rest of the file
// still loads (the render then stops unless options.abort_on_error is off);
// an unknown parameter is a warning that suggests the nearest name, and is
// skipped.

#include <OpenImageIO/strutil.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <unordered_set>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "session/core.h"
#include "scene/search_paths.h"
#include "render_host.h"
#include "file_checks.h"

namespace {

struct Token {
  std::string text;
  int line = 0;
  bool quoted = false;
};

bool isBrace(const Token& t, char c) { return !t.quoted && t.text.size() == 1 && t.text[0] == c; }
bool isBrace(const Token& t) { return isBrace(t, '{') || isBrace(t, '}'); }

// Splits text into tokens; fails (with *error and *errorLine) on an
// unterminated string or a NUL byte. Names and strings are passed on as C
// strings, where a NUL would cut them short: "a<NUL>x" and "a<NUL>y" would
// be two nodes that both answer to "a".
bool tokenize(std::string_view text, std::vector<Token>* out, std::string* error,
              int* errorLine) {
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) {
    *error = "a NUL byte in the text";
    *errorLine = 1 + static_cast<int>(std::count(text.data(), text.data() + nul, '\n'));
    return false;
  }
  int line = 1;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '#') {
      while (i < n && text[i] != '\n') ++i;
    } else if (c == '{' || c == '}') {
      out->push_back({std::string(1, c), line, false});
      ++i;
    } else if (c == '"') {
      Token t;
      t.line = line;
      t.quoted = true;
      ++i;
      bool closed = false;
      while (i < n) {
        const char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < n && (text[i + 1] == '"' || text[i + 1] == '\\')) {
          t.text += text[i + 1];
          i += 2;
          continue;
        }
        if (d == '\n') ++line;
        t.text += d;
        ++i;
      }
      if (!closed) {
        *error = "unterminated string";
        *errorLine = t.line;
        return false;
      }
      out->push_back(std::move(t));
    } else {
      Token t;
      t.line = line;
      while (i < n) {
        const char d = text[i];
        if (d == ' ' || d == '\t' || d == '\r' || d == '\n' || d == '\f' || d == '\v' ||
            d == '#' || d == '{' || d == '}' || d == '"')
          break;
        t.text += d;
        ++i;
      }
      out->push_back(std::move(t));
    }
  }
  return true;
}

// ---- numbers -----------------------------------------------------------------------

bool looksNumeric(const Token& t) {
  if (t.quoted || t.text.empty()) return false;
  const char c = t.text[0];
  if (c >= '0' && c <= '9') return true;
  if ((c == '-' || c == '+' || c == '.') && t.text.size() > 1) {
    const char d = t.text[1];
    return (d >= '0' && d <= '9') || d == '.';
  }
  return false;
}

bool parseFloat(const Token& t, float* out) {
  if (t.quoted || t.text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const float v = std::strtof(t.text.c_str(), &end);
  if (end != t.text.c_str() + t.text.size()) return false;
  if (!std::isfinite(v)) return false;  // overflow, "inf", "nan"
  *out = v;
  return true;
}

bool parseLong(const Token& t, long long lo, long long hi, long long* out) {
  if (t.quoted || t.text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(t.text.c_str(), &end, 10);
  if (end != t.text.c_str() + t.text.size() || errno == ERANGE || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool parseBool(const Token& t, bool* out) {
  if (t.quoted) return false;
  const std::string s = OIIO::Strutil::lower(t.text);
  if (s == "on" || s == "true" || s == "1") {
    *out = true;
    return true;
  }
  if (s == "off" || s == "false" || s == "0") {
    *out = false;
    return true;
  }
  return false;
}

// Tokens that one element of `type` takes.
int tokensPerValue(int type) {
  switch (type) {
    case AI_TYPE_RGB:
    case AI_TYPE_VECTOR:
    case AI_TYPE_POINT: return 3;
    case AI_TYPE_RGBA: return 4;
    case AI_TYPE_POINT2: return 2;
    case AI_TYPE_MATRIX: return 16;
    default: return 1;
  }
}

bool isIntegerType(int t) { return t == AI_TYPE_BYTE || t == AI_TYPE_INT || t == AI_TYPE_UINT; }

// ---- values ---------------------------------------------------------------------------

// Reads tokens of one value; never consumes a bare brace.
struct Cursor {
  const std::vector<Token>* toks;
  size_t pos;
  const Token* peek(size_t ahead = 0) const {
    const size_t i = pos + ahead;
    return i < toks->size() ? &(*toks)[i] : nullptr;
  }
  // The next value token, or null at a brace or the end.
  const Token* take() {
    const Token* t = peek();
    if (!t || isBrace(*t)) return nullptr;
    ++pos;
    return t;
  }
  size_t remaining() const { return toks->size() - pos; }
};

// A value as read, before it is stored.
struct Parsed {
  AtParamValue v{};
  std::string s;
  std::unique_ptr<AtArray> array;
  AtMatrix m = AI_M4_IDENTITY;
  std::string link;      // node name (maybe with ".c") for a linkable parameter
  std::string nodeRef;   // node name for a NODE parameter
  std::vector<std::pair<unsigned, std::string>> elementRefs;  // NODE array elements
};

std::string quoteTok(const Token* t) { return t ? "'" + t->text + "'" : "the end of the block"; }

// Reads `n` numbers into f.
bool readFloats(Cursor& c, int n, float* f, const std::string& what, std::string* err) {
  for (int k = 0; k < n; ++k) {
    const Token* t = c.take();
    if (!t || !parseFloat(*t, &f[k])) {
      *err = what + " needs " + std::to_string(n) + (n == 1 ? " number" : " numbers") + ", got " +
             quoteTok(t) + (k ? " after " + std::to_string(k) : "");
      return false;
    }
  }
  return true;
}

bool readMatrix(Cursor& c, AtMatrix* m, const std::string& what, std::string* err) {
  float f[16];
  if (!readFloats(c, 16, f, what, err)) return false;
  std::memcpy(m->data, f, sizeof f);
  return true;
}

// One value of a type other than ARRAY, MATRIX, ENUM and NODE.
bool readScalar(Cursor& c, int type, AtParamValue* v, std::string* s, const std::string& what,
                std::string* err) {
  float f[4];
  switch (type) {
    case AI_TYPE_FLOAT:
    case AI_TYPE_RGB:
    case AI_TYPE_RGBA:
    case AI_TYPE_VECTOR:
    case AI_TYPE_POINT:
    case AI_TYPE_POINT2:
      if (!readFloats(c, tokensPerValue(type), f, what, err)) return false;
      switch (type) {
        case AI_TYPE_FLOAT: v->FLT = f[0]; break;
        case AI_TYPE_RGB: v->RGB = {f[0], f[1], f[2]}; break;
        case AI_TYPE_RGBA: v->RGBA = {f[0], f[1], f[2], f[3]}; break;
        case AI_TYPE_POINT2: v->PNT2 = {f[0], f[1]}; break;
        default: v->VEC = {f[0], f[1], f[2]}; break;
      }
      return true;
    default:
      break;
  }
  const Token* t = c.take();
  long long i = 0;
  switch (type) {
    case AI_TYPE_BYTE:
      if (t && parseLong(*t, 0, 255, &i)) {
        v->BYTE = static_cast<uint8_t>(i);
        return true;
      }
      *err = what + " needs an integer from 0 to 255, got " + quoteTok(t);
      return false;
    case AI_TYPE_INT:
      if (t && parseLong(*t, INT_MIN, INT_MAX, &i)) {
        v->INT = static_cast<int>(i);
        return true;
      }
      *err = what + " needs an integer, got " + quoteTok(t);
      return false;
    case AI_TYPE_UINT:
      if (t && t->text[0] != '-' && parseLong(*t, 0, UINT_MAX, &i)) {
        v->UINT = static_cast<unsigned>(i);
        return true;
      }
      *err = what + " needs an unsigned integer, got " + quoteTok(t);
      return false;
    case AI_TYPE_BOOLEAN:
      if (t && parseBool(*t, &v->BOOL)) return true;
      *err = what + " needs on/off/true/false/1/0, got " + quoteTok(t);
      return false;
    case AI_TYPE_STRING:
      if (t) {
        *s = t->text;
        return true;
      }
      *err = what + " needs a string";
      return false;
    default:
      *err = what + " is of type " + host::typeName(type) + ", which a scene cannot set";
      return false;
  }
}

// The head of an array value: `count keys TYPE`, with the values it
// announces checked against the tokens left in the file.
struct ArrayHead {
  long long count = 0, keys = 0;
  int type = AI_TYPE_NONE;
  unsigned long long elements = 0;  // count * keys
};

bool readArrayHead(Cursor& c, ArrayHead* h, const std::string& what, std::string* err) {
  const Token* tc = c.take();
  if (!tc || !parseLong(*tc, 0, UINT_MAX, &h->count)) {
    *err = what + " needs 'count keys TYPE values...', got " + quoteTok(tc) + " as the count";
    return false;
  }
  const Token* tk = c.take();
  if (!tk || !parseLong(*tk, 1, 255, &h->keys)) {
    *err = what + " needs a key count from 1 to 255, got " + quoteTok(tk);
    return false;
  }
  const Token* tt = c.take();
  h->type = tt ? host::typeFromName(tt->text) : AI_TYPE_NONE;
  switch (h->type) {
    case AI_TYPE_NONE:
    case AI_TYPE_POINTER:
    case AI_TYPE_ARRAY:
    case AI_TYPE_ENUM:
      *err = what + ": " + quoteTok(tt) + " is not an array element type";
      return false;
    default:
      break;
  }
  h->elements =
      static_cast<unsigned long long>(h->count) * static_cast<unsigned long long>(h->keys);
  const unsigned long long needed =
      h->elements * static_cast<unsigned long long>(tokensPerValue(h->type));
  if (needed > c.remaining()) {
    *err = what + " announces " + std::to_string(h->elements) + " " + host::typeName(h->type) +
           " values, more than the file holds";
    return false;
  }
  return true;
}

// The values of an array into `a`; node names go to p->elementRefs, to be
// resolved once every node is known.
bool readArrayElements(Cursor& c, const ArrayHead& h, AtArray* a, Parsed* p,
                       const std::string& what, std::string* err) {
  const size_t size = host::typeSize(h.type);
  for (unsigned long long e = 0; e < h.elements; ++e) {
    const std::string elemWhat = what + " element " + std::to_string(e);
    if (h.type == AI_TYPE_NODE) {
      const Token* t = c.take();
      if (!t) {
        *err = what + " needs " + std::to_string(h.elements) + " node names, got " +
               std::to_string(e);
        return false;
      }
      if (t->text != "null" && !t->text.empty())
        p->elementRefs.emplace_back(static_cast<unsigned>(e), t->text);
      continue;
    }
    if (h.type == AI_TYPE_MATRIX) {
      AtMatrix m;
      if (!readMatrix(c, &m, elemWhat, err)) return false;
      std::memcpy(a->data.data() + e * size, &m, size);
      continue;
    }
    AtParamValue v{};
    std::string text;
    if (!readScalar(c, h.type, &v, &text, elemWhat, err)) return false;
    if (h.type == AI_TYPE_STRING)
      a->strings[e] = text;
    else
      std::memcpy(a->data.data() + e * size, &v, size);
  }
  return true;
}

// Brings the elements to the parameter's declared element type where the
// two are interchangeable (points and vectors; integers that fit); any
// other difference is an error.
bool toDeclaredType(std::unique_ptr<AtArray>* array, int declType, const std::string& what,
                    std::string* err) {
  AtArray* a = array->get();
  const int type = a->type;
  if (declType == AI_TYPE_NONE || declType == type) return true;
  const bool vec = (declType == AI_TYPE_VECTOR || declType == AI_TYPE_POINT) &&
                   (type == AI_TYPE_VECTOR || type == AI_TYPE_POINT);
  if (vec) {
    a->type = static_cast<uint8_t>(declType);
    return true;
  }
  if (!isIntegerType(declType) || !isIntegerType(type)) {
    *err = what + " holds " + host::typeName(declType) + " elements, not " + host::typeName(type);
    return false;
  }
  std::unique_ptr<AtArray> b(
      AiArrayAllocate(a->nelements, a->nkeys, static_cast<uint8_t>(declType)));
  const long long lo = declType == AI_TYPE_INT ? INT_MIN : 0;
  const long long hi = declType == AI_TYPE_BYTE ? 255 : declType == AI_TYPE_INT ? INT_MAX
                                                                                : UINT_MAX;
  for (unsigned e = 0; e < a->nelements * a->nkeys; ++e) {
    const long long x = type == AI_TYPE_UINT ? static_cast<long long>(AiArrayGetUInt(a, e))
                                             : AiArrayGetInt(a, e);
    if (x < lo || x > hi) {
      *err = what + " element " + std::to_string(e) + " (" + std::to_string(x) +
             ") does not fit " + host::typeName(declType);
      return false;
    }
    if (declType == AI_TYPE_UINT)
      AiArraySetUInt(b.get(), e, static_cast<unsigned>(x));
    else
      AiArraySetInt(b.get(), e, static_cast<int>(x));
  }
  *array = std::move(b);
  return true;
}

// An array value: `count keys TYPE values...`, or for an array of matrices
// also 16 bare numbers (one matrix).
bool readArray(Cursor& c, int declType, Parsed* p, const std::string& what, std::string* err) {
  // 1. The one-matrix shorthand.
  const Token* t0 = c.peek();
  const Token* t2 = c.peek(2);
  const bool shorthand = (declType == AI_TYPE_MATRIX || declType == AI_TYPE_NONE) && t0 &&
                         looksNumeric(*t0) && (!t2 || host::typeFromName(t2->text) == AI_TYPE_NONE);
  if (shorthand) {
    AtMatrix m;
    if (!readMatrix(c, &m, what, err)) {
      *err += " (or 'count keys TYPE values...')";
      return false;
    }
    p->array.reset(AiArrayAllocate(1, 1, AI_TYPE_MATRIX));
    AiArraySetMtx(p->array.get(), 0, m);
    return true;
  }

  // 2. The head, then the values, then the declared element type.
  ArrayHead h;
  if (!readArrayHead(c, &h, what, err)) return false;
  std::unique_ptr<AtArray> a(AiArrayAllocate(static_cast<unsigned>(h.count),
                                             static_cast<uint8_t>(h.keys),
                                             static_cast<uint8_t>(h.type)));
  if (!readArrayElements(c, h, a.get(), p, what, err) || !toDeclaredType(&a, declType, what, err))
    return false;
  p->array = std::move(a);
  return true;
}

bool isNodeRefToken(const Token& t, int type) {
  if (looksNumeric(t)) return false;
  bool b;
  if (type == AI_TYPE_BOOLEAN && parseBool(t, &b)) return false;
  return !t.text.empty();
}

// Reads the value of `slot` from the cursor into *p.
bool parseValue(Cursor& c, const AtNode* node, const host::ParamSlot& slot,
                const std::string& pname, Parsed* p, std::string* err) {
  const std::string what = "parameter '" + pname + "' (" + host::typeName(slot.type) + ")";
  const Token* first = c.peek();
  if (!first || isBrace(*first)) {
    *err = what + " has no value";
    return false;
  }
  // A name where a number belongs links the parameter (declared parameters
  // of shaders only).
  if (host::linkableType(slot.type) && slot.index >= 0 && node->entry->kind == AI_NODE_SHADER &&
      isNodeRefToken(*first, slot.type)) {
    p->link = c.take()->text;
    return true;
  }
  switch (slot.type) {
    case AI_TYPE_NODE: {
      const Token* t = c.take();
      if (t->text != "null" && !t->text.empty()) p->nodeRef = t->text;
      p->v.PTR = nullptr;
      return true;
    }
    case AI_TYPE_ENUM: {
      const Token* t = c.take();
      const auto& names = host::enumNames(slot);
      long long i = 0;
      if (parseLong(*t, 0, static_cast<long long>(names.size()) - 1, &i)) {
        p->v.INT = static_cast<int>(i);
        return true;
      }
      for (size_t k = 0; k < names.size(); ++k)
        if (names[k] == t->text) {
          p->v.INT = static_cast<int>(k);
          return true;
        }
      std::string list;
      for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
      *err = what + ": '" + t->text + "' is not one of " + list;
      return false;
    }
    case AI_TYPE_ARRAY:
      return readArray(c, host::declaredArrayType(slot.entry), p, what, err);
    case AI_TYPE_MATRIX:
      return readMatrix(c, &p->m, what, err);
    default:
      return readScalar(c, slot.type, &p->v, &p->s, what, err);
  }
}

// Stores a literal value (not the references, which come later).
void commit(AtNode* node, const std::string& pname, const host::ParamSlot& slot, Parsed& p) {
  if (!p.link.empty()) return;
  if (slot.index >= 0 && AiNodeIsLinked(node, pname.c_str())) AiNodeUnlink(node, pname.c_str());
  switch (slot.type) {
    case AI_TYPE_STRING: host::setSlotString(slot, p.s); break;
    case AI_TYPE_ARRAY: host::setSlotArray(slot, p.array.release()); break;
    case AI_TYPE_MATRIX:
      if (slot.matrix && *slot.matrix) **slot.matrix = p.m;
      break;
    case AI_TYPE_NODE: slot.value->PTR = nullptr; break;
    default: *slot.value = p.v; break;
  }
}

// ---- references ------------------------------------------------------------------------

enum class RefKind { Link, Node, Element };

struct Reference {
  RefKind kind;
  AtNode* node;
  std::string param;
  std::string target;
  unsigned element = 0;
  int line = 0;
  bool live = true;  // false once a later statement set the same parameter
};

std::vector<Reference> referencesOf(AtNode* node, const std::string& pname, const Parsed& p,
                                    int line) {
  std::vector<Reference> refs;
  if (!p.link.empty()) refs.push_back({RefKind::Link, node, pname, p.link, 0, line});
  if (!p.nodeRef.empty()) refs.push_back({RefKind::Node, node, pname, p.nodeRef, 0, line});
  for (const auto& e : p.elementRefs)
    refs.push_back({RefKind::Element, node, pname, e.second, e.first, line});
  return refs;
}

enum class Resolved { Ok, Missing, Failed };

// Applies one reference; *err explains a failure. Without `checkCycle` a
// link is made without looking for a cycle, which the caller then does for
// all links at once.
Resolved resolve(const Reference& r, std::string* err, bool checkCycle = true) {
  if (r.kind == RefKind::Link) {
    AtNode* src = AiNodeLookUpByName(r.target.c_str());
    std::string comp;
    if (!src) {
      const size_t dot = r.target.find_last_of('.');
      if (dot != std::string::npos && dot > 0 &&
          host::componentFromName(r.target.substr(dot + 1)) >= 0) {
        src = AiNodeLookUpByName(r.target.substr(0, dot).c_str());
        comp = r.target.substr(dot + 1);
      }
    }
    if (!src) {
      *err = "unresolved reference '" + r.target + "' for parameter '" + r.param + "' of node '" +
             r.node->name + "'";
      return Resolved::Missing;
    }
    const bool linked = checkCycle
                            ? AiNodeLinkOutput(src, comp.c_str(), r.node, r.param.c_str())
                            : host::linkOutputUnchecked(src, comp.c_str(), r.node, r.param.c_str());
    if (!linked) {
      *err = "cannot link '" + r.target + "' to parameter '" + r.param + "' of node '" +
             r.node->name + "'";
      return Resolved::Failed;
    }
    return Resolved::Ok;
  }
  AtNode* target = AiNodeLookUpByName(r.target.c_str());
  if (!target) {
    *err = "unresolved node '" + r.target + "' for parameter '" + r.param + "' of node '" +
           r.node->name + "'";
    return Resolved::Missing;
  }
  host::ParamSlot slot = host::findParam(r.node, r.param);
  if (!slot) {
    *err = "parameter '" + r.param + "' vanished from node '" + r.node->name + "'";
    return Resolved::Failed;
  }
  if (r.kind == RefKind::Node) {
    *err = host::nodeParamMismatch(r.node, r.param, target);
    if (!err->empty()) return Resolved::Failed;
    slot.value->PTR = target;
    return Resolved::Ok;
  }
  AtArray* a = slot.value->ARRAY;
  if (!a || a->type != AI_TYPE_NODE || r.element >= a->nelements * a->nkeys) {
    *err = "array '" + r.param + "' of node '" + r.node->name + "' changed before its nodes were named";
    return Resolved::Failed;
  }
  AtNode* ptr = target;
  std::memcpy(a->data.data() + r.element * sizeof(AtNode*), &ptr, sizeof ptr);
  return Resolved::Ok;
}

// ---- the file loader -----------------------------------------------------------------------

class Loader {
 public:
  Loader(std::string file, std::vector<Token> toks) : file_(std::move(file)), toks_(std::move(toks)) {}

  bool run() {
    while (!stop_ && pos_ < toks_.size()) block();
    if (!stop_) resolveAll();
    return ok_;
  }

 private:
  void error(int line, const std::string& msg) {
    AiMsgError("%s:%d: %s", file_.c_str(), line, msg.c_str());
    ok_ = false;
  }
  void warning(int line, const std::string& msg) {
    AiMsgWarning("%s:%d: %s", file_.c_str(), line, msg.c_str());
  }
  // An error that leaves the rest of the file to load.
  void skippedError(int line, const std::string& msg) {
    AiMsgError("%s:%d: %s", file_.c_str(), line, msg.c_str());
  }
  // Structural errors end the reading of the file.
  void fatal(int line, const std::string& msg) {
    error(line, msg);
    stop_ = true;
  }

  const Token* peek(size_t ahead = 0) const {
    return pos_ + ahead < toks_.size() ? &toks_[pos_ + ahead] : nullptr;
  }

  void block() {
    const Token& type = toks_[pos_++];
    if (isBrace(type)) {
      fatal(type.line, "unexpected '" + type.text + "' where a node type belongs");
      return;
    }
    const Token* open = peek();
    if (!open || !isBrace(*open, '{')) {
      fatal(type.line, "expected '{' after node type '" + type.text + "', got " + quoteTok(open));
      return;
    }
    ++pos_;
    if (type.text == "options") {
      body(AiUniverseGetOptions(), type);
      return;
    }
    if (!AiNodeEntryLookUp(type.text.c_str())) {
      skipUnknownBlock(type);
      return;
    }
    AtNode* node = host::createNode(type.text, "");
    if (!node) {
      fatal(type.line, "cannot create a node of type '" + type.text + "'");
      return;
    }
    body(node, type);
  }

  void skipUnknownBlock(const Token& type) {
    std::string name;
    size_t i = pos_;
    for (; i < toks_.size() && !isBrace(toks_[i], '}'); ++i) {
      if (isBrace(toks_[i], '{')) break;
      if (!toks_[i].quoted && toks_[i].text == "name" && i + 1 < toks_.size() &&
          !isBrace(toks_[i + 1]) && name.empty())
        name = toks_[i + 1].text;
    }
    if (i < toks_.size() && isBrace(toks_[i], '{')) {
      fatal(toks_[i].line, "unexpected '{' inside block '" + type.text + "'");
      return;
    }
    if (i >= toks_.size()) {
      fatal(type.line, "unterminated block '" + type.text + "' (no closing '}')");
      return;
    }
    pos_ = i + 1;
    skippedError(type.line, "unknown node type '" + type.text + "'" +
                           (name.empty() ? std::string() : " (node '" + name + "')") +
                           "; skipped");
    if (!name.empty()) skipped_.insert(name);
  }

  void body(AtNode* node, const Token& type) {
    for (;;) {
      const Token* t = peek();
      if (!t) {
        fatal(type.line, "unterminated block '" + type.text + "' (no closing '}')");
        return;
      }
      if (isBrace(*t, '}')) {
        ++pos_;
        return;
      }
      if (isBrace(*t, '{')) {
        fatal(t->line, "unexpected '{' inside block '" + type.text + "'");
        return;
      }
      statement(node);
      if (stop_) return;
    }
  }

  // Skips the rest of a statement: its line, and following lines that
  // continue a value (they start with a number or a string).
  void skipStatement(int line) {
    while (pos_ < toks_.size() && !isBrace(toks_[pos_]) && toks_[pos_].line == line) ++pos_;
    while (pos_ < toks_.size() && !isBrace(toks_[pos_]) &&
           (looksNumeric(toks_[pos_]) || toks_[pos_].quoted)) {
      const int l = toks_[pos_].line;
      while (pos_ < toks_.size() && !isBrace(toks_[pos_]) && toks_[pos_].line == l) ++pos_;
    }
  }

  // A value is followed by the next statement or the end of the block; a
  // number or a string there means the value had more tokens than its type.
  bool endOfStatement(const std::string& pname) {
    const Token* t = peek();
    if (t && !isBrace(*t) && (looksNumeric(*t) || t->quoted)) {
      error(t->line, "too many values for '" + pname + "' (unexpected '" + t->text + "')");
      skipStatement(t->line);
      return false;
    }
    return true;
  }

  void statement(AtNode* node) {
    const Token& key = toks_[pos_++];
    const int line = key.line;
    const bool isOptions = node == AiUniverseGetOptions();

    if (!key.quoted && key.text == "name") {
      const Token* v = peek();
      if (!v || isBrace(*v) || v->line != line) {
        error(line, "'name' needs a value");
        skipStatement(line);
        return;
      }
      ++pos_;
      if (!endOfStatement("name")) return;
      if (isOptions) {
        if (v->text != node->name) warning(line, "the options node cannot be renamed; ignored");
        return;
      }
      if (v->text.empty()) {
        error(line, "a node name cannot be empty");
      } else if (AtNode* other = AiNodeLookUpByName(v->text.c_str())) {
        if (other != node) error(line, "a node named '" + v->text + "' exists already");
      } else {
        host::renameNode(node, v->text);
      }
      return;
    }

    if (!key.quoted && key.text == "declare") {
      const Token* n = peek();
      const Token* k = peek(1);
      const Token* ty = peek(2);
      if (!n || !k || !ty || isBrace(*n) || isBrace(*k) || isBrace(*ty) || ty->line != line) {
        error(line, "'declare' needs NAME CLASS TYPE");
        skipStatement(line);
        return;
      }
      pos_ += 3;
      if (!endOfStatement("declare")) return;
      std::string klass;
      int type = AI_TYPE_NONE;
      if (!host::parseUserDeclaration(k->text + " " + ty->text, &klass, &type)) {
        error(line, "unsupported declaration '" + k->text + " " + ty->text + "' for '" + n->text +
                        "' (constant BOOL, INT, UINT, BYTE, FLOAT, RGB, RGBA, VECTOR, POINT, "
                        "POINT2, STRING or NODE)");
        return;
      }
      if (host::findParam(node, n->text)) {
        warning(line, "node '" + node->name + "' already has a parameter '" + n->text +
                          "'; declaration skipped");
        return;
      }
      AiNodeDeclare(node, n->text.c_str(), (klass + " " + host::typeName(type)).c_str());
      return;
    }

    host::ParamSlot slot = host::findParam(node, key.text);
    if (!slot) {
      const std::string nearest = host::nearestParameterName(node->entry, key.text);
      warning(line, "node '" + node->name + "' (" + node->entry->name +
                        ") has no parameter '" + key.text + "'" +
                        (nearest.empty() ? std::string() : " (did you mean '" + nearest + "'?)") +
                        "; skipped");
      skipStatement(line);
      return;
    }
    Cursor c{&toks_, pos_};
    Parsed p;
    std::string err;
    if (!parseValue(c, node, slot, key.text, &p, &err)) {
      pos_ = c.pos;
      error(line, err);
      skipStatement(toks_[pos_ - 1].line);
      return;
    }
    pos_ = c.pos;
    if (!endOfStatement(key.text)) return;
    // A later statement for the same parameter replaces an earlier one.
    std::vector<size_t>& mine = refsOf_[{node, key.text}];
    for (size_t k : mine) refs_[k].live = false;
    mine.clear();
    commit(node, key.text, slot, p);
    for (Reference& r : referencesOf(node, key.text, p, line)) {
      mine.push_back(refs_.size());
      refs_.push_back(std::move(r));
    }
  }

  // Links are made first without a search for cycles each (which would make
  // a long chain quadratic to load), then checked together; only when they
  // do form a cycle are they made again one by one, so that the link that
  // closes it is the one refused, as when links are made singly.
  void resolveAll() {
    std::vector<const Reference*> linked;
    for (const Reference& r : refs_) {
      if (!r.live) continue;
      std::string err;
      const Resolved res = resolve(r, &err, /*checkCycle=*/false);
      if (res == Resolved::Ok) {
        if (r.kind == RefKind::Link) linked.push_back(&r);
        continue;
      }
      report(r, res, err);
    }
    if (linked.empty() || !host::linksFormCycle()) return;
    for (const Reference* r : linked) AiNodeUnlink(r->node, r->param.c_str());
    for (const Reference* r : linked) {
      std::string err;
      const Resolved res = resolve(*r, &err);
      if (res != Resolved::Ok) report(*r, res, err);
    }
  }

  void report(const Reference& r, Resolved res, const std::string& err) {
    if (res == Resolved::Missing) {
      const std::string& name = r.target;
      const size_t dot = name.find_last_of('.');
      const bool skippedNode =
          skipped_.count(name) || (dot != std::string::npos && skipped_.count(name.substr(0, dot)));
      if (skippedNode) {
        warning(r.line, "'" + r.target + "' was skipped; parameter '" + r.param + "' of node '" +
                            r.node->name + "' keeps its value");
        return;
      }
    }
    error(r.line, err);
  }

  std::string file_;
  std::vector<Token> toks_;
  size_t pos_ = 0;
  bool ok_ = true;
  bool stop_ = false;
  std::vector<Reference> refs_;
  std::map<std::pair<const AtNode*, std::string>, std::vector<size_t>> refsOf_;  // into refs_
  std::unordered_set<std::string> skipped_;  // names of nodes of unknown types
};

}  // namespace

namespace host {

bool loadSceneString(const std::string& text, const std::string& name) {
  if (!universeOrNull()) {
    AiMsgError("%s: no active session", name.c_str());
    return false;
  }
  // A byte-order mark some editors put before UTF-8 text; only at the start,
  // anywhere else it is part of a word.
  std::string_view body(text);
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  std::vector<Token> toks;
  std::string err;
  int line = 0;
  if (!tokenize(body, &toks, &err, &line)) {
    AiMsgError("%s:%d: %s", name.c_str(), line, err.c_str());
    return false;
  }
  return Loader(name, std::move(toks)).run();
}

namespace {

// Scene text larger than half the machine's memory is refused: a pipe or
// a compressed file can yield text without end.
size_t maxSceneBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return size_t(1) << 32;
  return static_cast<size_t>(pages) / 2 * static_cast<size_t>(pageSize);
}

std::string tooLong(size_t limit) {
  return "it holds more than " + std::to_string(limit >> 20) +
         " MB of scene text, half the memory of this machine";
}

// All of `fd`'s text, within `limit` bytes.
bool readAll(int fd, size_t limit, std::string* text, std::string* why) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      *why = std::strerror(errno);
      return false;
    }
    if (text->size() + static_cast<size_t>(n) > limit) {
      *why = tooLong(limit);
      return false;
    }
    text->append(buf, static_cast<size_t>(n));
  }
}

// The text of a gzip-compressed file, within `limit` bytes.
bool readGzip(const std::string& path, size_t limit, std::string* text, std::string* why) {
  gzFile gz = ::gzopen(path.c_str(), "rb");
  if (!gz) {
    *why = errno ? std::strerror(errno) : "cannot open it";
    return false;
  }
  char buf[1 << 16];
  bool ok = true;
  for (;;) {
    const int n = ::gzread(gz, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      int code = 0;
      const char* msg = ::gzerror(gz, &code);
      *why = std::string("it is not a valid gzip file (") + (msg ? msg : "unknown error") + ")";
      ok = false;
      break;
    }
    if (text->size() + static_cast<size_t>(n) > limit) {
      *why = tooLong(limit);
      ok = false;
      break;
    }
    text->append(buf, static_cast<size_t>(n));
  }
  ::gzclose(gz);
  return ok;
}

bool endsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

bool loadScene(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    AiMsgError("cannot read scene file '%s...': the path holds a NUL byte", path.c_str());
    return false;
  }
  std::string text, why;
  const size_t limit = maxSceneBytes();
  // "-": the scene comes on standard input.
  if (path == "-") {
    if (!readAll(STDIN_FILENO, limit, &text, &why)) {
      AiMsgError("cannot read the scene from standard input: %s", why.c_str());
      return false;
    }
    setSceneFolder(path);
    return loadSceneString(text, "<stdin>");
  }
  const std::string notFile = notARegularFile(path);
  if (!notFile.empty()) {
    AiMsgError("cannot read scene file '%s': %s", path.c_str(), notFile.c_str());
    return false;
  }
  if (endsWith(path, ".gz")) {
    if (!readGzip(path, limit, &text, &why)) {
      AiMsgError("cannot read scene file '%s': %s", path.c_str(), why.c_str());
      return false;
    }
  } else {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      AiMsgError("cannot open scene file '%s': %s", path.c_str(), std::strerror(errno));
      return false;
    }
    const bool read = readAll(fd, limit, &text, &why);
    ::close(fd);
    if (!read) {
      AiMsgError("cannot read scene file '%s': %s", path.c_str(), why.c_str());
      return false;
    }
  }
  setSceneFolder(path);
  return loadSceneString(text, path);
}

bool setParameterFromString(AtNode* node, const std::string& param, const std::string& value,
                            std::string* error) {
  std::string localError;
  std::string& err = error ? *error : localError;
  if (!node) {
    err = "no such node";
    return false;
  }
  if (param.find('\0') != std::string::npos) {
    err = "a parameter name holds a NUL byte";
    return false;
  }
  ParamSlot slot = findParam(node, param);
  if (!slot) {
    err = "node '" + node->name + "' (" + node->entry->name + ") has no parameter '" + param + "'";
    return false;
  }
  std::vector<Token> toks;
  int line = 0;
  if (!tokenize(value, &toks, &err, &line)) return false;
  Cursor c{&toks, 0};
  Parsed p;
  if (!parseValue(c, node, slot, param, &p, &err)) return false;
  if (c.pos < toks.size()) {
    err = "unexpected '" + toks[c.pos].text + "' after the value of '" + param + "'";
    return false;
  }
  // Check every reference before anything changes.
  std::vector<Reference> refs = referencesOf(node, param, p, 0);
  for (const Reference& r : refs) {
    std::string name = r.target;
    bool found = AiNodeLookUpByName(name.c_str()) != nullptr;
    const size_t dot = name.find_last_of('.');
    if (!found && r.kind == RefKind::Link && dot != std::string::npos &&
        componentFromName(name.substr(dot + 1)) >= 0)
      found = AiNodeLookUpByName(name.substr(0, dot).c_str()) != nullptr;
    if (!found) {
      err = "no node named '" + r.target + "'";
      return false;
    }
    if (r.kind == RefKind::Node) {
      err = nodeParamMismatch(node, param, AiNodeLookUpByName(name.c_str()));
      if (!err.empty()) return false;
    }
  }
  commit(node, param, slot, p);
  for (const Reference& r : refs)
    if (resolve(r, &err) != Resolved::Ok) return false;
  return true;
}

}  // namespace host
