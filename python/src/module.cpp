// The compiled half of the ombrix Python package: sessions, nodes and their
// parameters, node types, renders and image files, over the host API. The
// package's __init__.py adds the pure-Python conveniences.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "render_api.h"
#include "render_host.h"
#include "udim.h"

namespace py = pybind11;

namespace {

using host::kindName;
using host::linkableType;
using host::typeName;

// ---- errors and messages ----------------------------------------------------

PyObject* g_error = nullptr;  // ombrix.Error

// Raises ombrix.Error by setting Python's error indicator and throwing pybind11's wrapper for it,
// so the caller must hold the GIL. Code that runs with the GIL released, or on a render thread,
// records its failure instead and leaves the call of fail to the thread that entered from Python.
[[noreturn]] void fail(const std::string& text) {
  PyErr_SetString(g_error, text.c_str());
  throw py::error_already_set();
}

// Errors logged during the session, in order, so that a call that fails
// can name the error it caused rather than an older one.
std::mutex g_logMutex;
// Guarded by g_logMutex. It only grows while a session is open and is cleared when the next one
// starts, so an index taken by errorMark stays meaningful within a session.
std::vector<std::string> g_errors;
// A raw pointer, so that no static destructor releases a Python object at process exit, when the
// interpreter may be gone.
py::object* g_userCallback = nullptr;  // ombrix.set_message_callback (owned, GIL held)
// Set once AiBegin has returned and cleared once AiEnd has; together with g_generation it decides
// whether a node or session may still be used.
std::atomic<bool> g_sessionLive{false};

// Taken just before a renderer call and handed to errorSince if the call fails. With two older
// errors the mark is 2; when the call then logs two more, g_errors[2] is reported, the first thing
// that went wrong in that call.
size_t errorMark() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  return g_errors.size();
}

// The fallback is for a call that reported failure without logging an error: the list has then not
// grown past the mark.
std::string errorSince(size_t mark, const std::string& fallback) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  if (mark < g_errors.size()) return g_errors[mark];
  return fallback;
}

// Messages go to the callback set from Python, else to the "ombrix" logger.
// Called from any thread; takes the GIL for the call only.
void forwardMessage(int severity, const std::string& text) {
  // Kept whether or not a Python callback is set, because the text of later exceptions is taken
  // from this list.
  if (severity >= AI_SEVERITY_ERROR) {
    // The lock ends with this block, before the GIL is taken below. errorMark and errorSince lock
    // the same mutex while holding the GIL, so keeping it here while waiting for the GIL could
    // leave two threads each waiting for the other.
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_errors.push_back(text);
  }
  // Without a running interpreter the GIL cannot be taken, so messages logged before start-up or
  // during shutdown go to stderr.
  if (!Py_IsInitialized() || _Py_IsFinalizing()) {
    std::fprintf(stderr, "[ombrix] %s\n", text.c_str());
    return;
  }
  py::gil_scoped_acquire gil;
  try {
    // Read under the GIL, which set_message_callback holds too when it replaces the object. None
    // counts as no callback and falls through to the logger.
    if (g_userCallback && !g_userCallback->is_none()) {
      (*g_userCallback)(severity, text);
      return;
    }
    static const int kLevels[] = {10, 20, 30, 40};  // logging.DEBUG .. ERROR
    // Severities outside the table are clamped to its ends: -1 logs as 10 (DEBUG), 7 as 40
    // (ERROR).
    const int level = kLevels[std::min(std::max(severity, 0), 3)];
    py::module_::import("logging").attr("getLogger")("ombrix").attr("log")(level, text);
  } catch (py::error_already_set& e) {
    // A failing handler must not take the render down: report it and go on.
    e.discard_as_unraisable("ombrix message callback");
  }
}

// ---- the session --------------------------------------------------------------

// Nodes and sessions carry the generation of the session they belong to:
// a node of a closed session is refused rather than followed.
uint64_t g_generation = 0;

// Both tests are needed. After a close, g_generation still equals the closed session's number, so
// only the flag refuses its nodes; once a new session is open the flag is true again, and only the
// number tells a node of session 1 from those of session 2.
void requireSession(uint64_t generation) {
  if (!g_sessionLive || generation != g_generation)
    fail("the session is closed; nodes belong to the session that made them");
}

// A string literal in the scene-file syntax: quotes and backslashes get a backslash, so a"b
// becomes "a\"b". Other characters pass unchanged. Node creation, node references and the scene
// writer all rely on it to keep a name in one token.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}


// Floats per element for the vector-like types, 1 for all others. A matrix also falls under the
// default, so callers that handle matrices must supply their 16 themselves.
int components(int type) {
  switch (type) {
    case AI_TYPE_RGB:
    case AI_TYPE_VECTOR:
    case AI_TYPE_POINT: return 3;
    case AI_TYPE_RGBA: return 4;
    case AI_TYPE_POINT2: return 2;
    default: return 1;
  }
}


// A handle that Python holds: a pointer it does not own plus the number of the session it came
// from. Copies are cheap and may outlive the session, because the pointer is only followed after
// get() has checked the number.
struct Node {
  AtNode* node = nullptr;
  uint64_t generation = 0;

  // The gate to the raw pointer. Code that calls the renderer with a node should come through
  // here; comparing, hashing and printing read the fields directly, so that these still work on
  // nodes of a closed session.
  AtNode* get() const {
    requireSession(generation);
    return node;
  }
  std::string name() const { return AiNodeGetName(get()); }
  std::string type() const { return AiNodeEntryGetName(AiNodeGetNodeEntry(get())); }
  // Opens the error messages, as in: node 'ball' (sphere). It goes through get(), so it raises the
  // closed-session error itself if the node is stale.
  std::string what() const { return "node '" + name() + "' (" + type() + ")"; }
};

// A parameter of a node: declared by its type, or a user parameter.
struct Param {
  std::string name;
  int type = AI_TYPE_NONE;
  // Also the test for what a parameter allows: without an entry there is no default, no enum table
  // and no link.
  const AtParamEntry* entry = nullptr;  // null for user parameters
};

// Looks among the node type's declared parameters first and then among the user parameters, so a
// declared one wins if both had the name. It does not return for an unknown name, and callers
// therefore use the result without a test.
Param findParam(const Node& n, const std::string& name) {
  AtNode* node = n.get();
  Param p;
  p.name = name;
  if (const AtParamEntry* e = AiNodeEntryLookUpParameter(AiNodeGetNodeEntry(node), name.c_str())) {
    p.entry = e;
    p.type = AiParamGetType(e);
    return p;
  }
  if (const AtUserParamEntry* u = AiNodeLookUpUserParameter(node, name.c_str())) {
    p.type = AiUserParamGetType(u);
    return p;
  }
  fail(n.what() + " has no parameter '" + name + "'");
}

// Raises the message for a value of the wrong kind, naming the node, the parameter, its type, what
// it takes and what it got. Being noreturn, it can end a switch case or a function that has a
// result.
[[noreturn]] void typeFail(const Node& n, const Param& p, const std::string& want,
                           const py::handle& value) {
  const std::string got = py::str(py::type::of(value).attr("__name__"));
  std::string shown = py::repr(value);
  // Long values are cut to 57 characters plus three dots, 60 in all, so that assigning a large
  // array by mistake does not fill the message with its contents.
  if (shown.size() > 60) shown = shown.substr(0, 57) + "...";
  fail(n.what() + " parameter '" + p.name + "' (" + typeName(p.type) + ") takes " + want +
       ", not " + got + " " + shown);
}

// ---- values: renderer to Python ------------------------------------------------

py::object vectorValue(const float* v, int n) {
  // v points at the first of n floats in a row. Callers pass the address of a struct's first
  // member, such as &c.r with n = 4 for an RGBA, which relies on the members following one another
  // without gaps.
  py::tuple t(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) t[static_cast<size_t>(i)] = py::float_(static_cast<double>(v[i]));
  return std::move(t);
}

// The result owns a copy of the 16 floats. Changing an element of it in Python does not reach the
// node; the matrix has to be assigned back.
py::array matrixValue(const AtMatrix& m) {
  py::array_t<float> a({4, 4});
  std::memcpy(a.mutable_data(), &m.data[0][0], sizeof(float) * 16);
  return std::move(a);
}

// A null pointer becomes None. The generation passed on ties the new handle to the same session as
// the node it was read from.
py::object nodeObject(AtNode* node, uint64_t generation) {
  if (!node) return py::none();
  return py::cast(Node{node, generation});
}

