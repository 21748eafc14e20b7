// One request line into a Request: the JSON text, the envelope (id, op) and the operation's
// record through its reader.
#include <algorithm>
#include <iterator>

#include "service/request_fields.h"
#include "service/request_json.h"

namespace kr::service {
namespace {

using detail::Json;
using detail::Reader;

Payload read_payload(const Request& request, const Reader& r) {
    const std::string& op = request.op;
    if (op == "hello" || op == "cache.status" || op == "shutdown") {
        r.reject_unknown({"id", "op"});
        return std::monostate{};
    }
    if (op == "mesh.objects") return detail::read_mesh_objects(r);
    if (op == "mesh.load_file") return detail::read_load_file(r);
    if (op == "mesh.load_shm") return detail::read_load_shm(r);
    if (op == "mesh.load_process") return detail::read_load_process(r);
    if (op == "mesh.release") return detail::read_mesh_release(r);
    if (op == "bake") return detail::read_bake(r, false);
    if (op == "scene.prepare") return detail::read_bake(r, true);
    if (op == "transfer") return detail::read_transfer(r);
    if (op == "meshmaps") return detail::read_meshmaps(r);
    if (op == "memory.trim") return detail::read_memory_trim(r);
    if (op == "memory.estimate") return detail::read_memory_estimate(r);
    if (op == "cancel") return detail::read_cancel(r);
    if (op == "mesh.preview") return detail::read_mesh_preview(r);
    if (op == "rays.hit") return detail::read_rays_hit(r);
    if (op == "cage.check") return detail::read_cage_check(r);
    if (op == "mesh.lod") return detail::read_mesh_lod(r);
    if (op == "cage.fields") return detail::read_cage_fields(r);
    throw ProtocolError("request: unknown op \"" + op + "\"", request.id, true);
}

constexpr std::string_view kOps[] = {
    "hello", "cache.status", "shutdown", "mesh.objects", "mesh.load_file", "mesh.load_shm", "mesh.load_process",
    "mesh.release", "bake", "scene.prepare", "transfer", "meshmaps", "memory.trim", "memory.estimate", "cancel",
    "mesh.preview", "rays.hit", "cage.check", "mesh.lod", "cage.fields"};

}  // namespace

namespace detail {

Request read_envelope(Json document) {
    if (!document.is_object()) throw ProtocolError("a request must be a JSON object", 0, false);
    Request request;
    const Reader envelope(document, 0, false, "request");
    request.id = envelope.integer("id");
    request.has_id = true;
    request.op = Reader(document, request.id, true, "request").string("op", true);
    if (std::find(std::begin(kOps), std::end(kOps), request.op) == std::end(kOps))
        throw ProtocolError("request: unknown op \"" + request.op + "\"", request.id, true);
    return request;
}

}  // namespace detail

namespace {

Request read_request(const detail::JsonDocument& doc) {
    const Json document(doc, doc.root);
    Request request = detail::read_envelope(document);
    request.payload = read_payload(request, Reader(document, request.id, true, request.op));
    return request;
}

}  // namespace

Request parse_request(std::string_view line) { return read_request(detail::parse_json(line)); }

Request parse_request(std::string_view line, const RequestScan& scan) {
    return read_request(detail::parse_json(line, scan.layout));
}

}  // namespace kr::service
