/*
 * Turns the host's node type records into aligned plain text, either a table of all types or the
 * details of one. Both functions build and return the text without printing it, so the caller
 * chooses where it goes.
 */
#include "node_listing.h"

#include <cstdio>

#include "render_host.h"

namespace app {

std::string nodeTypesListing() {
  std::string out;
  char line[512];
  // Same column widths as the rows below; change both together.
  std::snprintf(line, sizeof line, "%-24s %-8s %-7s %s\n", "node type", "kind", "output",
                "from");
  out += line;
  for (const host::NodeTypeInfo& t : host::nodeTypes()) {
    std::snprintf(line, sizeof line, "%-24s %-8s %-7s %s\n", t.name.c_str(), t.kind.c_str(),
                  t.output.c_str(), t.source.c_str());
    out += line;
  }
  return out;
}

bool nodeTypeListing(const std::string& name, std::string* text) {
  host::NodeTypeInfo t;
  // An unknown name leaves *text untouched.
  if (!host::nodeTypeInfo(name, &t)) return false;
  std::string out = t.name + " (" + t.kind + ", output " + t.output + ", from " + t.source + ")\n";
  for (const auto& m : t.metadata) out += "  metadata: " + m.key + " = " + m.value + "\n";
  char line[512];
  std::snprintf(line, sizeof line, "  %5s  %-8s %-24s %s\n", "index", "type", "name", "default");
  out += line;
  for (const host::NodeTypeInfo::Param& p : t.params) {
    std::string dflt = p.dflt;
    // Choices follow the default: "a" with choices a and b becomes "a  {a, b}".
    if (p.type == "ENUM") {
      std::string choices;
      for (const auto& c : p.choices) choices += (choices.empty() ? "" : ", ") + c;
      dflt += "  {" + choices + "}";
    }
    // Pairs are joined as "k1=v1 k2=v2"; the three-space gap before them is printed only when
    // there are some.
    std::string meta;
    for (const auto& m : p.metadata) meta += (meta.empty() ? "" : " ") + m.key + "=" + m.value;
    std::snprintf(line, sizeof line, "  %5d  %-8s %-24s %s%s%s\n", p.index, p.type.c_str(),
                  p.name.c_str(), dflt.c_str(), meta.empty() ? "" : "   ", meta.c_str());
    out += line;
  }
  *text = out;
  return true;
}

}  // namespace app
