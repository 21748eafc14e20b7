// One request line into a Request: the JSON text, the envelope (id, op) and the operation's
// record through its reader.
#include <string_view>
#include <type_traits>

#include "service/request_fields.h"
#include "service/request_json.h"

namespace kr::service {
namespace {

using detail::Json;
using detail::Reader;

std::monostate read_plain(const Reader& r) {
    r.reject_unknown({"id", "op"});
    return {};
}

// Every operation the service knows, with the reader of its record and that record's size: the
// envelope refuses any other name, so the list is the one place an operation is added.
struct Operation {
    std::string_view op;
    Payload (*read)(const Reader&);
    size_t record_bytes;  // what held_bytes charges for the record itself
};

// The operation whose record `Read` makes, sized by the type it returns.
template <class Read>
constexpr Operation operation(std::string_view op, Read) {
    return {op, [](const Reader& r) -> Payload { return Read{}(r); }, sizeof(std::invoke_result_t<Read, const Reader&>)};
}

constexpr Operation kOperations[] = {
    operation("hello", [](const Reader& r) { return read_plain(r); }),
    operation("cache.status", [](const Reader& r) { return read_plain(r); }),
    operation("shutdown", [](const Reader& r) { return read_plain(r); }),
    operation("mesh.objects", [](const Reader& r) { return detail::read_mesh_objects(r); }),
    operation("mesh.load_file", [](const Reader& r) { return detail::read_load_file(r); }),
    operation("mesh.load_shm", [](const Reader& r) { return detail::read_load_shm(r); }),
    operation("mesh.load_process", [](const Reader& r) { return detail::read_load_process(r); }),
    operation("mesh.release", [](const Reader& r) { return detail::read_mesh_release(r); }),
    operation("bake", [](const Reader& r) { return detail::read_bake(r, false); }),
    operation("scene.prepare", [](const Reader& r) { return detail::read_bake(r, true); }),
    operation("transfer", [](const Reader& r) { return detail::read_transfer(r); }),
    operation("meshmaps", [](const Reader& r) { return detail::read_meshmaps(r); }),
    operation("memory.trim", [](const Reader& r) { return detail::read_memory_trim(r); }),
    operation("memory.estimate", [](const Reader& r) { return detail::read_memory_estimate(r); }),
    operation("cancel", [](const Reader& r) { return detail::read_cancel(r); }),
    operation("mesh.preview", [](const Reader& r) { return detail::read_mesh_preview(r); }),
    operation("rays.hit", [](const Reader& r) { return detail::read_rays_hit(r); }),
    operation("cage.check", [](const Reader& r) { return detail::read_cage_check(r); }),
    operation("mesh.lod", [](const Reader& r) { return detail::read_mesh_lod(r); }),
    operation("cage.fields", [](const Reader& r) { return detail::read_cage_fields(r); }),
};

const Operation* find_operation(std::string_view op) {
    for (const Operation& o : kOperations)
        if (o.op == op) return &o;
    return nullptr;
}

}  // namespace

namespace detail {

uint64_t record_bytes(std::string_view op) {
    const Operation* operation = find_operation(op);
    return operation != nullptr ? operation->record_bytes : sizeof(Payload);
}

Request read_envelope(Json document) {
    if (!document.is_object()) throw ProtocolError("a request must be a JSON object", 0, false);
    Request request;
    const Reader envelope(document, 0, false, "request");
    request.id = envelope.integer("id");
    request.has_id = true;
    request.op = Reader(document, request.id, true, "request").string("op", true);
    if (find_operation(request.op) == nullptr)
        throw ProtocolError("request: unknown op \"" + request.op + "\"", request.id, true);
    return request;
}

}  // namespace detail

namespace {

Request read_request(const detail::JsonDocument& doc) {
    const Json document(doc, doc.root);
    Request request = detail::read_envelope(document);
    request.payload = find_operation(request.op)->read(Reader(document, request.id, true, request.op));
    return request;
}

}  // namespace

Request parse_request(std::string_view line) { return read_request(detail::parse_json(line)); }

Request parse_request(std::string_view line, const RequestScan& scan) {
    return read_request(detail::parse_json(line, scan.layout));
}

}  // namespace kr::service
