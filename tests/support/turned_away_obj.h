#pragma once
// An OBJ mesh whose faces point the other way, as an exporter that flipped a mesh's windings
// and normals writes it: for the bakes' warnings about high faces turned away from the low.
#include <string>

namespace kr::test {

// The OBJ text with the corner order of its first `share` of faces (in file order) reversed;
// when every face is turned its normals ("vn") are negated too, as a flip writes them.
std::string turned_away_obj(const std::string& obj, double share = 1.0);

}  // namespace kr::test
