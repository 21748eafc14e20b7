// One request line into a Request: the JSON text, the envelope (id, op) and the operation's
// record through its reader.
#include "service/json_text.h"
#include "service/request_fields.h"

namespace kr::service {
namespace {

using detail::Json;
using detail::Reader;

// Deeper documents are refused while they are parsed: a 64 MiB line of "[[[[..." would
// otherwise become a value tree of several GiB before any check could see it.
constexpr int kMaxNesting = 64;

struct TooDeep {};

Json parse_json(std::string_view line) {
    // The library's lexer takes a NUL byte outside a string for the end of the text, which would
    // let whatever follows it pass unread.
    if (const size_t nul = line.find('\0'); nul != std::string_view::npos)
        throw ProtocolError("not valid JSON: a NUL byte at column " + std::to_string(nul + 1), 0, false);
    const Json::parser_callback_t limit_depth = [](int depth, Json::parse_event_t event, Json&) {
        // `depth` counts the containers already open, so the outermost one arrives as 0.
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= kMaxNesting)
            throw TooDeep{};
        return true;
    };
    try {
        return Json::parse(line.begin(), line.end(), limit_depth, true, false);
    } catch (const Json::exception& e) {
        throw ProtocolError("not valid JSON: " + library_error_text(e), 0, false);
    } catch (const TooDeep&) {
        throw ProtocolError("not valid JSON: nesting deeper than " + std::to_string(kMaxNesting) + " levels", 0, false);
    }
}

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

}  // namespace

Request parse_request(std::string_view line) {
    const Json document = parse_json(line);
    if (!document.is_object()) throw ProtocolError("a request must be a JSON object", 0, false);
    Request request;
    const Reader envelope(document, 0, false, "request");
    request.id = envelope.integer("id");
    request.has_id = true;
    request.op = Reader(document, request.id, true, "request").string("op", true);
    request.payload = read_payload(request, Reader(document, request.id, true, request.op));
    return request;
}

}  // namespace kr::service
