#pragma once
// Builds one kr::Mesh from client objects whose arrays lie in an ArraySource: every
// description is checked against the source before anything is read, the arrays are copied
// out in parallel, moved into world space, and every face becomes triangles. Failures name
// the object, the field and the lowest failing element, whatever the threads' order.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "mesh/mesh.h"
#include "service/array_source.h"
#include "service/requests.h"

namespace kr::service {

class BuildError : public Error {
public:
    BuildError(std::string object_, std::string field_, const std::string& text)
        : Error("object '" + object_ + "', " + field_ + ": " + text),
          object(std::move(object_)), field(std::move(field_)) {}
    std::string object;
    std::string field;
};

// Called once the descriptions have passed their checks and before anything is allocated for
// them, with the bytes the build will hold at its peak (the built mesh plus one object's read
// buffers). It throws to refuse the load.
using AdmitBuild = std::function<void(uint64_t need_bytes)>;

// Throws BuildError for every broken rule; lets std::bad_alloc and the admission's own
// exception pass. `threads` goes to every parallel loop (<= 0: all hardware threads).
Mesh build_mesh(const std::vector<ObjectDesc>& objects, const ArraySource& source, int threads,
                const AdmitBuild& admit = {});

// Step one of build_mesh on its own: the checks of the descriptions against a source of
// `source_size` bytes (no array is read). Throws BuildError.
void check_descriptions(const std::vector<ObjectDesc>& objects, uint64_t source_size);

// The peak bytes build_mesh holds for descriptions that passed check_descriptions.
uint64_t build_need_bytes(const std::vector<ObjectDesc>& objects);

}  // namespace kr::service
