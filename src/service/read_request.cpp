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

// For operations whose request carries nothing beyond the envelope: an extra field is refused
// rather than ignored, and the empty `std::monostate` becomes the payload.
std::monostate read_plain(const Reader& r) {
    r.reject_unknown({"id", "op"});
    return {};
}

// Every operation the service knows, with where it runs, what its record keeps of the line, the
// reader of that record and the record's size: the envelope refuses any other name, the loop
// posts by `runs` and the queue charges by `keeps`, so the list is the one place an operation
// is added.
struct Operation {
    std::string_view op;
    OpRuns runs;
    detail::RecordKeeps keeps;
    // A plain function pointer, so a row can hold no state of its own: whatever a reader needs has
    // to come through the Reader or be written into its lambda, as the flag of `read_bake` is.
    Payload (*read)(const Reader&);
    size_t record_bytes;  // what held_bytes charges for the record itself
};

// The operation whose record `Read` makes, sized by the type it returns.
template <class Read>
constexpr Operation operation(std::string_view op, OpRuns runs, detail::RecordKeeps keeps, Read) {
    // The `Read` argument is unnamed because only its type matters: the inner lambda makes a fresh
    // `Read{}`, which works only for a lambda without captures. The size is taken from the type
    // the reader itself returns, before it is converted to Payload, so a small record is not
    // charged as a whole Payload.
    return {op, runs, keeps, [](const Reader& r) -> Payload { return Read{}(r); },
            sizeof(std::invoke_result_t<Read, const Reader&>)};
}

constexpr OpRuns kInline = OpRuns::reading_thread;
constexpr OpRuns kWorker = OpRuns::worker;
constexpr OpRuns kJob = OpRuns::job;
constexpr detail::RecordKeeps kNothing = detail::RecordKeeps::nothing;
constexpr detail::RecordKeeps kStrings = detail::RecordKeeps::strings;
constexpr detail::RecordKeeps kObjects = detail::RecordKeeps::objects;

// "bake" and "scene.prepare" share one reader, told apart by its flag. Each row wraps its reader
// in a lambda of its own, since `operation` needs a distinct type per reader.
constexpr Operation kOperations[] = {
    operation("hello", kInline, kNothing, [](const Reader& r) { return read_plain(r); }),
    operation("cache.status", kInline, kNothing, [](const Reader& r) { return read_plain(r); }),
    operation("shutdown", kInline, kNothing, [](const Reader& r) { return read_plain(r); }),
    operation("mesh.objects", kWorker, kStrings, [](const Reader& r) { return detail::read_mesh_objects(r); }),
    operation("mesh.load_file", kWorker, kStrings, [](const Reader& r) { return detail::read_load_file(r); }),
    operation("mesh.load_shm", kWorker, kObjects, [](const Reader& r) { return detail::read_load_shm(r); }),
    operation("mesh.load_process", kWorker, kObjects, [](const Reader& r) { return detail::read_load_process(r); }),
    operation("mesh.release", kInline, kStrings, [](const Reader& r) { return detail::read_mesh_release(r); }),
    operation("bake", kJob, kStrings, [](const Reader& r) { return detail::read_bake(r, false); }),
    operation("scene.prepare", kJob, kStrings, [](const Reader& r) { return detail::read_bake(r, true); }),
    operation("transfer", kJob, kStrings, [](const Reader& r) { return detail::read_transfer(r); }),
    operation("meshmaps", kJob, kStrings, [](const Reader& r) { return detail::read_meshmaps(r); }),
    operation("memory.trim", kWorker, kNothing, [](const Reader& r) { return detail::read_memory_trim(r); }),
    operation("memory.estimate", kInline, kStrings, [](const Reader& r) { return detail::read_memory_estimate(r); }),
    operation("cancel", kInline, kNothing, [](const Reader& r) { return detail::read_cancel(r); }),
    operation("mesh.preview", kWorker, kStrings, [](const Reader& r) { return detail::read_mesh_preview(r); }),
    operation("rays.hit", kWorker, kStrings, [](const Reader& r) { return detail::read_rays_hit(r); }),
    operation("cage.check", kWorker, kStrings, [](const Reader& r) { return detail::read_cage_check(r); }),
    operation("mesh.lod", kWorker, kStrings, [](const Reader& r) { return detail::read_mesh_lod(r); }),
    operation("cage.fields", kWorker, kStrings, [](const Reader& r) { return detail::read_cage_fields(r); }),
};

// Exact, case-sensitive match, first row wins, so a name listed twice would use its earlier row.
// The pointer leads into the static table and stays valid; null means an unknown name.
const Operation* find_operation(std::string_view op) {
    for (const Operation& o : kOperations)
        if (o.op == op) return &o;
    return nullptr;
}

}  // namespace

namespace detail {

// An unknown name still gets a figure, the size of the whole Payload, so callers need not check
// the name first.
uint64_t record_bytes(std::string_view op) {
    const Operation* operation = find_operation(op);
    return operation != nullptr ? operation->record_bytes : sizeof(Payload);
}

RecordKeeps record_keeps(std::string_view op) {
    const Operation* operation = find_operation(op);
    // An unknown name is answered like the operations that keep objects, such as "mesh.load_shm".
    return operation != nullptr ? operation->keeps : RecordKeeps::objects;
}

// The id is read before the op so that later errors can carry it: a line with id 7 and an unknown
// op fails with id 7, while a line that is no object, or whose id cannot be read, fails with id 0
// and the flag false.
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
    // The lookup cannot give null here, because `read_envelope` has already thrown for a name
    // outside the table.
    request.payload = find_operation(request.op)->read(Reader(document, request.id, true, request.op));
    return request;
}

}  // namespace

// True for worker operations and jobs alike: "mesh.preview" and "bake" are posted, "cancel" is
// not. An unknown name gives false, as an inline operation does.
bool is_posted(std::string_view op) {
    const Operation* operation = find_operation(op);
    return operation != nullptr && operation->runs != OpRuns::reading_thread;
}

bool is_job(std::string_view op) {
    const Operation* operation = find_operation(op);
    return operation != nullptr && operation->runs == OpRuns::job;
}

Request parse_request(std::string_view line) { return read_request(detail::parse_json(line)); }

// Differs from the overload above only in handing the scan's layout to the JSON parser; the
// envelope and record checks are the same.
Request parse_request(std::string_view line, const RequestScan& scan) {
    return read_request(detail::parse_json(line, scan.layout));
}

}  // namespace kr::service