// Copies a renderer array into a NumPy array, or a list for strings. A null array gives None, and
// edits to the result stay in Python until it is assigned back through arrayOf, which reads the
// same shapes.
py::object arrayValue(const AtArray* a, uint64_t generation) {
  if (!a) return py::none();
  const unsigned n = AiArrayGetNumElements(a), keys = AiArrayGetNumKeys(a);
  // Keys lie one after another in the flat index used below: with 10 elements and 2 keys, indices
  // 0 to 9 are the first key and 10 to 19 the second. This is also the row order of a NumPy array
  // whose first axis is the key.
  const unsigned count = n * keys;
  const int type = AiArrayGetType(a);
  // The NumPy shape: keys (only if there are several), elements, then the element's own axes. Ten
  // points with one key give (10, 3), with two keys (2, 10, 3); one key of five matrices gives (5,
  // 4, 4).
  auto shaped = [&](std::vector<py::ssize_t> inner) {
    std::vector<py::ssize_t> shape;
    if (keys > 1) shape = {static_cast<py::ssize_t>(keys), static_cast<py::ssize_t>(n)};
    else shape = {static_cast<py::ssize_t>(n)};
    shape.insert(shape.end(), inner.begin(), inner.end());
    return shape;
  };
  switch (type) {
    case AI_TYPE_STRING: {
      // Strings come back as one flat list, so with several keys the key axis is not visible in
      // the result.
      py::list l;
      for (unsigned i = 0; i < count; ++i) l.append(AiArrayGetStr(a, i));
      return std::move(l);
    }
    case AI_TYPE_BOOLEAN: {
      py::array_t<bool> out(shaped({}));
      for (unsigned i = 0; i < count; ++i) out.mutable_data()[i] = AiArrayGetBool(a, i);
      return std::move(out);
    }
    case AI_TYPE_BYTE:
    case AI_TYPE_UINT: {
      py::array_t<uint32_t> out(shaped({}));
      for (unsigned i = 0; i < count; ++i) out.mutable_data()[i] = AiArrayGetUInt(a, i);
      // Bytes are read through the unsigned getter into 32 bits and narrowed here; the values fit,
      // as they came from bytes.
      if (type == AI_TYPE_BYTE) return out.attr("astype")("uint8");
      return std::move(out);
    }
    case AI_TYPE_INT: {
      py::array_t<int32_t> out(shaped({}));
      for (unsigned i = 0; i < count; ++i) out.mutable_data()[i] = AiArrayGetInt(a, i);
      return std::move(out);
    }
    case AI_TYPE_FLOAT: {
      py::array_t<float> out(shaped({}));
      for (unsigned i = 0; i < count; ++i) out.mutable_data()[i] = AiArrayGetFlt(a, i);
      return std::move(out);
    }
    case AI_TYPE_RGB:
    case AI_TYPE_VECTOR:
    case AI_TYPE_POINT:
    case AI_TYPE_POINT2: {
      const int c = components(type);
      py::array_t<float> out(shaped({c}));
      float* d = out.mutable_data();
      for (unsigned i = 0; i < count; ++i) {
        if (type == AI_TYPE_RGB) {
          const AtRGB v = AiArrayGetRGB(a, i);
          d[3 * i] = v.r, d[3 * i + 1] = v.g, d[3 * i + 2] = v.b;
        } else if (type == AI_TYPE_POINT2) {
          const AtPoint2 v = AiArrayGetPnt2(a, i);
          d[2 * i] = v.x, d[2 * i + 1] = v.y;
        } else {
          const AtVector v = type == AI_TYPE_VECTOR ? AiArrayGetVec(a, i) : AiArrayGetPnt(a, i);
          d[3 * i] = v.x, d[3 * i + 1] = v.y, d[3 * i + 2] = v.z;
        }
      }
      return std::move(out);
    }
    case AI_TYPE_MATRIX: {
      py::array_t<float> out(shaped({4, 4}));
      for (unsigned i = 0; i < count; ++i) {
        const AtMatrix m = AiArrayGetMtx(a, i);
        std::memcpy(out.mutable_data() + 16 * i, &m.data[0][0], sizeof(float) * 16);
      }
      return std::move(out);
    }
    default:
      // An element type without a conversion gives an empty list if the array is empty, which
      // covers arrays with no type yet, and None if it has contents that cannot be shown.
      if (count == 0) return py::list();
      return py::none();
  }
  (void)generation;
}

// Reads the current value in the Python form that setValue accepts back for most types: enums by
// name, vectors and colours as tuples, nodes as handles or None.
py::object valueOf(const Node& n, const Param& p) {
  AtNode* node = n.get();
  const char* name = p.name.c_str();
  switch (p.type) {
    case AI_TYPE_BYTE: return py::int_(AiNodeGetByte(node, name));
    case AI_TYPE_INT: return py::int_(AiNodeGetInt(node, name));
    case AI_TYPE_UINT: return py::int_(AiNodeGetUInt(node, name));
    case AI_TYPE_BOOLEAN: return py::bool_(AiNodeGetBool(node, name));
    case AI_TYPE_FLOAT: return py::float_(static_cast<double>(AiNodeGetFlt(node, name)));
    case AI_TYPE_RGB: {
      const AtRGB c = AiNodeGetRGB(node, name);
      return vectorValue(&c.r, 3);
    }
    case AI_TYPE_RGBA: {
      const AtRGBA c = AiNodeGetRGBA(node, name);
      return vectorValue(&c.r, 4);
    }
    case AI_TYPE_VECTOR:
    case AI_TYPE_POINT: {
      // Points and vectors share this getter; both are three floats.
      const AtVector v = AiNodeGetVec(node, name);
      return vectorValue(&v.x, 3);
    }
    case AI_TYPE_POINT2: {
      const AtPoint2 v = AiNodeGetPnt2(node, name);
      return vectorValue(&v.x, 2);
    }
    case AI_TYPE_STRING:
    case AI_TYPE_ENUM: return py::str(AiNodeGetStr(node, name));
    case AI_TYPE_NODE: return nodeObject(static_cast<AtNode*>(AiNodeGetPtr(node, name)), n.generation);
    case AI_TYPE_POINTER: {
      void* ptr = AiNodeGetPtr(node, name);
      if (!ptr) return py::none();
      // The address as a number, useful only to see that something is set or to compare it.
      // setValue takes nothing but None for such a parameter, so it cannot be written back.
      return py::int_(reinterpret_cast<uintptr_t>(ptr));
    }
    case AI_TYPE_MATRIX: return matrixValue(AiNodeGetMatrix(node, name));
    case AI_TYPE_ARRAY: return arrayValue(AiNodeGetArray(node, name), n.generation);
    default: return py::none();
  }
}

// A declared default as a Python value.
py::object defaultOf(const AtParamEntry* e) {
  // Unlike valueOf this needs no node, only the type's declaration, so it serves both the node
  // type listings and the comparison of vectors in differsFromDefault.
  const AtParamValue* v = AiParamGetDefault(e);
  if (!v) return py::none();
  switch (AiParamGetType(e)) {
    case AI_TYPE_BYTE: return py::int_(v->BYTE);
    case AI_TYPE_INT: return py::int_(v->INT);
    case AI_TYPE_UINT: return py::int_(v->UINT);
    case AI_TYPE_BOOLEAN: return py::bool_(v->BOOL);
    case AI_TYPE_FLOAT: return py::float_(static_cast<double>(v->FLT));
    case AI_TYPE_RGB: return vectorValue(&v->RGB.r, 3);
    case AI_TYPE_RGBA: return vectorValue(&v->RGBA.r, 4);
    case AI_TYPE_VECTOR:
    case AI_TYPE_POINT: return vectorValue(&v->VEC.x, 3);
    case AI_TYPE_POINT2: return vectorValue(&v->PNT2.x, 2);
    case AI_TYPE_STRING: return py::str(v->STR ? v->STR : "");
    case AI_TYPE_ENUM: {
      const char** names = AiParamGetEnum(e);
      // The name table ends with a null pointer; counting it first lets an index outside it come
      // back as a plain integer instead of reading past the end.
      int count = 0;
      while (names && names[count]) ++count;
      if (v->INT >= 0 && v->INT < count) return py::str(names[v->INT]);
      return py::int_(v->INT);
    }
    // A declaration may leave its matrix null, which stands for the identity; differsFromDefault
    // makes the same choice.
    case AI_TYPE_MATRIX: return matrixValue(v->pMTX ? *v->pMTX : AI_M4_IDENTITY);
    case AI_TYPE_ARRAY: return arrayValue(v->ARRAY, 0);
    default: return py::none();
  }
}

// ---- values: Python to renderer ---------------------------------------------------

bool isBool(const py::handle& v) {
  // Besides Python's own bool, any object whose type is named bool_ counts, so that a NumPy
  // boolean scalar of that name is treated alike. Number conversions test this first, because
  // Python's bool is an integer and True would otherwise pass as 1.
  return PyBool_Check(v.ptr()) ||
         py::str(py::type::of(v).attr("__name__")).cast<std::string>() == "bool_";
}

// Strings and bytes are sequences to Python, so array conversions have to single them out before
// they iterate or hand the value to NumPy.
bool isText(const py::handle& v) {
  return PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr());
}

// Accepts whatever has Python's number protocol, including integers and NumPy scalars, but neither
// booleans nor text.
double floatOf(const Node& n, const Param& p, const py::handle& v) {
  if (isBool(v) || isText(v) || !PyNumber_Check(v.ptr())) typeFail(n, p, "a number", v);
  const double d = PyFloat_AsDouble(v.ptr());
  // -1.0 is also a legal value, so only the error indicator tells a failure apart. It is cleared
  // before typeFail, which calls into Python again to describe the value.
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    typeFail(n, p, "a number", v);
  }
  return d;
}

// The value as an integer within lo to hi, both inclusive. Range errors name the limits: 300 for a
// BYTE parameter reports 0 to 255.
long long integerOf(const Node& n, const Param& p, const py::handle& v, long long lo,
                    long long hi) {
  // The index protocol takes integers and NumPy integer scalars but not floats, so 2.5 is refused
  // rather than cut to 2.
  if (isBool(v) || !PyIndex_Check(v.ptr())) typeFail(n, p, "an integer", v);
  int overflow = 0;
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
  if (!index) throw py::error_already_set();
  // A Python integer has no size limit. One too big for long long sets overflow instead of
  // raising, and is then reported by the same range message as the others.
  const long long x = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow || x < lo || x > hi)
    fail(n.what() + " parameter '" + p.name + "' (" + typeName(p.type) + "): " +
         std::string(py::repr(v)) + " is out of range (" + std::to_string(lo) + " to " +
         std::to_string(hi) + ")");
  return x;
}

// A flat float64 array of `count` values (a sequence or a NumPy array).
std::vector<double> floatsOf(const Node& n, const Param& p, const py::handle& v, size_t count,
                             const std::string& want) {
  // Refused before NumPy sees them, since it can turn text such as "1.5" into a number.
  if (isText(v) || isBool(v)) typeFail(n, p, want, v);
  py::array_t<double, py::array::c_style | py::array::forcecast> a;
  try {
    a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(v);
  } catch (py::error_already_set&) {
  }
  // Only the total is compared, not the shape: a matrix may come as 4 x 4 or as 16 values in a
  // row. The array is forced to row order, so the flat copy below reads a 4 x 4 row by row.
  if (!a || static_cast<size_t>(a.size()) != count) {
    PyErr_Clear();
    typeFail(n, p, want, v);
  }
  return std::vector<double>(a.data(), a.data() + count);
}

// A string as it is, or a path object such as pathlib.Path through __fspath__. Bytes and numbers
// are refused, not turned into their printed form.
std::string textOf(const Node& n, const Param& p, const py::handle& v) {
  if (PyUnicode_Check(v.ptr())) return v.cast<std::string>();
  if (py::hasattr(v, "__fspath__")) return py::str(v.attr("__fspath__")());
  typeFail(n, p, "a string", v);
}

