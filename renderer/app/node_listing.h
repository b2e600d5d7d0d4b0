// The text of ombrix-render --info: the node types, or one type's
// parameters.
#pragma once

#include <string>

namespace app {

// One line per node type: name, kind, output type, where it comes from.
std::string nodeTypesListing();
// A type's own metadata and its parameters with index, type, default and
// metadata; false when there is no such type.
bool nodeTypeListing(const std::string& name, std::string* text);

}  // namespace app
