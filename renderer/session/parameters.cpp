// Parameter values of nodes: the slot of a declared or user parameter, and
// the typed getters and setters.
#include <algorithm>

#include "session/core.h"

namespace {

using host::nodeName;
using host::str;
using host::typeOf;

// The slot of `param` for a getter or setter named `call`; logs when absent.
host::ParamSlot slotFor(const AtNode* node, const char* param, const char* call) {
  // A null node is caught here to get its own message; findParam would also return an empty slot
  // for it, but the log would then blame the parameter.
  if (!node) {
    AiMsgError("%s: null node (parameter '%s')", call, str(param));
    return {};
  }
  // Finds declared and user parameters alike. Absence is logged here once, so callers only test
  // the slot and leave.
  host::ParamSlot s = host::findParam(node, str(param));
  if (!s)
    AiMsgError("%s: node '%s' (%s) has no parameter '%s'", call, nodeName(node), typeOf(node),
               str(param));
  return s;
}

// Only logs. The callers here ignore the false it returns and leave with their own result, so a
// new caller must also return after it.
bool typeError(const AtNode* node, const char* param, const host::ParamSlot& s, const char* call) {
  AiMsgError("%s: parameter '%s' of node '%s' is of type %s", call, str(param), nodeName(node),
             host::typeName(s.type));
  return false;
}

// Accessors accept a few types beside their own: points and vectors share a
// layout, an enum is read and set by index or by name, and a NODE parameter
// holds its node as a pointer.
bool accepts(int asked, int actual) {
  // Nothing is converted between numeric types: AiNodeGetFlt on an INT parameter is an error, not
  // a cast. The pairs below also work one way only, from the accessor's type to the stored one.
  if (asked == actual) return true;
  switch (asked) {
    case AI_TYPE_INT: return actual == AI_TYPE_ENUM;
    case AI_TYPE_STRING: return actual == AI_TYPE_ENUM;
    case AI_TYPE_VECTOR: return actual == AI_TYPE_POINT;
    case AI_TYPE_POINT: return actual == AI_TYPE_VECTOR;
    case AI_TYPE_POINTER: return actual == AI_TYPE_NODE;
    default: return false;
  }
}

template <typename T, typename Read>
T getValue(const AtNode* node, const char* param, int type, const char* call, T zero,
           Read read) {
  host::ParamSlot s = slotFor(node, param, call);
  if (!s) return zero;
  if (!accepts(type, s.type)) {
    typeError(node, param, s, call);
    return zero;
  }
  return read(s);
}

// The writing twin of getValue: on a missing parameter or a wrong type `write` never runs and the
// node keeps its value. `write` may still refuse the value itself, as the enum setters do.
template <typename Write>
void setValue(AtNode* node, const char* param, int type, const char* call, Write write) {
  host::ParamSlot s = slotFor(node, param, call);
  if (!s) return;
  if (!accepts(type, s.type)) {
    typeError(node, param, s, call);
    return;
  }
  write(s);
}

}  // namespace

// The index of a declared parameter, valid for entry->params and for the node's values, strings,
// arrays, matrices and links alike. A user parameter, an unknown name or a node without an entry
// gives -1.
int AtNode::paramIndex(const std::string& param) const {
  const AtParamEntry* p = entry ? entry->lookUp(param) : nullptr;
  return p ? p->index : -1;
}

// The map keeps ownership; the pointer is good only while that user parameter stays in it.
UserParam* AtNode::userParam(const std::string& param) const {
  auto it = userParams.find(param);
  return it == userParams.end() ? nullptr : it->second.get();
}