// Resolves a node handle or a name to the node. A handle is checked against the open session by
// its own get(), so one kept from an earlier session is refused here even if the node being set is
// current. The result is never null.
AtNode* nodeOf(const Node& n, const Param& p, const py::handle& v) {
  if (py::isinstance<Node>(v)) return v.cast<Node>().get();
  if (PyUnicode_Check(v.ptr())) {
    const std::string name = v.cast<std::string>();
    AtNode* target = AiNodeLookUpByName(name.c_str());
    if (!target)
      fail(n.what() + " parameter '" + p.name + "': no node named '" + name + "'");
    return target;
  }
  typeFail(n, p, "a node or a node name", v);
}

AtMatrix matrixOf(const Node& n, const Param& p, const py::handle& v) {
  const std::vector<double> d = floatsOf(n, p, v, 16, "a 4 x 4 matrix");
  AtMatrix m;
  // Row by row: the seventh value, d[6], goes to row 1, column 2.
  for (int i = 0; i < 16; ++i) m.data[i / 4][i % 4] = static_cast<float>(d[static_cast<size_t>(i)]);
  return m;
}

// The element type an array parameter holds: its current value's, else its
// declared default's.
int arrayTypeOf(const Node& n, const Param& p) {
  int type = AiArrayGetType(AiNodeGetArray(n.get(), p.name.c_str()));
  // A current array without a type says nothing about what the parameter holds, so the declaration
  // is asked next. User parameters have no entry, and for them the result can stay AI_TYPE_NONE.
  if (type == AI_TYPE_NONE && p.entry) {
    const AtParamValue* d = AiParamGetDefault(p.entry);
    if (d && d->ARRAY) type = AiArrayGetType(d->ARRAY);
  }
  return type;
}

// Builds a new renderer array from a Python sequence or NumPy array, the reverse of arrayValue.
// The element type comes from the parameter, never from the value, and everything is checked
// before a result is returned. Since fail throws, each error exit after the allocation has to
// destroy the array first.
AtArray* arrayOf(const Node& n, const Param& p, const py::handle& v) {
  const int type = arrayTypeOf(n, p);
  if (type == AI_TYPE_NONE)
    fail(n.what() + " parameter '" + p.name + "' is an array of no declared type; set it "
         "with setParameterFromString syntax through Node.set_text");
  const std::string want = std::string("an array of ") + typeName(type);
  if (type == AI_TYPE_STRING) {
    if (isText(v)) typeFail(n, p, want, v);
    // The items are converted into a vector first, so that a bad item raises before there is a
    // renderer array to clean up.
    std::vector<std::string> items;
    try {
      for (const py::handle& item : v) items.push_back(textOf(n, p, item));
    } catch (py::cast_error&) {
      typeFail(n, p, want, v);
    }
    AtArray* a = AiArrayAllocate(static_cast<unsigned>(items.size()), 1, AI_TYPE_STRING);
    for (size_t i = 0; i < items.size(); ++i) AiArraySetStr(a, static_cast<unsigned>(i), items[i].c_str());
    return a;
  }
  if (isText(v)) typeFail(n, p, want, v);
  py::array arr;
  try {
    arr = py::array::ensure(v);
  } catch (py::error_already_set&) {
  }
  if (!arr) {
    PyErr_Clear();
    typeFail(n, p, want, v);
  }
  // Values per element: 16 for a matrix, which components() counts as 1.
  const size_t per = type == AI_TYPE_MATRIX ? 16 : static_cast<size_t>(components(type));
  const size_t total = static_cast<size_t>(arr.size());
  // Two checks. The total must divide evenly, so 10 values cannot become points. With more than
  // one axis, the last must match the element: 3 for points, and 4 for matrices, where 4 * 4 = 16.
  // A shape of (3, 10) is thus refused for points although 30 divides by 3, while 30 values in one
  // row are taken as 10 points.
  if (total % per != 0 || (arr.ndim() > 1 && per > 1 &&
                           static_cast<size_t>(arr.shape(arr.ndim() - 1)) * (type == AI_TYPE_MATRIX ? 4 : 1) != per))
    fail(n.what() + " parameter '" + p.name + "' (" + want + "): " + std::to_string(total) +
         " values do not make whole elements of " + std::to_string(per));
  const size_t count = total / per;
  if (count > 0xffffffffu) fail(n.what() + " parameter '" + p.name + "': too many elements");
  // Several keys when the array has a leading key axis above the elements.
  unsigned keys = 1;
  // The axes one element takes up: none for single values, one for vectors and colours, two for
  // matrices. An array of elements has one axis more, and keys add another, hence the + 2 below:
  // points of shape (2, 10, 3) have 3 = 1 + 2 axes, so 2 keys of 10 elements.
  const int elementDims = per == 1 ? 0 : (type == AI_TYPE_MATRIX ? 2 : 1);
  if (arr.ndim() == elementDims + 2) keys = static_cast<unsigned>(arr.shape(0));
  // Zero would divide by zero on the next line, and a count above 255 does not fit the 8-bit key
  // count that AiArrayAllocate is given; both are read as one key, with all elements in it.
  if (keys == 0 || keys > 255) keys = 1;
  const unsigned elements = static_cast<unsigned>(count / keys);
  const bool integral = type == AI_TYPE_INT || type == AI_TYPE_UINT || type == AI_TYPE_BYTE;
  const bool boolean = type == AI_TYPE_BOOLEAN;
  // NumPy's one-letter class of the element type: b boolean, i signed, u unsigned, f float.
  // Integer parameters refuse floats, so nothing is rounded silently; float parameters take
  // integers, and booleans also take integers, limited to 0 and 1 below.
  const char kind = arr.dtype().kind();
  if ((integral && kind != 'i' && kind != 'u') || (boolean && kind != 'b' && kind != 'i' && kind != 'u') ||
      (!integral && !boolean && kind != 'f' && kind != 'i' && kind != 'u'))
    typeFail(n, p, want, v);
  AtArray* a = AiArrayAllocate(elements, static_cast<uint8_t>(keys), static_cast<uint8_t>(type));
  if (integral || boolean) {
    // Widened to 64 bits before the range test, so that a value like 300 for a BYTE array is still
    // 300 when it is compared with 255.
    auto ints = py::array_t<long long, py::array::c_style | py::array::forcecast>::ensure(arr);
    const long long* d = ints.data();
    const long long lo = type == AI_TYPE_INT ? INT32_MIN : 0;
    const long long hi = type == AI_TYPE_INT ? INT32_MAX : type == AI_TYPE_BYTE ? 255 : boolean ? 1 : UINT32_MAX;
    for (size_t i = 0; i < count; ++i)
      if (d[i] < lo || d[i] > hi) {
        // The exception leaves the function, so the array must go before it is thrown.
        AiArrayDestroy(a);
        fail(n.what() + " parameter '" + p.name + "' (" + want + "): element " +
             std::to_string(i) + " = " + std::to_string(d[i]) + " is out of range");
      }
    for (size_t i = 0; i < count; ++i) {
      const unsigned k = static_cast<unsigned>(i);
      if (type == AI_TYPE_INT) AiArraySetInt(a, k, static_cast<int>(d[i]));
      else if (boolean) AiArraySetBool(a, k, d[i] != 0);
      else AiArraySetUInt(a, k, static_cast<unsigned>(d[i]));
    }
    return a;
  }
  // Conversion to row-ordered 32-bit floats; a transposed or sliced NumPy view is laid out afresh
  // here, which lets the loop step through it by i * per.
  auto floats = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(arr);
  const float* d = floats.data();
  for (size_t i = 0; i < count; ++i) {
    const unsigned k = static_cast<unsigned>(i);
    const float* e = d + i * per;
    switch (type) {
      case AI_TYPE_FLOAT: AiArraySetFlt(a, k, e[0]); break;
      case AI_TYPE_RGB: AiArraySetRGB(a, k, (AtRGB{e[0], e[1], e[2]})); break;
      case AI_TYPE_VECTOR: AiArraySetVec(a, k, (AtVector{e[0], e[1], e[2]})); break;
      case AI_TYPE_POINT: AiArraySetPnt(a, k, (AtPoint{e[0], e[1], e[2]})); break;
      case AI_TYPE_POINT2: AiArraySetPnt2(a, k, (AtPoint2{e[0], e[1]})); break;
      case AI_TYPE_MATRIX: {
        AtMatrix m;
        std::memcpy(&m.data[0][0], e, sizeof(float) * 16);
        AiArraySetMtx(a, k, m);
        break;
      }
      default:
        // Reached for element types that have a size but no setter in this switch. With no
        // elements the loop does not run, and an empty array is returned whatever the type.
        AiArrayDestroy(a);
        fail(n.what() + " parameter '" + p.name + "': arrays of " + typeName(type) +
             " cannot be set from Python");
    }
  }
  return a;
}

