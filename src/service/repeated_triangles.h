#pragma once
// A triangle listed again and again (a stacked export, a broken merge) makes each of its corners
// a busy vertex, and meshoptimizer can neither collapse the copies nor afford to try: past a few
// hundred thousand copies it hands the list back nearly whole. A level keeps at most two copies
// of a triangle (same corners in the same turn), which is the surface as drawn; a triangle
// listed twice (a face and its stacked twin) keeps what the simplifier makes of it.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kr::service {

// `indices` with every triangle after its second listing left out, in listing order. A triangle
// and its rotations are one triangle; its mirror (the other turn) is another.
std::vector<uint32_t> at_most_twice(const std::vector<uint32_t>& indices);

}  // namespace kr::service
