#pragma once
// The records one request line is read into (read_request.cpp and its request_*.cpp
// companions). Each is a plain value that the reading thread moves into the task it posts, so a
// task owns its request. Strings are UTF-8 as the client sent them; "keys" name kept meshes.
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kr::service {

// The longest mesh key, in bytes. Keys come back in replies and lists; a bound keeps every reply
// that names a key, and a list of them, within the reply line's limit.
inline constexpr size_t kMaxKeyBytes = 4096;

// Where a job or query writes one output: a file, a client section of `size` bytes, or both.
struct OutputLocation {
    std::string path;
    std::string section;
    uint64_t size = 0;
    bool present = false;
};

struct SectionRef {
    std::string section;
    uint64_t size = 0;
};

// An array in the client's memory or section: `count` elements from byte offset `at`.
struct ArrayRef {
    uint64_t at = 0;
    uint64_t count = 0;
};

enum class NormalsDomain : int { point = 0, face = 1, corner = 2 };

// One client object whose arrays lie in the client's memory or a section.
struct ObjectDesc {
    std::string name;
    std::optional<std::string> match;
    std::array<double, 16> matrix{};
    std::array<double, 9> normal_matrix{};
    uint64_t vertices = 0;
    uint64_t corners = 0;
    uint64_t faces = 0;
    ArrayRef positions, corner_verts, face_starts, normals;
    std::optional<ArrayRef> ngon_triangles, ngon_faces, uvs;
    NormalsDomain normals_domain = NormalsDomain::point;
    std::optional<std::vector<std::string>> materials;
    std::optional<ArrayRef> material_index, polygroups, colors;
};

struct MeshObjects {
    std::string path;
    bool progress = false;
};

struct LoadFile {
    std::string key;
    std::string path;
    std::string quads = "split";
    int64_t token = 0;
    bool hash = false;
    std::optional<std::array<double, 16>> matrix;  // row by row, translation in the fourth column
    std::optional<std::vector<std::string>> objects;  // ascending byte order
    bool progress = false;
    bool uvs = false;
};

struct LoadShm {
    std::string key;
    std::string section;
    uint64_t size = 0;
    std::vector<ObjectDesc> objects;
    int64_t token = 0;
    bool hash = false;
};

struct LoadProcess {
    std::string key;
    uint32_t pid = 0;
    std::vector<ObjectDesc> objects;
    int64_t token = 0;
    bool hash = false;
};

struct MeshRelease {
    std::vector<std::string> keys;
};

struct PreviewTarget {
    std::string section;
    uint32_t width = 0;
    uint32_t height = 0;
    bool present = false;
};

// The mesh-map outputs in their fixed order.
inline constexpr std::array<std::string_view, 9> kMeshMapNames = {
    "opacity", "ao", "thickness", "curvature", "height", "world_normal", "id", "position", "bent_normals"};

// bake, scene.prepare, meshmaps and transfer (whose target keys are held as `low` and source
// keys as `high`).
struct Job {
    std::vector<std::string> low;
    std::vector<std::string> high;
    std::vector<std::string> settings;
    OutputLocation normal;
    OutputLocation opacity;
    PreviewTarget preview;
    std::array<OutputLocation, 9> maps;  // in the order of kMeshMapNames
    bool stream = false;
    bool release_after = false;
};

struct Cancel {
    int64_t job = 0;
};

struct MeshPreview {
    std::string key;
    std::string section;
    uint64_t size = 0;
};

struct CageSettings {
    double front = 0.01;
    double rear = 0.01;
    bool relative_scale = true;
    bool ignore_backface = true;
    bool average_normals = true;
};

struct CageCheck {
    std::vector<std::string> low;
    std::vector<std::string> high;
    CageSettings settings;
    OutputLocation low_miss;
    OutputLocation high_outside;
};

struct RaysHit {
    std::vector<std::string> high;
    uint64_t count = 0;
    double t_max = 0;
    bool ignore_backface = false;
    SectionRef rays;
    SectionRef hits;
};

struct MeshLod {
    std::string key;
    std::vector<uint64_t> target_tris;
    double max_error = 0.05;
    OutputLocation output;  // section and size only
};

struct FieldsSettings {
    double max_distance = 0.25;
    bool relative_scale = true;
    bool ignore_backface = true;
    bool average_normals = true;
};

struct SampleSection {
    std::string section;
    uint64_t size = 0;
    uint64_t count = 0;
};

struct CageFields {
    std::vector<std::string> low;
    std::vector<std::string> high;
    FieldsSettings settings;
    std::optional<SampleSection> samples;
    OutputLocation high_offset;
    OutputLocation low_hits;
    OutputLocation sample_hits;
};

struct MemoryTrim {
    bool caches = true;
};

struct TransferEstimate {
    std::vector<uint64_t> texel_bytes;
    uint64_t texture_bytes = 0;
};

struct MemoryEstimate {
    std::vector<std::string> high;
    uint64_t high_triangles = 0;
    uint32_t size = 0;
    uint32_t height = 0;
    uint32_t antialias = 1;
    std::vector<std::string> maps;
    bool gpu = false;
    std::optional<TransferEstimate> transfer;
};

using Payload = std::variant<std::monostate, LoadFile, LoadShm, LoadProcess, MeshRelease, Job, Cancel, MeshPreview,
                             CageCheck, RaysHit, MeshLod, CageFields, MemoryTrim, MemoryEstimate, MeshObjects>;

// One request line, read whole: the envelope and the operation's record (empty for hello,
// cache.status and shutdown).
struct Request {
    int64_t id = 0;
    bool has_id = false;
    std::string op;
    Payload payload;
};

// A malformed request: the message names the operation, the member's path and the fault.
// Carries the request id when it was read before the fault.
class ProtocolError : public std::runtime_error {
public:
    ProtocolError(const std::string& message, int64_t id_, bool has_id_)
        : std::runtime_error(message), id(id_), has_id(has_id_) {}
    int64_t id;
    bool has_id;
};

// Reads one request line. Throws ProtocolError for every fault of the line; touches nothing.
Request parse_request(std::string_view line);

// The shape of a line's JSON as the scan found it, so that its value tree is built at its final
// size: the elements of every container in the order they open (an object's members count
// once each, repeated names too), the values and member names, and their strings' bytes.
struct JsonLayout {
    std::vector<uint32_t> container_sizes;
    uint64_t nodes = 0;
    uint64_t text_bytes = 0;
};

// What reading a line will hold, found without building it (one pass over the JSON).
struct RequestScan {
    int64_t id = 0;
    std::string op;
    JsonLayout layout;
    // The value tree parse_request builds from the line, with the parser's buffers meanwhile.
    uint64_t tree_bytes = 0;
    // At least held_bytes of the request parse_request reads from the line.
    uint64_t record_bytes = 0;
};

// What scan_request takes while it reads `line` (its own buffers, the JSON library's copies of
// the text, and the message of a syntax error), found from the raw bytes without allocating, so
// a line can be refused before it is scanned.
uint64_t scan_need_bytes(std::string_view line);
// The id a line's refusal can carry before it is scanned: that of the last top-level member
// named "id" when it is an integer written whole within 64 bits; nothing when the line's top is
// not an object, or the last member that may be the id (its name written with escapes) is not
// such a member. Read from the raw bytes without allocating.
std::optional<int64_t> raw_request_id(std::string_view line);

// Checks a line as far as the envelope: throws the ProtocolError parse_request throws for
// invalid JSON, nesting past the limit, a bad id or op or an unknown op; the operation's own
// members are not read. Touches nothing and builds no value tree.
RequestScan scan_request(std::string_view line);
// parse_request with scan_request's answer for this very line: it is not measured again.
Request parse_request(std::string_view line, const RequestScan& scan);

// Where the service runs an operation: answered on the reading thread, posted to the normal
// worker, or posted as a job (registered in the job map first).
enum class OpRuns : uint8_t { reading_thread, worker, job };
// Whether an operation's request is posted to the normal worker (jobs included); false for a
// name the reader does not know. From the one table of operations (read_request.cpp).
bool is_posted(std::string_view op);
bool is_job(std::string_view op);

// What the request's record holds in memory while it waits, in bytes: the record and every
// string and list it owns, by capacity, with the allocator's share of each block, and the task
// that carries it. A short line can hold far more than its length once read (a list of
// one-letter keys costs 32 bytes or more for every 4 bytes of text), so queued requests are
// charged with this, never with their line alone.
uint64_t held_bytes(const Request& request);

}  // namespace kr::service