// Assigns one Python value to a parameter. The parameter's type picks the conversion, and each
// conversion raises before the renderer's setter is called, so a refused value leaves the old one
// in place.
void setValue(const Node& n, const std::string& param, const py::handle& v) {
  AtNode* node = n.get();
  const Param p = findParam(n, param);
  const char* name = p.name.c_str();
  switch (p.type) {
    case AI_TYPE_BYTE: AiNodeSetByte(node, name, static_cast<uint8_t>(integerOf(n, p, v, 0, 255))); return;
    case AI_TYPE_INT: AiNodeSetInt(node, name, static_cast<int>(integerOf(n, p, v, INT32_MIN, INT32_MAX))); return;
    case AI_TYPE_UINT: AiNodeSetUInt(node, name, static_cast<unsigned>(integerOf(n, p, v, 0, UINT32_MAX))); return;
    case AI_TYPE_BOOLEAN:
      if (isBool(v)) {
        AiNodeSetBool(node, name, PyObject_IsTrue(v.ptr()) == 1);
        return;
      }
      // Integers 0 and 1 pass as booleans; 2 is out of range, and a string or a float is a type
      // error.
      AiNodeSetBool(node, name, integerOf(n, p, v, 0, 1) != 0);
      return;
    case AI_TYPE_FLOAT: AiNodeSetFlt(node, name, static_cast<float>(floatOf(n, p, v))); return;
    case AI_TYPE_RGB:
    case AI_TYPE_VECTOR:
    case AI_TYPE_POINT:
    case AI_TYPE_POINT2:
    case AI_TYPE_RGBA: {
      const int c = components(p.type);
      const std::vector<double> d =
          floatsOf(n, p, v, static_cast<size_t>(c), std::to_string(c) + " numbers");
      // Every type in this group has at least two components, so x and y can be read up front;
      // d[2] and d[3] are touched only by the types that have them.
      const float x = static_cast<float>(d[0]), y = static_cast<float>(d[1]);
      if (p.type == AI_TYPE_POINT2) AiNodeSetPnt2(node, name, x, y);
      else if (p.type == AI_TYPE_RGBA) AiNodeSetRGBA(node, name, x, y, static_cast<float>(d[2]), static_cast<float>(d[3]));
      else if (p.type == AI_TYPE_RGB) AiNodeSetRGB(node, name, x, y, static_cast<float>(d[2]));
      else if (p.type == AI_TYPE_VECTOR) AiNodeSetVec(node, name, x, y, static_cast<float>(d[2]));
      else AiNodeSetPnt(node, name, x, y, static_cast<float>(d[2]));
      return;
    }
    case AI_TYPE_STRING: AiNodeSetStr(node, name, textOf(n, p, v).c_str()); return;
    case AI_TYPE_ENUM: {
      // The choices are gathered for two uses: to check the name or index, and to list them in the
      // error. A parameter without an entry has none, so any name is refused.
      std::vector<std::string> choices;
      if (p.entry)
        for (const char** e = AiParamGetEnum(p.entry); e && *e; ++e) choices.push_back(*e);
      std::string list;
      for (const std::string& c : choices) list += (list.empty() ? "" : ", ") + c;
      if (PyUnicode_Check(v.ptr())) {
        const std::string s = v.cast<std::string>();
        if (std::find(choices.begin(), choices.end(), s) == choices.end())
          fail(n.what() + " parameter '" + p.name + "': '" + s + "' is not one of " + list);
        AiNodeSetStr(node, name, s.c_str());
        return;
      }
      if (isBool(v) || !PyIndex_Check(v.ptr())) typeFail(n, p, "a name or an index of " + list, v);
      // With four choices the index may be 0 to 3.
      const long long i = integerOf(n, p, v, 0, static_cast<long long>(choices.size()) - 1);
      AiNodeSetInt(node, name, static_cast<int>(i));
      return;
    }
    case AI_TYPE_NODE: {
      if (v.is_none()) {
        // None clears the reference directly, as the scene-file path below needs a name to look
        // up.
        AiNodeSetPtr(node, name, nullptr);
        return;
      }
      AtNode* target = nodeOf(n, p, v);
      // Through the scene-file path, which checks what kind of node the
      // parameter may name and says why rather than logging an error.
      std::string why;
      if (!host::setParameterFromString(node, p.name, quoted(AiNodeGetName(target)), &why))
        fail(n.what() + " parameter '" + p.name + "': " + why);
      return;
    }
    case AI_TYPE_POINTER:
      if (v.is_none()) {
        AiNodeSetPtr(node, name, nullptr);
        return;
      }
      typeFail(n, p, "None", v);
    case AI_TYPE_MATRIX: AiNodeSetMatrix(node, name, matrixOf(n, p, v)); return;
    case AI_TYPE_ARRAY: AiNodeSetArray(node, name, arrayOf(n, p, v)); return;
    default: fail(n.what() + " parameter '" + p.name + "' cannot be set from Python");
  }
}

// ---- links -------------------------------------------------------------------------


// Whether following links from `from` (the nodes that feed it) reaches `to`.
bool feeds(AtNode* to, AtNode* from) {
  // Depth-first walk upstream over declared parameters, with an explicit stack so that a long
  // chain of shaders does not deepen the call stack.
  std::vector<AtNode*> stack{from};
  std::set<AtNode*> seen;
  while (!stack.empty()) {
    AtNode* n = stack.back();
    stack.pop_back();
    // Tested before anything is expanded, so a node counts as reaching itself, and linking a
    // shader into itself is caught as a cycle.
    if (n == to) return true;
    // A shader that feeds several others is expanded once. This bounds the work when links fan out
    // and join again, and ends the walk even if the links already contain a loop.
    if (!seen.insert(n).second) continue;
    const AtNodeEntry* e = AiNodeGetNodeEntry(n);
    for (int i = 0; i < AiNodeEntryGetNumParams(e); ++i) {
      int comp = -1;
      if (AtNode* src = AiNodeGetLink(n, AiParamGetName(AiNodeEntryGetParameter(e, i)), &comp))
        stack.push_back(src);
    }
  }
  return false;
}

void link(const Node& n, const std::string& param, const py::handle& other,
          const py::object& output) {
  // The checks run from the target to the source and each raises its own reason, so that
  // AiNodeLinkOutput is reached only by links that pass them all. Its failure is still tested,
  // with the logged error as the reason.
  AtNode* target = n.get();
  const Param p = findParam(n, param);
  AtNode* src = nodeOf(n, p, other);
  const Node s{src, n.generation};
  std::string comp;
  // None leaves the component empty, which links the whole output.
  if (!output.is_none()) comp = output.cast<std::string>();
  if (AiNodeEntryGetType(AiNodeGetNodeEntry(target)) != AI_NODE_SHADER)
    fail(n.what() + " is not a shader; only shader parameters are linked");
  if (!p.entry) fail(n.what() + " parameter '" + param + "' is a user parameter and cannot be linked");
  if (!linkableType(p.type))
    fail(n.what() + " parameter '" + param + "' is of type " + typeName(p.type) +
         " and cannot be linked" + (p.type == AI_TYPE_NODE ? " (set it to the node instead)" : ""));
  if (AiNodeEntryGetType(AiNodeGetNodeEntry(src)) != AI_NODE_SHADER)
    fail(s.what() + " is not a shader and cannot drive '" + n.name() + "." + param + "'");
  static const std::string kComponents = "rgbaxyz";
  if (!comp.empty() && (comp.size() != 1 || kComponents.find(comp[0]) == std::string::npos))
    fail(s.what() + " has no output component '" + comp + "' (use r, g, b, a, x, y or z)");
  // Followed from the source upstream. If A already drives B, linking B into A starts at B, finds
  // A among its inputs and is refused; evaluating such a ring of shaders would have no end.
  if (feeds(target, src))
    fail("linking " + s.what() + " into '" + n.name() + "." + param +
         "' would make a cycle of shader links");
  const size_t mark = errorMark();
  if (!AiNodeLinkOutput(src, comp.c_str(), target, param.c_str()))
    fail(errorSince(mark, "the link of '" + n.name() + "." + param + "' failed"));
}

py::object linkOf(const Node& n, const std::string& param) {
  const Param p = findParam(n, param);
  int comp = -1;
  // User parameters cannot be linked, so without an entry the answer is None and the renderer is
  // not asked.
  AtNode* src = p.entry ? AiNodeGetLink(n.get(), param.c_str(), &comp) : nullptr;
  if (!src) return py::none();
  static const char* kNames[] = {"r", "g", "b", "a"};
  // Component indices 0 to 3 come back as r, g, b, a, whichever letters were used to make the
  // link; an index outside them, such as the -1 it starts from, gives None as the component.
  return py::make_tuple(Node{src, n.generation},
                        comp >= 0 && comp < 4 ? py::object(py::str(kNames[comp])) : py::object(py::none()));
}

// ---- writing a scene back ------------------------------------------------------------

std::string number(float x) {
  char b[32];
  // Nine significant digits are enough for any 32-bit float to read back as the same value: 0.1f
  // is written as 0.100000001. differsFromDefault also compares floats through this text.
  std::snprintf(b, sizeof b, "%.9g", static_cast<double>(x));
  return b;
}

// One array element in the scene-file syntax, its components separated by spaces. i is the flat
// index over all keys, as in arrayValue.
std::string elementText(const AtArray* a, unsigned i, int type) {
  switch (type) {
    case AI_TYPE_BOOLEAN: return AiArrayGetBool(a, i) ? "on" : "off";
    case AI_TYPE_BYTE:
    case AI_TYPE_UINT: return std::to_string(AiArrayGetUInt(a, i));
    case AI_TYPE_INT: return std::to_string(AiArrayGetInt(a, i));
    case AI_TYPE_FLOAT: return number(AiArrayGetFlt(a, i));
    case AI_TYPE_RGB: {
      const AtRGB c = AiArrayGetRGB(a, i);
      return number(c.r) + " " + number(c.g) + " " + number(c.b);
    }
    case AI_TYPE_VECTOR:
    case AI_TYPE_POINT: {
      const AtVector v = type == AI_TYPE_VECTOR ? AiArrayGetVec(a, i) : AiArrayGetPnt(a, i);
      return number(v.x) + " " + number(v.y) + " " + number(v.z);
    }
    case AI_TYPE_POINT2: {
      const AtPoint2 v = AiArrayGetPnt2(a, i);
      return number(v.x) + " " + number(v.y);
    }
    case AI_TYPE_STRING: return quoted(AiArrayGetStr(a, i));
    case AI_TYPE_MATRIX: {
      const AtMatrix m = AiArrayGetMtx(a, i);
      std::string s;
      // Row by row, the order in which matrixOf reads the values.
      for (int k = 0; k < 16; ++k) s += (k ? " " : "") + number(m.data[k / 4][k % 4]);
      return s;
    }
    default: return "";
  }
}

