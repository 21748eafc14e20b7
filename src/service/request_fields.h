#pragma once
// The field readers every operation's request is read with. A Reader stands on one JSON object
// of the request (the top level, or a member object at `prefix`) and throws one ProtocolError
// for the first fault it finds, in the three message forms of the protocol:
//   context ": " path ": " message
//   context ": missing field \"" path "\""
//   context ": unknown field \"" path "\""
// `context` is "request" while the envelope is read, afterwards the operation name.
// Internal to the request reader (parse_request and its request_*.cpp files).
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/request_value.h"
#include "service/requests.h"

namespace kr::service::detail {

using Json = JsonValue;

// "a non-integer number", "a negative integer", "number", "string", "boolean", "null",
// "object" or "array".
std::string describe_value(const Json& value);

class Reader {
public:
    Reader(Json object, int64_t id, bool has_id, std::string context, std::string prefix = {})
        : object_(object), id_(id), has_id_(has_id), context_(std::move(context)), prefix_(std::move(prefix)) {}

    const std::string& context() const { return context_; }
    // The path of member `name` of this object.
    std::string path(std::string_view name) const;
    static std::string element_path(const std::string& list_path, size_t index);

    [[noreturn]] void fail(const std::string& at_path, const std::string& message) const;
    [[noreturn]] void fail_missing(const std::string& at_path) const;

    Json required(std::string_view name) const;
    std::optional<Json> find(std::string_view name) const;
    // Every member name must be in `allowed`; the first that is not, in byte order, fails.
    void reject_unknown(std::initializer_list<std::string_view> allowed) const;

    // The readers of one value at `at_path` (the member or element it came from).
    int64_t integer_value(const Json& v, const std::string& at_path) const;
    uint64_t count_value(const Json& v, const std::string& at_path) const;
    double number_value(const Json& v, const std::string& at_path) const;
    bool boolean_value(const Json& v, const std::string& at_path) const;
    std::string string_value(const Json& v, const std::string& at_path, bool non_empty) const;
    // What string_value would say is wrong with `v`, or nothing: for the elements of long lists,
    // whose paths are built only for a message.
    static std::optional<std::string> string_fault(const Json& v, bool non_empty);

    // Required members.
    int64_t integer(std::string_view name) const { return integer_value(required(name), path(name)); }
    uint64_t count(std::string_view name) const { return count_value(required(name), path(name)); }
    double number(std::string_view name) const { return number_value(required(name), path(name)); }
    std::string string(std::string_view name, bool non_empty) const {
        return string_value(required(name), path(name), non_empty);
    }
    std::vector<std::string> string_list(std::string_view name, bool non_empty_list) const;
    // A mesh key, or a list of them: non-empty strings of at most kMaxKeyBytes bytes.
    std::string key(std::string_view name) const;
    std::vector<std::string> key_list(std::string_view name, bool non_empty_list) const;
    std::vector<double> number_array(std::string_view name, size_t n) const;
    Reader object(std::string_view name) const;
    ArrayRef array_ref(std::string_view name) const;
    SectionRef section_ref(std::string_view name, uint64_t expected_size) const;
    OutputLocation section_output(std::string_view name) const;

    // A reader on a member object or list element at `at_path`, with this reader's id and context.
    Reader nested_at(Json object, std::string at_path) const {
        return Reader(object, id_, has_id_, context_, std::move(at_path));
    }

    // Optional members: the default when absent.
    bool boolean_or(std::string_view name, bool fallback) const;
    int64_t integer_or(std::string_view name, int64_t fallback) const;
    double number_or(std::string_view name, double fallback) const;
    std::optional<std::string> optional_string(std::string_view name, bool non_empty) const;
    std::optional<uint64_t> optional_count(std::string_view name) const;
    std::optional<ArrayRef> optional_array_ref(std::string_view name) const;
    OutputLocation output_location(std::string_view name) const;  // present false when absent
    double distance(std::string_view name, double fallback) const;  // 0 to 1e6
    void read_token_hash(int64_t& token, bool& hash) const;

private:
    ArrayRef array_ref_value(const Json& v, const std::string& at_path) const;
    OutputLocation output_location_value(const Json& v, const std::string& at_path) const;

    Json object_;
    int64_t id_;
    bool has_id_;
    std::string context_;
    std::string prefix_;
};

// The envelope of a parsed line: the id and a known op, in a Request without its record; throws
// the ProtocolError of the first fault ("a request must be a JSON object", the id's, the op's,
// the unknown op). Reads only the members id and op.
Request read_envelope(Json document);

// The operations' records (request_meshes.cpp, request_jobs.cpp, request_queries.cpp,
// request_memory.cpp). Each starts with reject_unknown and reads its members in the
// protocol's order.
MeshObjects read_mesh_objects(const Reader& r);
LoadFile read_load_file(const Reader& r);
LoadShm read_load_shm(const Reader& r);
LoadProcess read_load_process(const Reader& r);
MeshRelease read_mesh_release(const Reader& r);
MeshPreview read_mesh_preview(const Reader& r);
Job read_bake(const Reader& r, bool scene_prepare);
Job read_meshmaps(const Reader& r);
Job read_transfer(const Reader& r);
Cancel read_cancel(const Reader& r);
RaysHit read_rays_hit(const Reader& r);
CageCheck read_cage_check(const Reader& r);
MeshLod read_mesh_lod(const Reader& r);
CageFields read_cage_fields(const Reader& r);
MemoryTrim read_memory_trim(const Reader& r);
MemoryEstimate read_memory_estimate(const Reader& r);

}  // namespace kr::service::detail