namespace host {

// The kind of node a NODE parameter must name, where it matters: a shape's
// shader and the background are evaluated as shaders, and anything else
// there would shade black without a word. 0 for any node.
static int requiredKind(const AtNode* node, const std::string& param) {
  // A user parameter that happens to be called "shader" is not declared, so it falls out here and
  // may name any node.
  if (!node || !node->entry || node->paramIndex(param) < 0) return 0;
  const int kind = node->entry->kind;
  if (kind == AI_NODE_SHAPE && param == "shader") return AI_NODE_SHADER;
  if (kind == AI_NODE_OPTIONS && param == "background") return AI_NODE_SHADER;
  return 0;
}

std::string nodeParamMismatch(const AtNode* node, const std::string& param,
                              const AtNode* target) {
  const int want = requiredKind(node, param);
  // An empty text means the target is acceptable. A null target passes, so a shader or background
  // can be cleared.
  if (!want || !target || !target->entry || target->entry->kind == want) return {};
  const int kind = target->entry->kind;
  const std::string is = kind == AI_NODE_OPTIONS
                             ? "the options node"
                             : std::string("a ") + kindName(kind) + " (" + typeOf(target) + ")";
  return std::string(typeOf(node)) + " '" + nodeName(node) + "': " + param + " '" +
         nodeName(target) + "' is " + is + ", not a " +
         kindName(want);
}

ParamSlot findParam(const AtNode* cnode, const std::string& name) {
  ParamSlot s;
  if (!cnode) return s;
  // One slot type serves getters and setters, so const is dropped here. Code that starts from a
  // const node must only read through the slot.
  AtNode* node = const_cast<AtNode*>(cnode);
  const int i = node->paramIndex(name);
  // Declared parameters are looked up first, so one hides a user parameter of the same name.
  if (i >= 0) {
    const size_t k = static_cast<size_t>(i);
    s.entry = node->entry->params[k].get();
    s.type = s.entry->type;
    s.index = i;
    s.value = &node->values[k];
    s.string = &node->strings[k];
    s.array = &node->arrays[k];
    s.matrix = &node->matrices[k];
    return s;
  }
  // entry, index and matrix are not set for a user parameter and keep ParamSlot's defaults, so
  // code that uses a slot has to test them first.
  if (UserParam* up = node->userParam(name)) {
    s.user = up;
    s.type = up->type;
    s.value = &up->value;
    s.string = &up->string;
    s.array = &up->array;
  }
  return s;
}

// Copies the text into the slot's own string, so the caller's buffer need not outlive the call.
void setSlotString(const ParamSlot& slot, const std::string& text) {
  if (!slot.string) return;
  *slot.string = text;
  // Must follow the assignment, which may move the characters. For the same reason a pointer got
  // earlier from AiNodeGetStr should not be used after the parameter is set.
  slot.value->STR = slot.string->c_str();
}

// Takes ownership of `array` in every case: it is deleted at once when the slot has no place for
// it.
void setSlotArray(const ParamSlot& slot, AtArray* array) {
  if (!slot.array) {
    delete array;
    return;
  }
  // Wrapping the same pointer in a second shared_ptr would free the array as the old owner lets go
  // and leave the slot pointing at freed memory.
  if (array && slot.array->get() == array) return;  // handed back the array it holds
  *slot.array = array ? std::shared_ptr<AtArray>(array) : std::make_shared<AtArray>();
  // A null array was stored as an empty AtArray, so after a set this is not null. The raw pointer
  // must be renewed along with its owner.
  slot.value->ARRAY = slot.array->get();
}

// The element type is known only from the default array; without one the answer is AI_TYPE_NONE.
int declaredArrayType(const AtParamEntry* entry) {
  return entry && entry->dfltArray ? entry->dfltArray->type : AI_TYPE_NONE;
}

// Returns a reference, hence the static empty list for slots that are not declared enums. With no
// names, every index or text checked against it is refused.
const std::vector<std::string>& enumNames(const ParamSlot& slot) {
  static const std::vector<std::string> none;
  return slot.entry && slot.type == AI_TYPE_ENUM ? slot.entry->enumNames : none;
}

}  // namespace host

// ---- getters ---------------------------------------------------------------------------