// A value in the scene-file syntax; false with the reason when the syntax
// has no way to write it.
bool valueText(const Node& n, const Param& p, std::string* out, std::string* why) {
  // The result has three outcomes: true with text, true with an empty text (nothing is set, so the
  // writer leaves the parameter out), and false with the reason in why, which the writer collects
  // as a problem.
  AtNode* node = n.get();
  const char* name = p.name.c_str();
  switch (p.type) {
    case AI_TYPE_BYTE: *out = std::to_string(AiNodeGetByte(node, name)); return true;
    case AI_TYPE_INT: *out = std::to_string(AiNodeGetInt(node, name)); return true;
    case AI_TYPE_UINT: *out = std::to_string(AiNodeGetUInt(node, name)); return true;
    case AI_TYPE_BOOLEAN: *out = AiNodeGetBool(node, name) ? "on" : "off"; return true;
    case AI_TYPE_FLOAT: *out = number(AiNodeGetFlt(node, name)); return true;
    case AI_TYPE_RGB: {
      const AtRGB c = AiNodeGetRGB(node, name);
      *out = number(c.r) + " " + number(c.g) + " " + number(c.b);
      return true;
    }
    case AI_TYPE_RGBA: {
      const AtRGBA c = AiNodeGetRGBA(node, name);
      *out = number(c.r) + " " + number(c.g) + " " + number(c.b) + " " + number(c.a);
      return true;
    }
    case AI_TYPE_VECTOR:
    case AI_TYPE_POINT: {
      const AtVector v = AiNodeGetVec(node, name);
      *out = number(v.x) + " " + number(v.y) + " " + number(v.z);
      return true;
    }
    case AI_TYPE_POINT2: {
      const AtPoint2 v = AiNodeGetPnt2(node, name);
      *out = number(v.x) + " " + number(v.y);
      return true;
    }
    case AI_TYPE_STRING:
    case AI_TYPE_ENUM: *out = quoted(AiNodeGetStr(node, name)); return true;
    case AI_TYPE_NODE: {
      const AtNode* t = static_cast<const AtNode*>(AiNodeGetPtr(node, name));
      *out = t ? quoted(AiNodeGetName(t)) : "";
      // A reference is written by name, so a target without one cannot be expressed; a null
      // reference is no error and leaves the text empty.
      if (t && !*AiNodeGetName(t)) {
        *why = "it names a node without a name";
        return false;
      }
      return true;
    }
    case AI_TYPE_POINTER:
      // A null pointer is simply left out. Only one that is set makes the scene impossible to
      // write whole.
      if (!AiNodeGetPtr(node, name)) return true;
      *why = "it holds a pointer, which a scene file cannot hold";
      return false;
    case AI_TYPE_MATRIX: {
      const AtMatrix m = AiNodeGetMatrix(node, name);
      std::string s;
      for (int k = 0; k < 16; ++k) s += (k ? " " : "") + number(m.data[k / 4][k % 4]);
      *out = s;
      return true;
    }
    case AI_TYPE_ARRAY: {
      const AtArray* a = AiNodeGetArray(node, name);
      const unsigned count = AiArrayGetNumElements(a) * AiArrayGetNumKeys(a);
      const int type = AiArrayGetType(a);
      if (!a || type == AI_TYPE_NONE) return true;
      if (type == AI_TYPE_NODE || type == AI_TYPE_POINTER || type == AI_TYPE_ARRAY || type == AI_TYPE_ENUM) {
        *why = std::string("it is an array of ") + typeName(type);
        return false;
      }
      // Element count, key count and type come before the values: three floats with one key read
      // as 3 1 FLOAT 0 0.5 1. differsFromDefault builds the default's text in the same form, so
      // the two must change together.
      std::string s = std::to_string(AiArrayGetNumElements(a)) + " " +
                      std::to_string(AiArrayGetNumKeys(a)) + " " + typeName(type);
      for (unsigned i = 0; i < count; ++i) s += " " + elementText(a, i, type);
      *out = s;
      return true;
    }
    default:
      *why = std::string("its type ") + typeName(p.type) + " has no scene-file syntax";
      return false;
  }
}

// Whether the node's value differs from the declared default (as text).
bool differsFromDefault(const Node& n, const Param& p, const std::string& text) {
  // User parameters have no declared default, so they count as different and are written out.
  if (!p.entry) return true;
  const AtParamValue* d = AiParamGetDefault(p.entry);
  if (!d) return true;
  AtNode* node = n.get();
  const char* name = p.name.c_str();
  switch (p.type) {
    case AI_TYPE_BYTE: return AiNodeGetByte(node, name) != d->BYTE;
    case AI_TYPE_INT: return AiNodeGetInt(node, name) != d->INT;
    case AI_TYPE_UINT: return AiNodeGetUInt(node, name) != d->UINT;
    case AI_TYPE_BOOLEAN: return AiNodeGetBool(node, name) != d->BOOL;
    // Compared by index, although valueText writes the name.
    case AI_TYPE_ENUM: return AiNodeGetInt(node, name) != d->INT;
    case AI_TYPE_FLOAT: return number(AiNodeGetFlt(node, name)) != number(d->FLT);
    case AI_TYPE_STRING: return std::strcmp(AiNodeGetStr(node, name), d->STR ? d->STR : "") != 0;
    case AI_TYPE_NODE:
    case AI_TYPE_POINTER: return AiNodeGetPtr(node, name) != d->PTR;
    case AI_TYPE_MATRIX: {
      const AtMatrix m = AiNodeGetMatrix(node, name), dm = d->pMTX ? *d->pMTX : AI_M4_IDENTITY;
      // A comparison of bytes, so -0 and 0 count as different. That costs at most a redundant line
      // in the scene text.
      return std::memcmp(&m, &dm, sizeof m) != 0;
    }
    case AI_TYPE_ARRAY: {
      const AtArray* a = AiNodeGetArray(node, name);
      // With no default array, an empty one is as good as unset.
      if (!d->ARRAY) return AiArrayGetNumElements(a) > 0;
      const unsigned count = AiArrayGetNumElements(d->ARRAY) * AiArrayGetNumKeys(d->ARRAY);
      std::string dt = std::to_string(AiArrayGetNumElements(d->ARRAY)) + " " +
                       std::to_string(AiArrayGetNumKeys(d->ARRAY)) + " " +
                       typeName(AiArrayGetType(d->ARRAY));
      for (unsigned i = 0; i < count; ++i) dt += " " + elementText(d->ARRAY, i, AiArrayGetType(d->ARRAY));
      // Two empty arrays count as equal even if their key counts or types make the texts differ.
      return text != dt && !(AiArrayGetNumElements(a) == 0 && count == 0);
    }
    default: {
      // Vectors and colours: compared as their written text.
      py::object dv = defaultOf(p.entry);
      std::string dt;
      // Has to join the components exactly as valueText does, with single spaces and number() for
      // each; otherwise unchanged vectors would look changed.
      for (const py::handle& x : dv) dt += (dt.empty() ? "" : " ") + number(x.cast<float>());
      return text != dt;
    }
  }
}

// Writes the whole scene as text: each node as its type name and a block of the parameters that
// are linked or differ from their defaults. What the syntax cannot hold is collected in problems,
// and if there is any, the function raises and returns no text.
std::string sceneText(uint64_t generation) {
  std::ostringstream out;
  out << "# written by the ombrix Python module\n";
  std::vector<std::string> problems;
  AtNodeIterator* it = AiUniverseGetNodeIterator(AI_NODE_ALL);
  std::vector<AtNode*> nodes;
  while (!AiNodeIteratorFinished(it)) nodes.push_back(AiNodeIteratorGetNext(it));
  AiNodeIteratorDestroy(it);
  // The options first, then the nodes in the order they were made.
  std::stable_partition(nodes.begin(), nodes.end(), [](AtNode* n) { return n == AiUniverseGetOptions(); });
  for (AtNode* node : nodes) {
    const Node n{node, generation};
    const AtNodeEntry* e = AiNodeGetNodeEntry(node);
    const bool isOptions = node == AiUniverseGetOptions();
    // Without a name the block could not be referred to. The options node is exempt, as it is
    // known by its type, and its block has no name line.
    if (!isOptions && !*AiNodeGetName(node)) {
      problems.push_back("a " + n.type() + " node without a name");
      continue;
    }
    out << "\n" << AiNodeEntryGetName(e) << "\n{\n";
    if (!isOptions) out << " name " << quoted(AiNodeGetName(node)) << "\n";
    // Writes one parameter, declared or user. A link comes first, since a linked parameter's own
    // value is not what drives it; then the value, if it differs from the default.
    auto write = [&](const Param& p) {
      int comp = -1;
      if (p.entry) {
        if (AtNode* src = AiNodeGetLink(node, p.name.c_str(), &comp)) {
          static const char* kNames[] = {"r", "g", "b", "a"};
          // A link is a bare node name, with the component after a dot.
          std::string srcName = AiNodeGetName(src);
          // The reference is written without quotes, so it may only contain letters, digits and _
          // : | / -. A dot is excluded because it separates the component, as in tex.r. Any other
          // name is reported instead of being written as something that reads back differently.
          bool bare = !srcName.empty();
          for (char c : srcName)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '|' || c == '/' || c == '-'))
              bare = false;
          if (!bare) {
            problems.push_back(n.what() + " parameter '" + p.name + "': it is linked to '" + srcName +
                               "', a name that a link in a scene file cannot spell");
            return;
          }
          out << " " << p.name << " " << srcName
              << (comp >= 0 && comp < 4 ? std::string(".") + kNames[comp] : "") << "\n";
          return;
        }
      }
      std::string text, why;
      if (!valueText(n, p, &text, &why)) {
        problems.push_back(n.what() + " parameter '" + p.name + "': " + why);
        return;
      }
      if (!differsFromDefault(n, p, text)) return;
      // Nothing to write: a null node, a null pointer or an array without a type.
      if (text.empty()) return;
      out << " " << p.name << " " << text << "\n";
    };
    for (int i = 0; i < AiNodeEntryGetNumParams(e); ++i) {
      const AtParamEntry* pe = AiNodeEntryGetParameter(e, i);
      Param p{AiParamGetName(pe), AiParamGetType(pe), pe};
      // Already written at the head of the block.
      if (p.name == "name") continue;
      write(p);
    }
    for (const host::UserParameter& u : host::userParameters(node)) {
      // The declaration goes before the value, so that the name and type of the parameter are
      // known when its value is read.
      out << " declare " << u.name << " " << u.declaration << "\n";
      write(Param{u.name, u.type, nullptr});
    }
    out << "}\n";
  }
  // All problems are reported in one message, so a user with several need not find them one save
  // at a time.
  if (!problems.empty()) {
    std::string text = "the scene cannot be written whole: ";
    for (size_t i = 0; i < problems.size(); ++i) text += (i ? "; " : "") + problems[i];
    fail(text);
  }
  return out.str();
}

