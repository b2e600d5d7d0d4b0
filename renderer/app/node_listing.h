// The text of ombrix-render --info: the node types, or one type's
// parameters, as plain text or as a Markdown page.
#pragma once

#include <string>

namespace app {

enum class ListingFormat { Text, Markdown };

// One line per node type: name, kind, output type, where it comes from. In
// Markdown, a table of them linking each type's page (TYPE.md).
std::string nodeTypesListing(ListingFormat format = ListingFormat::Text);
// A type's description, its own metadata and its parameters grouped by
// page: index, type, name, default and metadata, with each one's
// description and the labels of its values below it. False when there is
// no such type.
bool nodeTypeListing(const std::string& name, std::string* text,
                     ListingFormat format = ListingFormat::Text);

}  // namespace app
