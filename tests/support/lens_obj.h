#pragma once
// A lens as an OBJ object: an ellipsoid flattened along its up axis, with smooth normals and a
// latitude-longitude UV layout, for tests of bakes whose low and high stand differently.
#include <string>

namespace kr::test {

enum class LensUp {
    y,        // standing on the y axis
    z,        // (x, y, z) written as (x, z, y): an exporter of the other convention
    z_turned  // (x, y, z) written as (x, -z, y): the same lens turned a quarter about x
};

// One object named `object`; `u_shift` moves every UV along u.
std::string lens_obj(const std::string& object, LensUp up, double u_shift = 0);

}  // namespace kr::test
