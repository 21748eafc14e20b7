// One request line into a Request: the JSON text, the envelope (id, op) and the operation's
// record through its reader.
#include <string_view>

#include "service/request_fields.h"
#include "service/request_json.h"

namespace kr::service {
namespace {

using detail::Json;
using detail::Reader;

Payload read_plain(const Reader& r) {
    r.reject_unknown({"id", "op"});
    return std::monostate{};
}

// Every operation the service knows, with the reader of its record: the envelope refuses any
// other name, so the list is the one place an operation is added.
struct Operation {
    std::string_view op;
    Payload (*read)(const Reader&);
};

constexpr Operation kOperations[] = {
    {"hello", read_plain},
    {"cache.status", read_plain},
    {"shutdown", read_plain},
    {"mesh.objects", [](const Reader& r) -> Payload { return detail::read_mesh_objects(r); }},
    {"mesh.load_file", [](const Reader& r) -> Payload { return detail::read_load_file(r); }},
    {"mesh.load_shm", [](const Reader& r) -> Payload { return detail::read_load_shm(r); }},
    {"mesh.load_process", [](const Reader& r) -> Payload { return detail::read_load_process(r); }},
    {"mesh.release", [](const Reader& r) -> Payload { return detail::read_mesh_release(r); }},
    {"bake", [](const Reader& r) -> Payload { return detail::read_bake(r, false); }},
    {"scene.prepare", [](const Reader& r) -> Payload { return detail::read_bake(r, true); }},
    {"transfer", [](const Reader& r) -> Payload { return detail::read_transfer(r); }},
    {"meshmaps", [](const Reader& r) -> Payload { return detail::read_meshmaps(r); }},
    {"memory.trim", [](const Reader& r) -> Payload { return detail::read_memory_trim(r); }},
    {"memory.estimate", [](const Reader& r) -> Payload { return detail::read_memory_estimate(r); }},
    {"cancel", [](const Reader& r) -> Payload { return detail::read_cancel(r); }},
    {"mesh.preview", [](const Reader& r) -> Payload { return detail::read_mesh_preview(r); }},
    {"rays.hit", [](const Reader& r) -> Payload { return detail::read_rays_hit(r); }},
    {"cage.check", [](const Reader& r) -> Payload { return detail::read_cage_check(r); }},
    {"mesh.lod", [](const Reader& r) -> Payload { return detail::read_mesh_lod(r); }},
    {"cage.fields", [](const Reader& r) -> Payload { return detail::read_cage_fields(r); }},
};

const Operation* find_operation(std::string_view op) {
    for (const Operation& o : kOperations)
        if (o.op == op) return &o;
    return nullptr;
}

}  // namespace

namespace detail {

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