// ---- images ---------------------------------------------------------------------------

// A plane handed to NumPy without a copy: the vector moves into the
// capsule that owns the array's memory.
py::array planeArray(std::vector<float>&& pixels, int height, int width, int comps) {
  // Once the capsule exists it is the sole owner. NumPy keeps it as the base of the array, so the
  // pixels live as long as any array or view that uses them, past the session and the host image.
  auto* owned = new std::vector<float>(std::move(pixels));
  py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<float>*>(p); });
  return py::array_t<float>({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width),
                             static_cast<py::ssize_t>(comps)},
                            owned->data(), owner);
}

py::dict headerDict(const host::ImageHeader& h) {
  py::dict d;
  d["software"] = h.software;
  d["scene_file"] = h.sceneFile;
  d["render_seconds"] = h.renderSeconds;
  d["camera"] = h.camera;
  d["aa_samples"] = h.aaSamples;
  return d;
}

// Takes the image apart: the pixel vectors are moved into the arrays, so the image must not be
// used for its pixels afterwards. The result is a pair of dictionaries, the planes by name and the
// facts about the render.
py::tuple imageResult(host::Image&& image, const host::RenderStats& stats) {
  py::dict planes;
  const int w = image.width, h = image.height;
  // The beauty has four floats a pixel, each other channel three; channelNames and channels run in
  // parallel.
  planes["RGBA"] = planeArray(std::move(image.rgba), h, w, 4);
  for (size_t c = 0; c < image.channelNames.size(); ++c)
    planes[py::str(image.channelNames[c])] = planeArray(std::move(image.channels[c]), h, w, 3);
  py::dict meta;
  meta["x"] = image.x;
  meta["y"] = image.y;
  // A full size of 0 means that the image is its own full frame. writeImage applies the same rule
  // on the way back.
  meta["full_width"] = image.fullWidth ? image.fullWidth : w;
  meta["full_height"] = image.fullHeight ? image.fullHeight : h;
  meta["interrupted"] = stats.interrupted;
  meta["buckets_done"] = stats.bucketsDone;
  meta["buckets"] = stats.buckets;
  meta["dropped_samples"] = image.droppedSamples;
  meta["seconds"] = stats.seconds;
  meta["header"] = headerDict(image.header);
  return py::make_tuple(planes, meta);
}

// Copies a plane of a Python image into `out` (`comps` floats a pixel).
void planeFrom(const py::handle& value, const std::string& name, int* height, int* width,
               int comps, std::vector<float>* out) {
  // Converts whatever NumPy can read to 32-bit floats in row order, so integer images, doubles and
  // flipped views all arrive as one packed block.
  auto a = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(value);
  if (!a) {
    PyErr_Clear();
    fail("image plane '" + name + "' is not an array of numbers");
  }
  if (a.ndim() != 3 || a.shape(2) != comps)
    fail("image plane '" + name + "' must be height x width x " + std::to_string(comps));
  const int h = static_cast<int>(a.shape(0)), w = static_cast<int>(a.shape(1));
  // A negative height marks the first plane, which sets the size that the later ones must match.
  // writeImage passes RGBA first, and that is why the message can call the reference size the
  // beauty's.
  if (*height < 0) {
    *height = h;
    *width = w;
  } else if (h != *height || w != *width) {
    fail("image plane '" + name + "' is " + std::to_string(w) + " x " + std::to_string(h) +
         ", the beauty " + std::to_string(*width) + " x " + std::to_string(*height));
  }
  out->assign(a.data(), a.data() + a.size());
}

void writeImage(const std::string& path, const py::dict& planes, int x, int y, int fullWidth,
                int fullHeight, bool half, const std::string& compression,
                const std::vector<std::string>& channels, const py::dict& header) {
  // The path's format and the compression are checked before any pixels are copied, so a wrong
  // extension fails at once even for a large image.
  std::string why;
  if (host::outputKind(path, &why) == host::OutputKind::Unknown) fail("'" + path + "': " + why);
  const auto& known = host::exrCompressions();
  if (std::find(known.begin(), known.end(), compression) == known.end()) {
    std::string list;
    for (const std::string& k : known) list += (list.empty() ? "" : ", ") + k;
    fail("unknown compression '" + compression + "' (use " + list + ")");
  }
  if (!planes.contains("RGBA")) fail("the image has no 'RGBA' plane");
  host::Image image;
  // -1 tells planeFrom that no size is known yet.
  int h = -1, w = -1;
  planeFrom(planes["RGBA"], "RGBA", &h, &w, 4, &image.rgba);
  for (const auto& item : planes) {
    const std::string name = py::str(item.first);
    if (name == "RGBA") continue;
    image.channelNames.push_back(name);
    image.channels.emplace_back();
    planeFrom(item.second, name, &h, &w, 3, &image.channels.back());
  }
  image.width = w;
  image.height = h;
  image.x = x;
  image.y = y;
  image.fullWidth = fullWidth > 0 ? fullWidth : w;
  image.fullHeight = fullHeight > 0 ? fullHeight : h;
  // The pixels may be a crop of the full frame but must lie inside it: a plane 100 wide at x = 600
  // needs a full width of at least 700.
  if (x < 0 || y < 0 || x + w > image.fullWidth || y + h > image.fullHeight)
    fail("the image's pixels (" + std::to_string(w) + " x " + std::to_string(h) + " at " +
         std::to_string(x) + ", " + std::to_string(y) + ") leave its full frame");
  image.header.software = "ombrix Python module";
  if (header.contains("scene_file")) image.header.sceneFile = py::str(header["scene_file"]);
  if (header.contains("camera")) image.header.camera = py::str(header["camera"]);
  if (header.contains("render_seconds")) image.header.renderSeconds = header["render_seconds"].cast<double>();
  if (header.contains("aa_samples")) image.header.aaSamples = header["aa_samples"].cast<int>();
  host::WriteOptions options;
  options.half = half;
  options.compression = compression;
  options.channels = channels;
  // Each requested channel must be among the planes given; a misspelt name raises here instead of
  // yielding a file without it.
  for (const std::string& c : channels)
    if (std::find(image.channelNames.begin(), image.channelNames.end(), c) == image.channelNames.end())
      fail("the image has no channel '" + c + "'");
  const size_t mark = errorMark();
  bool ok;
  {
    // Other Python threads may run while the file is written. The planes were copied into image,
    // so changes they make to the NumPy arrays do not reach the file.
    py::gil_scoped_release release;
    ok = host::writeImage(image, path, options);
  }
  if (!ok) fail(errorSince(mark, "cannot write '" + path + "'"));
}

// ---- the session ------------------------------------------------------------------------

struct OptionRestore {
  // Overrides integer options for one render and puts the old values back when it goes out of
  // scope, on an exception as well as on return.
  AtNode* options;
  std::vector<std::pair<std::string, int>> saved;
  void set(const char* name, int value) {
    // The old value is recorded before the change, so there is never a changed option without its
    // saved value.
    saved.emplace_back(name, AiNodeGetInt(options, name));
    AiNodeSetInt(options, name, value);
  }
  ~OptionRestore() {
    // The options node belongs to the session; after it has ended the pointer must not be
    // followed.
    if (!g_sessionLive) return;
    // In reverse, so that an option set twice ends with its first saved value. From 8, set to 4
    // and then 2, the list holds 8 and 4, and undoing it writes 4 and then 8.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it)
      AiNodeSetInt(options, it->first.c_str(), it->second);
  }
};

// The one live renderer scene, opened by the constructor and ended by close. The methods that call
// the host share a pattern: check the session, take an error mark, release the GIL for the call,
// then raise the first error logged since the mark. The GIL must be released because a worker
// thread that logs a message waits for it in forwardMessage.
class Session {
 public:
  Session(const std::string& defaultPluginDir, const std::vector<std::string>& plugins) {
    if (g_sessionLive)
      fail("a session is open already: the renderer holds one scene at a time; close it (or "
           "leave its with block) first");
    {
      // Old errors are dropped here rather than at close, so those logged while a session shuts
      // down can still be read.
      std::lock_guard<std::mutex> lock(g_logMutex);
      g_errors.clear();
    }
    host::setMessageCallback(forwardMessage);
    AiBegin();
    g_sessionLive = true;
    // The first session gets 1, so a generation of 0 belongs to none.
    generation_ = ++g_generation;
    host::resetMessageCounts();
    const size_t mark = errorMark();
    bool ok = true;
    {
      py::gil_scoped_release release;
      // The load stands before && ok so that it runs even after an earlier failure: every plug-in
      // is tried, and the error reported is the first one logged.
      if (!defaultPluginDir.empty()) ok = host::loadPlugins(defaultPluginDir) && ok;
      if (const char* env = std::getenv(OMBRIX_PLUGIN_PATH_ENV)) {
        std::string list = env;
        size_t start = 0;
        // Splits the variable at its colons. find returns npos after the last one, which min turns
        // into the end of the list. From a::b come a, an empty part that is skipped, and b; the <=
        // lets the loop end cleanly on a trailing colon.
        while (start <= list.size()) {
          const size_t end = std::min(list.find(':', start), list.size());
          const std::string p = list.substr(start, end - start);
          if (!p.empty()) {
            // Opened only to see whether it exists. A missing entry in the environment gives a
            // warning and is passed over, while one that exists but fails to load fails the
            // session.
            if (FILE* f = std::fopen(p.c_str(), "r")) {
              std::fclose(f);
              ok = host::loadPlugins(p) && ok;
            } else {
              AiMsgWarning("%s names '%s', which does not exist", OMBRIX_PLUGIN_PATH_ENV, p.c_str());
            }
          }
          start = end + 1;
        }
      }
      for (const std::string& p : plugins) ok = host::loadPlugins(p) && ok;
    }
    if (!ok) {
      const std::string why = errorSince(mark, "the plug-ins cannot be loaded");
      // A constructor that throws gets no destructor call, so the session has to be ended here;
      // otherwise g_sessionLive would stay true and no further session could be opened.
      close();
      fail(why);
    }
  }
  ~Session() {
    if (open()) close();
  }

