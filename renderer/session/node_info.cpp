// What node types declare, as text: values in the scene-file syntax, kinds
// and metadata, for the listings of ombrix-render --info.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "session/core.h"
#include "render_host.h"

namespace host {

std::string formatValue(int type, const AtParamValue& v, const std::vector<std::string>* enums) {
  char buf[160];
  auto f = [](float x) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", static_cast<double>(x));
    return std::string(b);
  };
  switch (type) {
    case AI_TYPE_BYTE: return std::to_string(v.BYTE);
    case AI_TYPE_INT: return std::to_string(v.INT);
    case AI_TYPE_UINT: return std::to_string(v.UINT);
    case AI_TYPE_BOOLEAN: return v.BOOL ? "on" : "off";
    case AI_TYPE_FLOAT: return f(v.FLT);
    case AI_TYPE_RGB: return f(v.RGB.r) + " " + f(v.RGB.g) + " " + f(v.RGB.b);
    case AI_TYPE_RGBA:
      return f(v.RGBA.r) + " " + f(v.RGBA.g) + " " + f(v.RGBA.b) + " " + f(v.RGBA.a);
    case AI_TYPE_VECTOR:
    case AI_TYPE_POINT: return f(v.VEC.x) + " " + f(v.VEC.y) + " " + f(v.VEC.z);
    case AI_TYPE_POINT2: return f(v.PNT2.x) + " " + f(v.PNT2.y);
    case AI_TYPE_STRING: return std::string("\"") + str(v.STR) + "\"";
    case AI_TYPE_ENUM:
      if (enums && v.INT >= 0 && static_cast<size_t>(v.INT) < enums->size())
        return (*enums)[static_cast<size_t>(v.INT)];
      return std::to_string(v.INT);
    case AI_TYPE_NODE:
      return v.PTR ? static_cast<const AtNode*>(v.PTR)->name : std::string("null");
    case AI_TYPE_POINTER:
      if (!v.PTR) return "null";
      std::snprintf(buf, sizeof buf, "%p", v.PTR);
      return buf;
    case AI_TYPE_ARRAY:
      if (!v.ARRAY) return "(empty)";
      std::snprintf(buf, sizeof buf, "%u %u %s", v.ARRAY->nelements,
                    static_cast<unsigned>(v.ARRAY->nkeys), typeName(v.ARRAY->type));
      return v.ARRAY->nelements == 0 && v.ARRAY->type == AI_TYPE_NONE ? "(empty)" : buf;
    case AI_TYPE_MATRIX: {
      if (!v.pMTX || AiM4IsIdentity(v.pMTX)) return "identity";
      std::string s;
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) s += (s.empty() ? "" : " ") + f(v.pMTX->data[r][c]);
      return s;
    }
    default: return "";
  }
}

std::string formatMetaValue(const MetaValue& m) {
  char buf[32];
  switch (m.type) {
    case AI_TYPE_BOOLEAN: return m.b ? "true" : "false";
    case AI_TYPE_INT: return std::to_string(m.i);
    case AI_TYPE_FLOAT:
      std::snprintf(buf, sizeof buf, "%g", static_cast<double>(m.f));
      return buf;
    case AI_TYPE_STRING: return "\"" + m.s + "\"";
    default: return "?";
  }
}

const char* kindName(int kind) {
  switch (kind) {
    case AI_NODE_OPTIONS: return "options";
    case AI_NODE_CAMERA: return "camera";
    case AI_NODE_LIGHT: return "light";
    case AI_NODE_SHAPE: return "shape";
    case AI_NODE_SHADER: return "shader";
    case AI_NODE_FILTER: return "filter";
    case AI_NODE_DRIVER: return "driver";
    default: return "undefined";
  }
}

namespace {

// "label.N" -> N.
bool labelNumber(const std::string& key, int* n) {
  if (key.compare(0, 6, "label.") != 0 || key.size() == 6) return false;
  char* end = nullptr;
  const long v = std::strtol(key.c_str() + 6, &end, 10);
  if (*end || v < INT_MIN || v > INT_MAX) return false;
  *n = static_cast<int>(v);
  return true;
}

NodeTypeInfo infoOf(const AtNodeEntry& e) {
  NodeTypeInfo info;
  info.name = e.name;
  info.kind = kindName(e.kind);
  info.output = typeName(e.outputType);
  info.source = e.source;
  for (const auto& item : e.metadata.items)
    if (item.first.empty()) {
      info.metadata.push_back({item.second.first, formatMetaValue(item.second.second)});
      if (item.second.first == "desc" && item.second.second.type == AI_TYPE_STRING)
        info.desc = item.second.second.s;
    }
  for (const auto& p : e.params) {
    NodeTypeInfo::Param param;
    param.index = p->index;
    param.type = typeName(p->type);
    param.name = p->name;
    if (p->type == AI_TYPE_ARRAY && p->dfltArray) {
      AtParamValue v{};
      v.ARRAY = p->dfltArray.get();
      param.dflt = formatValue(AI_TYPE_ARRAY, v);
    } else {
      param.dflt = formatValue(p->type, p->dflt, &p->enumNames);
    }
    if (p->type == AI_TYPE_ENUM) param.choices = p->enumNames;
    for (const auto& item : e.metadata.items)
      if (item.first == p->name) {
        const std::string& key = item.second.first;
        const MetaValue& m = item.second.second;
        param.metadata.push_back({key, formatMetaValue(m)});
        int n = 0;
        if (m.type != AI_TYPE_STRING) continue;
        if (key == "desc") param.desc = m.s;
        else if (key == "page") param.page = m.s;
        else if (labelNumber(key, &n)) param.labels.push_back({n, m.s});
      }
    std::sort(param.labels.begin(), param.labels.end());
    info.params.push_back(std::move(param));
  }
  return info;
}

}  // namespace

std::vector<NodeTypeInfo> nodeTypes() {
  std::vector<NodeTypeInfo> types;
  for (const auto& e : universe().entries) types.push_back(infoOf(*e.second));
  return types;
}

bool nodeTypeInfo(const std::string& name, NodeTypeInfo* info) {
  const Universe& u = universe();
  auto it = u.entries.find(name);
  if (it == u.entries.end()) return false;
  *info = infoOf(*it->second);
  return true;
}

}  // namespace host