uint8_t AiNodeGetByte(const AtNode* node, const char* param) {
  return getValue<uint8_t>(node, param, AI_TYPE_BYTE, "AiNodeGetByte", 0,
                           [](const host::ParamSlot& s) { return s.value->BYTE; });
}
// On an enum this gives the index, for example 1 for the options' "gaussian" filter.
int AiNodeGetInt(const AtNode* node, const char* param) {
  return getValue<int>(node, param, AI_TYPE_INT, "AiNodeGetInt", 0,
                       [](const host::ParamSlot& s) { return s.value->INT; });
}
unsigned AiNodeGetUInt(const AtNode* node, const char* param) {
  return getValue<unsigned>(node, param, AI_TYPE_UINT, "AiNodeGetUInt", 0u,
                            [](const host::ParamSlot& s) { return s.value->UINT; });
}
bool AiNodeGetBool(const AtNode* node, const char* param) {
  return getValue<bool>(node, param, AI_TYPE_BOOLEAN, "AiNodeGetBool", false,
                        [](const host::ParamSlot& s) { return s.value->BOOL; });
}
float AiNodeGetFlt(const AtNode* node, const char* param) {
  return getValue<float>(node, param, AI_TYPE_FLOAT, "AiNodeGetFlt", 0.0f,
                         [](const host::ParamSlot& s) { return s.value->FLT; });
}
AtRGB AiNodeGetRGB(const AtNode* node, const char* param) {
  return getValue<AtRGB>(node, param, AI_TYPE_RGB, "AiNodeGetRGB", AI_RGB_BLACK,
                         [](const host::ParamSlot& s) { return s.value->RGB; });
}
AtRGBA AiNodeGetRGBA(const AtNode* node, const char* param) {
  return getValue<AtRGBA>(node, param, AI_TYPE_RGBA, "AiNodeGetRGBA", AI_RGBA_BLACK,
                          [](const host::ParamSlot& s) { return s.value->RGBA; });
}
AtVector AiNodeGetVec(const AtNode* node, const char* param) {
  return getValue<AtVector>(node, param, AI_TYPE_VECTOR, "AiNodeGetVec", AI_V3_ZERO,
                            [](const host::ParamSlot& s) { return s.value->VEC; });
}
AtPoint AiNodeGetPnt(const AtNode* node, const char* param) {
  return getValue<AtPoint>(node, param, AI_TYPE_POINT, "AiNodeGetPnt", AI_V3_ZERO,
                           [](const host::ParamSlot& s) { return s.value->PNT; });
}
AtPoint2 AiNodeGetPnt2(const AtNode* node, const char* param) {
  return getValue<AtPoint2>(node, param, AI_TYPE_POINT2, "AiNodeGetPnt2", AtPoint2{0.0f, 0.0f},
                            [](const host::ParamSlot& s) { return s.value->PNT2; });
}
// Never null: failures, unset strings and enum indices out of range all give "". The text belongs
// to the node or its type, so the caller must not free it.
const char* AiNodeGetStr(const AtNode* node, const char* param) {
  return getValue<const char*>(node, param, AI_TYPE_STRING, "AiNodeGetStr", "",
                               [](const host::ParamSlot& s) -> const char* {
                                 // An enum keeps its index in INT and has no text in STR, so the
                                 // name comes from the type's list: of "box" and "gaussian", index
                                 // 1 gives "gaussian" and 2 gives "".
                                 if (s.type == AI_TYPE_ENUM) {
                                   const auto& names = host::enumNames(s);
                                   const int i = s.value->INT;
                                   return i >= 0 && static_cast<size_t>(i) < names.size()
                                              ? names[static_cast<size_t>(i)].c_str()
                                              : "";
                                 }
                                 return s.value->STR ? s.value->STR : "";
                               });
}
void* AiNodeGetPtr(const AtNode* node, const char* param) {
  return getValue<void*>(node, param, AI_TYPE_POINTER, "AiNodeGetPtr", nullptr,
                         [](const host::ParamSlot& s) { return s.value->PTR; });
}
// The array stays owned by the node; the caller must not delete it, and setting another array may
// free it.
AtArray* AiNodeGetArray(const AtNode* node, const char* param) {
  AtArray* a = getValue<AtArray*>(node, param, AI_TYPE_ARRAY, "AiNodeGetArray", nullptr,
                                  [](const host::ParamSlot& s) { return s.value->ARRAY; });
  // Reached after a failed lookup too, with `a` null.
  host::noteArrayRead(node, param, a);
  return a;
}
// Falls back to the identity, not to zeros, so that a missing or unset matrix leaves points where
// they are instead of collapsing them.
AtMatrix AiNodeGetMatrix(const AtNode* node, const char* param) {
  return getValue<AtMatrix>(node, param, AI_TYPE_MATRIX, "AiNodeGetMatrix", AI_M4_IDENTITY,
                            [](const host::ParamSlot& s) {
                              return s.value->pMTX ? *s.value->pMTX : AI_M4_IDENTITY;
                            });
}