  // False for an object whose session was closed, even when a newer one is live; this keeps an old
  // object's destructor from ending its successor's scene.
  bool open() const { return g_sessionLive && generation_ == g_generation; }
  void check() const { requireSession(generation_); }

  void close() {
    // Closing twice does nothing, so an explicit close followed by the destructor ends the
    // renderer once.
    if (!open()) return;
    {
      py::gil_scoped_release release;
      AiEnd();
    }
    // After AiEnd, so that messages logged while the renderer shuts down still reach Python; the
    // callback is taken away only then.
    g_sessionLive = false;
    host::setMessageCallback(nullptr);
  }

  void load(const std::string& path) {
    check();
    const size_t mark = errorMark();
    bool ok;
    {
      py::gil_scoped_release release;
      ok = host::loadScene(path);
    }
    if (!ok) fail(errorSince(mark, "cannot load '" + path + "'"));
  }

  void loadString(const std::string& text, const std::string& name) {
    check();
    const size_t mark = errorMark();
    bool ok;
    {
      py::gil_scoped_release release;
      ok = host::loadSceneString(text, name);
    }
    if (!ok) fail(errorSince(mark, "cannot load the scene text"));
  }

  Node node(const std::string& name) const {
    check();
    // The options are found by this fixed word and not by a lookup, so the word is reserved: a
    // node that bore it as its name could not be reached here.
    if (name == "options") return Node{AiUniverseGetOptions(), generation_};
    AtNode* n = AiNodeLookUpByName(name.c_str());
    if (!n) fail("no node named '" + name + "'");
    return Node{n, generation_};
  }

  bool hasNode(const std::string& name) const {
    check();
    return name == "options" || AiNodeLookUpByName(name.c_str()) != nullptr;
  }

  // Makes a node by loading one line of scene text, such as sphere { name "ball" }, so it is set
  // up the way a node from a file is. type goes into that text unquoted, which is why it must
  // first match a known node type exactly.
  Node create(const std::string& type, const std::string& name) {
    check();
    if (!AiNodeEntryLookUp(type.c_str())) fail("no node type named '" + type + "'");
    if (type == "options") fail("the options node exists once; use Session.options");
    if (name.empty()) fail("a node needs a name");
    // Checked beforehand, since the lookup by name at the end has to find the new node and not an
    // older one.
    if (AiNodeLookUpByName(name.c_str())) fail("a node named '" + name + "' exists already");
    loadString(type + " { name " + quoted(name) + " }", "<create " + type + ">");
    return node(name);
  }

  std::vector<Node> nodes(const py::object& type) const {
    check();
    std::string want;
    if (!type.is_none()) want = type.cast<std::string>();
    std::vector<Node> out;
    AtNodeIterator* it = AiUniverseGetNodeIterator(AI_NODE_ALL);
    while (!AiNodeIteratorFinished(it)) {
      AtNode* n = AiNodeIteratorGetNext(it);
      const AtNodeEntry* e = AiNodeGetNodeEntry(n);
      // The filter matches a node type's own name or its kind, so one word can select a single
      // type or a whole class such as all lights. With no filter every node is returned, the
      // options included if the iterator yields them.
      if (want.empty() || want == AiNodeEntryGetName(e) || want == kindName(AiNodeEntryGetType(e)))
        out.push_back(Node{n, generation_});
    }
    AiNodeIteratorDestroy(it);
    return out;
  }

  std::string scene() const {
    check();
    return sceneText(generation_);
  }

  std::vector<int> udimTiles() {
    check();
    AtNode* camera = static_cast<AtNode*>(AiNodeGetPtr(AiUniverseGetOptions(), "camera"));
    // Also rules out a null camera before it is used below.
    requireBakeCamera(camera);
    const size_t mark = errorMark();
    bool ok;
    {
      py::gil_scoped_release release;
      // The scene is prepared before the mesh is read, so the tiles are taken from the mesh as
      // preparation leaves it.
      ok = host::prepareScene();
    }
    if (!ok) fail(errorSince(mark, "the scene cannot be prepared"));
    const char* meshName = AiNodeGetStr(camera, "input_object");
    const AtNode* mesh = AiNodeLookUpByName(meshName);
    std::vector<int> tiles;
    std::string error;
    // A name that finds no node, or a node that is not a polymesh, gives an empty list; only a
    // polymesh whose tiles cannot be worked out raises.
    if (mesh && AiNodeIs(mesh, "polymesh") && !udim::tilesOf(mesh, &tiles, &error)) fail(error);
    return tiles;
  }

  // Renders the scene and returns the planes with their facts. The options given apply to this
  // render through OptionRestore. The work runs on a second thread while this one waits and runs
  // signal handlers; exceptions raised in Python meanwhile are kept in shared, stop the render and
  // are thrown again at the end.
  py::tuple render(const py::object& channels, const py::object& region, const py::object& threads,
                   const py::object& progress, const py::object& udimTile) {
    check();
    AtNode* options = AiUniverseGetOptions();
    // Declared before the first argument is checked, so a bad region raised after the thread count
    // was set still puts the thread count back.
    OptionRestore restore{options, {}};
    if (!threads.is_none()) {
      const int t = threads.cast<int>();
      if (t < 0) fail("threads must be 0 (all) or more");
      restore.set("threads", t);
    }
    if (!region.is_none()) {
      const std::vector<int> r = region.cast<std::vector<int>>();
      if (r.size() != 4) fail("region takes four numbers: x0, y0, x1, y1 (inclusive)");
      restore.set("region_min_x", r[0]);
      restore.set("region_min_y", r[1]);
      restore.set("region_max_x", r[2]);
      restore.set("region_max_y", r[3]);
    }
    if (!udimTile.is_none()) {
      AtNode* camera = static_cast<AtNode*>(AiNodeGetPtr(options, "camera"));
      requireBakeCamera(camera);
      const int tile = udimTile.cast<int>();
      if (tile < 1001 || tile > 9999) fail("udim " + std::to_string(tile) + " is not a tile number (1001 to 9999)");
      AiNodeSetInt(camera, "udim", tile);
    }
    std::vector<std::string> keep;
    const bool someChannels = !channels.is_none();
    if (someChannels) keep = channels.cast<std::vector<std::string>>();

    // What the render threads share with this one.
    struct Shared {
      std::mutex mutex;
      std::condition_variable done;
      bool finished = false;
      bool ok = false;
      std::atomic<bool> stop{false};
      // Holds the first exception only; a later one, raised while the render winds down, is
      // dropped.
      std::unique_ptr<py::error_already_set> raised;  // from progress or a signal handler
      std::string badChannel;
    } shared;

    host::Image image;
    host::RenderStats stats;
    host::RenderControl control;
    if (!progress.is_none()) {
      control.progress = [&](double f) {
        // Once a stop is under way Python is not called any more, so a failing progress function
        // raises once and not for every further report.
        if (shared.stop) return;
        py::gil_scoped_acquire gil;
        try {
          // Its return value is ignored. To stop the render, progress raises an exception.
          progress(f);
        } catch (py::error_already_set& e) {
          // Taken with the GIL held, the same order as in the signal check below. The waiting loop
          // must therefore never ask for the GIL while it holds this mutex.
          std::lock_guard<std::mutex> lock(shared.mutex);
          if (!shared.raised) shared.raised = std::make_unique<py::error_already_set>(std::move(e));
          shared.stop = true;
        }
      };
    }
    control.stop = [&] { return shared.stop.load(); };
    if (someChannels) control.channels = &keep;
    control.beforeTracing = [&] {
      // Returning false ends the render before tracing. The names are compared in this hook and
      // not up front, with the channels registered by the time it runs.
      if (shared.stop) return false;
      const std::vector<std::string> known = host::registeredChannels();
      for (const std::string& name : keep)
        if (std::find(known.begin(), known.end(), name) == known.end()) {
          std::string list;
          for (const std::string& k : known) list += (list.empty() ? "" : ", ") + k;
          // Stored as text because this may run without the GIL, which fail needs. It is read
          // after the worker has been joined, so it needs no lock.
          shared.badChannel = "no output channel named '" + name + "' (channels: " +
                              (list.empty() ? "none" : list) + ")";
          return false;
        }
      return true;
    };

    const size_t mark = errorMark();
    {
      py::gil_scoped_release release;
      // The render runs on a thread of its own so that this one, the
      // interpreter's main thread, can run Python's signal handlers:
      // Ctrl-C stops the render the way SIGINT stops the command line's.
      std::thread worker([&] {
        // Rendered before the lock is taken; the mutex is held just long enough to publish the
        // result and wake the waiting thread.
        const bool ok = host::render(&image, &stats, control);
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.ok = ok;
        shared.finished = true;
        shared.done.notify_all();
      });
      std::unique_lock<std::mutex> lock(shared.mutex);
      while (!shared.finished) {
        // Wakes when the render finishes, or after 50 ms to look for signals; this bounds how long
        // Ctrl-C waits, apart from the time to get the GIL.
        shared.done.wait_for(lock, std::chrono::milliseconds(50));
        // After a stop the loop goes on waiting, without signal checks, until the worker reports
        // that it has finished.
        if (shared.finished || shared.stop) continue;
        // Released before the GIL is requested: a progress call holds the GIL and may want this
        // mutex, and each thread would then wait for the other.
        lock.unlock();
        {
          py::gil_scoped_acquire gil;
          if (PyErr_CheckSignals() != 0) {
            // The constructor takes over the exception that the signal handler raised,
            // KeyboardInterrupt for a plain Ctrl-C, and clears Python's indicator.
            auto e = std::make_unique<py::error_already_set>();
            std::lock_guard<std::mutex> l(shared.mutex);
            if (!shared.raised) shared.raised = std::move(e);
            shared.stop = true;
          }
        }
        lock.lock();
      }
      lock.unlock();
      // The worker refers to image, stats, control and shared on this stack frame, so it must have
      // ended before any path leaves the function.
      worker.join();
    }
    // Tested first, because a stopped render may also look failed, and the user's own exception
    // explains more than the renderer's error would.
    if (shared.raised) {
      // The finished buckets go with the exception, as `image`.
      if (shared.ok) {
        py::tuple result = imageResult(std::move(image), stats);
        try {
          // An exception object that does not accept new attributes is thrown without the partial
          // image.
          shared.raised->value().attr("ombrix_partial") = result;
        } catch (py::error_already_set&) {
        }
      }
      throw std::move(*shared.raised);
    }
    if (!shared.badChannel.empty()) fail(shared.badChannel);
    if (!shared.ok) {
      // Used if nothing was logged since the mark: then the renderer's own first error serves, and
      // failing that a general message.
      const std::string first = host::firstError();
      fail(errorSince(mark, first.empty() ? "the render failed" : first));
    }
    return imageResult(std::move(image), stats);
  }

