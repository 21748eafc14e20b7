#pragma once
// The invariants every mesh reader establishes, checked in one place for every reader's tests.
#include <string>

#include "mesh/mesh.h"

namespace kr::test {

// Empty when the mesh holds every invariant, else the first violation found.
std::string mesh_invariant_violation(const Mesh& mesh);

}  // namespace kr::test

// Usage: EXPECT_MESH_VALID(mesh);
#define EXPECT_MESH_VALID(mesh) EXPECT_EQ(::kr::test::mesh_invariant_violation(mesh), "")