// ---- setters ------------------------------------------------------------------------------

void AiNodeSetByte(AtNode* node, const char* param, uint8_t value) {
  setValue(node, param, AI_TYPE_BYTE, "AiNodeSetByte",
           [&](const host::ParamSlot& s) { s.value->BYTE = value; });
}
void AiNodeSetInt(AtNode* node, const char* param, int value) {
  setValue(node, param, AI_TYPE_INT, "AiNodeSetInt", [&](const host::ParamSlot& s) {
    // With two names, 0 and 1 are stored, while -1 and 2 are logged and the old value stays.
    if (s.type == AI_TYPE_ENUM &&
        (value < 0 || static_cast<size_t>(value) >= host::enumNames(s).size())) {
      AiMsgError("AiNodeSetInt: %d is not a value of enum '%s' of node '%s'", value, str(param),
                 nodeName(node));
      return;
    }
    // No minimum or limit is applied to plain integers: an AA_samples of 0 is stored as it is, and
    // readSettings turns it into 1.
    s.value->INT = value;
  });
}
void AiNodeSetUInt(AtNode* node, const char* param, unsigned value) {
  setValue(node, param, AI_TYPE_UINT, "AiNodeSetUInt",
           [&](const host::ParamSlot& s) { s.value->UINT = value; });
}
void AiNodeSetBool(AtNode* node, const char* param, bool value) {
  setValue(node, param, AI_TYPE_BOOLEAN, "AiNodeSetBool",
           [&](const host::ParamSlot& s) { s.value->BOOL = value; });
}
// Stores any float, even NaN or a negative one; range checks are left to the reader, as
// readSettings does for filter_width.
void AiNodeSetFlt(AtNode* node, const char* param, float value) {
  setValue(node, param, AI_TYPE_FLOAT, "AiNodeSetFlt",
           [&](const host::ParamSlot& s) { s.value->FLT = value; });
}
void AiNodeSetRGB(AtNode* node, const char* param, float r, float g, float b) {
  setValue(node, param, AI_TYPE_RGB, "AiNodeSetRGB",
           [&](const host::ParamSlot& s) { s.value->RGB = {r, g, b}; });
}
void AiNodeSetRGBA(AtNode* node, const char* param, float r, float g, float b, float a) {
  setValue(node, param, AI_TYPE_RGBA, "AiNodeSetRGBA",
           [&](const host::ParamSlot& s) { s.value->RGBA = {r, g, b, a}; });
}
void AiNodeSetVec(AtNode* node, const char* param, float x, float y, float z) {
  setValue(node, param, AI_TYPE_VECTOR, "AiNodeSetVec",
           [&](const host::ParamSlot& s) { s.value->VEC = {x, y, z}; });
}
void AiNodeSetPnt(AtNode* node, const char* param, float x, float y, float z) {
  setValue(node, param, AI_TYPE_POINT, "AiNodeSetPnt",
           [&](const host::ParamSlot& s) { s.value->PNT = {x, y, z}; });
}
void AiNodeSetPnt2(AtNode* node, const char* param, float x, float y) {
  setValue(node, param, AI_TYPE_POINT2, "AiNodeSetPnt2",
           [&](const host::ParamSlot& s) { s.value->PNT2 = {x, y}; });
}
void AiNodeSetStr(AtNode* node, const char* param, const char* value) {
  setValue(node, param, AI_TYPE_STRING, "AiNodeSetStr", [&](const host::ParamSlot& s) {
    // The copy is made before anything is written, so `value` may be the very pointer that
    // AiNodeGetStr returned for this parameter.
    const std::string text = str(value);
    if (s.type == AI_TYPE_ENUM) {
      const auto& names = host::enumNames(s);
      // The match is exact, case included: "gaussian" stores 1, while "Gaussian" is logged and
      // changes nothing.
      auto it = std::find(names.begin(), names.end(), text);
      if (it == names.end()) {
        AiMsgError("AiNodeSetStr: '%s' is not a value of enum '%s' of node '%s'", text.c_str(),
                   str(param), nodeName(node));
        return;
      }
      s.value->INT = static_cast<int>(it - names.begin());
      return;
    }
    host::setSlotString(s, text);
  });
}
void AiNodeSetPtr(AtNode* node, const char* param, void* value) {
  setValue(node, param, AI_TYPE_POINTER, "AiNodeSetPtr", [&](const host::ParamSlot& s) {
    // Only a NODE parameter is checked. A POINTER parameter may hold any address, so its value
    // must not be read as an AtNode here.
    if (s.type == AI_TYPE_NODE && value) {
      const std::string why =
          host::nodeParamMismatch(node, str(param), static_cast<const AtNode*>(value));
      if (!why.empty()) {
        AiMsgError("AiNodeSetPtr: %s", why.c_str());
        return;
      }
    }
    // Stores the bare pointer, without taking ownership of what it points to.
    s.value->PTR = value;
  });
}
// Does not go through setValue, which would return on failure without freeing the array.
void AiNodeSetArray(AtNode* node, const char* param, AtArray* array) {
  host::ParamSlot s = slotFor(node, param, "AiNodeSetArray");
  if (!s || s.type != AI_TYPE_ARRAY) {
    // An absent parameter was already logged by slotFor; only the wrong type still needs a
    // message.
    if (s) typeError(node, param, s, "AiNodeSetArray");
    delete array;  // ownership was handed over
    return;
  }
  host::setSlotArray(s, array);
}
void AiNodeSetMatrix(AtNode* node, const char* param, AtMatrix matrix) {
  setValue(node, param, AI_TYPE_MATRIX, "AiNodeSetMatrix", [&](const host::ParamSlot& s) {
    // An existing matrix is overwritten in place, so its address and pMTX stay as they were.
    if (s.matrix && *s.matrix)
      **s.matrix = matrix;
    else if (s.matrix) {
      *s.matrix = std::make_unique<AtMatrix>(matrix);
      // AiNodeGetMatrix reads only through pMTX, so it must be pointed at the new allocation.
      s.value->pMTX = s.matrix->get();
    }
  });
}

namespace host {

// The node that a declared parameter refers to, by link, pointer or name. Unlike AiNodeGetPtr it
// logs nothing, and user parameters give null.
AtNode* nodeParameter(const AtNode* node, const char* name) {
  const int i = node ? node->paramIndex(name) : -1;
  if (i < 0) return nullptr;
  // A link wins over the stored value, whatever the parameter's type.
  if (node->links[i].src) return node->links[i].src;
  switch (node->entry->params[i]->type) {
    case AI_TYPE_NODE:
    case AI_TYPE_POINTER: return static_cast<AtNode*>(node->values[i].PTR);
    // The name is looked up again on each call, so the result follows the nodes that exist at that
    // moment. An empty name gives null without a lookup.
    case AI_TYPE_STRING: {
      const char* s = node->values[i].STR;
      return s && *s ? AiNodeLookUpByName(s) : nullptr;
    }
    default: return nullptr;
  }
}

}  // namespace host
