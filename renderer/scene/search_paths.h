// Where relative input paths are looked for (search_paths.cpp).
#pragma once

#include <string>
#include <vector>

namespace host {

// The places a path is looked for, in order: as given; then, for a
// relative one, in each folder of the colon-separated `searchPath`
// (relative folders are relative to `sceneFolder`); then in `sceneFolder`.
std::vector<std::string> searchCandidates(const std::string& name, const std::string& searchPath,
                                          const std::string& sceneFolder);
// The first candidate that exists (for a name with tile tokens such as
// <UDIM>, the first with a tile), or empty with the candidates in *looked.
std::string resolveInputPath(const std::string& name, const std::string& searchPath,
                             const std::string& sceneFolder, std::vector<std::string>* looked);
// "not found (looked for A, B, C)".
std::string lookedInText(const std::vector<std::string>& looked);

// Which of the options' search paths a file is looked for along.
enum class SearchPath { Textures, Procedurals };  // texture_searchpath, procedural_searchpath

// The folder of the scene file loaded last ("-", standard input: the
// working folder; "": none, as a new session starts), and a path found
// along the options' search path `kind` and that folder.
void setSceneFolder(const std::string& sceneFile);
const std::string& sceneFolder();
std::string findInput(const std::string& name, SearchPath kind, std::vector<std::string>* looked);

}  // namespace host
