// Metadata files: descriptions, pages, slider bounds and value labels of
// node types, kept beside the libraries that define the types (NAME.mtd
// beside NAME.so, or any *.mtd in a plug-in folder) and merged into the
// types' metadata when the plug-ins are loaded (metadata_files.cpp).
//
// Format, one entry a line:
//
//   [node NAME]     the entries that follow belong to node type NAME
//   [attr NAME]     ... and to its parameter NAME, until the next section
//   key value       a string in double quotes (\" and \\ inside), a number
//                   (2, -0.5, 1e3) or true/false
//   # comment       lines starting with # and blank lines are skipped
//
// Known keys and the value they take: desc, page and label.N (N an
// integer; on integer parameters only) take strings; softmin and softmax
// numbers; linkable a boolean. Other keys are kept with the value as
// written. Whatever a node type declares itself is never replaced by a
// file; a later file replaces what an earlier one gave.
//
// A fault (a malformed line, an unknown node type or parameter, a value of
// the wrong kind for a known key) is a warning naming the file and line;
// the line is skipped and the rest is read.
#pragma once

#include <cstddef>
#include <string>

namespace host {

// Bounds on what a file may hold, so that a damaged or hostile file cannot
// hold up the start of a session.
constexpr size_t kMaxMetadataFileBytes = size_t(4) << 20;
constexpr size_t kMaxMetadataLineBytes = 64 * 1024;
constexpr size_t kMaxMetadataEntriesPerFile = 100000;
constexpr size_t kMaxMetadataEntriesPerParameter = 256;

// Merges metadata text into the registered node types; `origin` names it
// in warnings. Returns the number of warnings.
int mergeMetadataText(const std::string& text, const std::string& origin);

// Reads and merges one file, once per session (by real path); false with a
// warning when it cannot be read.
bool mergeMetadataFile(const std::string& path);

// Merges every *.mtd file of a plug-in folder, in name order.
void mergeMetadataFolder(const std::string& folder);

// Merges NAME.mtd beside the library NAME.so at `library`, when there is one.
void mergeMetadataBesideLibrary(const std::string& library);

// Merges the metadata of the built-in node types, compiled into the
// renderer library (builtin_nodes.mtd).
void mergeBuiltinMetadata();

}  // namespace host
