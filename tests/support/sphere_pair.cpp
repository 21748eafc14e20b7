/*
 * Has a generator program write both spheres through the shell, with the low one fixed at 16 quads
 * per face edge, and throws unless it exits with 0.
 */
#include "support/sphere_pair.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace kr::test {

SpherePair displaced_sphere_pair(const std::filesystem::path& folder, int high_per_face) {
    std::filesystem::create_directories(folder);
    const std::string command = std::string("'") + KORRIN_SPHERE_PAIR + "' '" + folder.string() + "' 16 " +
                                std::to_string(high_per_face) + " >/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot write the sphere pair: " + command);
    return {folder / "low.obj", folder / "high.obj"};
}

}  // namespace kr::test