  uint64_t generation() const { return generation_; }

 private:
  static void requireBakeCamera(AtNode* camera) {
    // Recognised by its two parameters and not by a type name, so any camera that declares both
    // udim and input_object will do.
    if (!camera || !AiNodeEntryLookUpParameter(AiNodeGetNodeEntry(camera), "udim") ||
        !AiNodeEntryLookUpParameter(AiNodeGetNodeEntry(camera), "input_object"))
      fail("UV tiles need a bake camera (one with a udim parameter) as the options' camera");
  }

  // 0 matches no session, as the constructor hands out numbers from 1.
  uint64_t generation_ = 0;
};

// ---- node types ---------------------------------------------------------------------------

py::list metadataList(const std::vector<host::NodeTypeInfo::Meta>& items) {
  py::list l;
  for (const auto& m : items) l.append(py::make_tuple(m.key, m.value));
  return l;
}

// Describes a node type as plain dictionaries, so the result stays usable after the session is
// closed. The names, texts and metadata come from the host; the defaults as Python values and the
// array element types are read from the renderer's own entry.
py::dict typeInfo(const host::NodeTypeInfo& info) {
  py::dict d;
  d["name"] = info.name;
  d["kind"] = info.kind;
  d["output"] = info.output;
  d["source"] = info.source;
  d["metadata"] = metadataList(info.metadata);
  const AtNodeEntry* entry = AiNodeEntryLookUp(info.name.c_str());
  py::list params;
  for (const auto& p : info.params) {
    py::dict pd;
    pd["name"] = p.name;
    pd["type"] = p.type;
    pd["index"] = p.index;
    pd["default_text"] = p.dflt;
    // If the entry or the parameter is not found, the default is None and default_text still holds
    // the text form.
    const AtParamEntry* pe = entry ? AiNodeEntryLookUpParameter(entry, p.name.c_str()) : nullptr;
    pd["default"] = pe ? defaultOf(pe) : py::object(py::none());
    if (pe && AiParamGetType(pe) == AI_TYPE_ARRAY) {
      const AtParamValue* dv = AiParamGetDefault(pe);
      pd["array_type"] = typeName(dv && dv->ARRAY ? AiArrayGetType(dv->ARRAY) : AI_TYPE_NONE);
    }
    pd["choices"] = p.choices;
    pd["metadata"] = metadataList(p.metadata);
    params.append(pd);
  }
  d["params"] = params;
  return d;
}

}  // namespace

PYBIND11_MODULE(_ombrix, m) {
  m.doc() = "The compiled part of the ombrix package (use the ombrix package itself).";
  // Static, since g_error keeps only the bare pointer and fail uses it for as long as the module
  // is loaded.
  static py::exception<std::runtime_error> error(m, "Error");
  g_error = error.ptr();

  py::class_<Node>(m, "Node")
      .def_property_readonly("name", &Node::name)
      .def_property_readonly("type", &Node::type)
      .def_property_readonly("kind", [](const Node& n) {
        return kindName(AiNodeEntryGetType(AiNodeGetNodeEntry(n.get())));
      })
      .def("__getitem__", [](const Node& n, const std::string& p) { return valueOf(n, findParam(n, p)); })
      .def("__setitem__", [](const Node& n, const std::string& p, const py::object& v) { setValue(n, p, v); })
      .def("__contains__", [](const Node& n, const std::string& p) {
        // A missing name gives False here, where indexing would raise; a node of a closed session
        // raises in both cases.
        AtNode* node = n.get();
        return AiNodeEntryLookUpParameter(AiNodeGetNodeEntry(node), p.c_str()) ||
               AiNodeLookUpUserParameter(node, p.c_str());
      })
      .def("param_type", [](const Node& n, const std::string& p) {
        const Param par = findParam(n, p);
        std::string t = typeName(par.type);
        if (par.type == AI_TYPE_ARRAY) t += std::string(" ") + typeName(arrayTypeOf(n, par));
        return t;
      }, "The parameter's type by name ('FLOAT', 'ARRAY POINT', ...).")
      .def("params", [](const Node& n) {
        std::vector<std::string> names;
        const AtNodeEntry* e = AiNodeGetNodeEntry(n.get());
        for (int i = 0; i < AiNodeEntryGetNumParams(e); ++i)
          names.push_back(AiParamGetName(AiNodeEntryGetParameter(e, i)));
        // User parameters are read from the node itself, so two nodes of one type can list
        // different names.
        for (const auto& u : host::userParameters(n.get())) names.push_back(u.name);
        return names;
      }, "The names of the node's parameters: its type's, then its user parameters.")
      .def("set_text", [](const Node& n, const std::string& p, const std::string& text) {
        std::string why;
        if (!host::setParameterFromString(n.get(), p, text, &why)) fail(n.what() + ": " + why);
      }, py::arg("param"), py::arg("text"), "Sets a parameter from text in the scene-file syntax.")
      .def("declare", [](const Node& n, const std::string& p, const std::string& decl) {
        const size_t mark = errorMark();
        if (!AiNodeDeclare(n.get(), p.c_str(), decl.c_str()))
          fail(errorSince(mark, n.what() + ": cannot declare '" + p + "' as '" + decl + "'"));
      }, py::arg("param"), py::arg("declaration"))
      .def("link", [](const Node& n, const std::string& p, const py::object& other, const py::object& output) {
        link(n, p, other, output);
      }, py::arg("param"), py::arg("source"), py::arg("output") = py::none())
      .def("unlink", [](const Node& n, const std::string& p) {
        // Looked up even though only the entry matters, so that an unknown name raises. For a user
        // parameter the call does nothing, as those have no links.
        const Param par = findParam(n, p);
        if (par.entry) AiNodeUnlink(n.get(), p.c_str());
      })
      .def("link_of", &linkOf, py::arg("param"),
           "(source node, component or None) for a linked parameter, else None.")
      .def("__eq__", [](const Node& a, const py::object& b) {
        // Two handles are equal when node and session match; the session number matters because a
        // later session may reuse an address. The hash uses the address alone, which is
        // consistent: equal handles have equal addresses. Neither asks for an open session.
        return py::isinstance<Node>(b) && b.cast<Node>().node == a.node &&
               b.cast<Node>().generation == a.generation;
      })
      .def("__hash__", [](const Node& n) { return std::hash<const void*>()(n.node); })
      .def("__repr__", [](const Node& n) {
        // Tested here instead of through get(), so that printing a stale node in a debugger or a
        // traceback shows a text and does not raise.
        if (!g_sessionLive || n.generation != g_generation) return std::string("<ombrix.Node of a closed session>");
        return "<ombrix.Node " + n.type() + " '" + n.name() + "'>";
      });

  py::class_<Session>(m, "_Session")
      .def(py::init<const std::string&, const std::vector<std::string>&>(),
           py::arg("default_plugin_dir"), py::arg("plugins"))
      .def("close", &Session::close)
      .def_property_readonly("is_open", &Session::open)
      .def("load", &Session::load, py::arg("path"))
      .def("load_string", &Session::loadString, py::arg("text"), py::arg("name") = "<string>")
      .def("node", &Session::node, py::arg("name"))
      .def("has_node", &Session::hasNode, py::arg("name"))
      .def("create", &Session::create, py::arg("type"), py::arg("name"))
      .def("nodes", &Session::nodes, py::arg("type") = py::none())
      .def_property_readonly("options", [](const Session& s) { return s.node("options"); })
      .def("scene_text", &Session::scene)
      .def("udim_tiles", &Session::udimTiles)
      .def("_render", &Session::render, py::arg("channels"), py::arg("region"), py::arg("threads"),
           py::arg("progress"), py::arg("udim"))
      .def("_node_types", [](const Session& s) {
        s.check();
        py::list l;
        for (const auto& t : host::nodeTypes()) l.append(typeInfo(t));
        return l;
      })
      .def("_node_type", [](const Session& s, const std::string& name) {
        s.check();
        host::NodeTypeInfo info;
        if (!host::nodeTypeInfo(name, &info)) fail("no node type named '" + name + "'");
        return typeInfo(info);
      })
      .def("registered_channels", [](const Session& s) {
        s.check();
        return host::registeredChannels();
      });

  m.def("_write", &writeImage, py::arg("path"), py::arg("planes"), py::arg("x"), py::arg("y"),
        py::arg("full_width"), py::arg("full_height"), py::arg("half"), py::arg("compression"),
        py::arg("channels"), py::arg("header"));
  m.def("set_message_callback", [](py::object cb) {
    // Copied before it is replaced, so a caller can put it back later by passing the result in
    // again; None if there was none.
    py::object previous = g_userCallback ? *g_userCallback : py::none();
    if (!g_userCallback) g_userCallback = new py::object();
    *g_userCallback = std::move(cb);
    return previous;
  }, py::arg("callback"),
        "Sends the renderer's messages to callback(severity, text) (0 debug .. 3 error) instead of "
        "the 'ombrix' logger; None restores the logger. Returns the previous callback.");
  m.def("set_message_level", &host::setMessageLevel, py::arg("severity"));
  m.def("session_open", [] { return g_sessionLive.load(); });
  m.attr("DEBUG") = AI_SEVERITY_DEBUG;
  m.attr("INFO") = AI_SEVERITY_INFO;
  m.attr("WARNING") = AI_SEVERITY_WARNING;
  m.attr("ERROR") = AI_SEVERITY_ERROR;
}
