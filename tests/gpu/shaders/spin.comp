#version 460
// GPU work that outlives a wait limit: spins until the host sets `release` or `max_rounds`
// rounds have passed, then writes the rounds it ran.
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) coherent volatile buffer Release { uint release; };
layout(set = 0, binding = 1) buffer Rounds { uint rounds; };
layout(push_constant) uniform Push { uint max_rounds; } pc;

void main() {
    uint n = 0u;
    while (release == 0u && n < pc.max_rounds) ++n;
    rounds = n;
}
