// The service's request reader on arbitrary request lines, and the reply encoder on whatever
// message a refusal carries. A refusal is a ProtocolError whose message must survive encoding
// as one valid JSON line; an accepted request must hold an id, a known op and its record, come
// from a line without a NUL byte, name no key longer than kMaxKeyBytes and be charged, when
// queued, at least what its key lists hold. The tree built from parse events must equal the
// library's own parse of every line it accepts and refuse every line the library refuses; the
// scan the service admits requests by must refuse exactly the envelopes parse_request refuses,
// with the same words and id, and state at least what the accepted request's record holds;
// what the scan itself allocates, its parse errors' messages included, never passes the need
// scan_need_bytes states from the raw bytes before it runs, and the id raw_request_id finds there
// is the one the scan reads.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/reply.h"
#include "service/request_json.h"
#include "service/requests.h"
#include "support/request_json_oracle.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void check_line(const std::string& line) {
    if (line.find('\n') != std::string::npos) fail("a reply line holds a line feed");
    if (line.size() > kr::service::kMaxReplyBytes) fail("a reply line is longer than 1 MiB");
    const auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) fail("a reply line is not a JSON object");
}

bool long_key(const std::string& key) { return key.size() > kr::service::kMaxKeyBytes; }

bool long_key(const std::vector<std::string>& keys) {
    for (const std::string& key : keys)
        if (long_key(key)) return true;
    return false;
}

// Every key an accepted record names.
bool names_a_long_key(const kr::service::Payload& payload) {
    using namespace kr::service;
    if (const auto* p = std::get_if<LoadFile>(&payload)) return long_key(p->key);
    if (const auto* p = std::get_if<LoadShm>(&payload)) return long_key(p->key);
    if (const auto* p = std::get_if<LoadProcess>(&payload)) return long_key(p->key);
    if (const auto* p = std::get_if<MeshPreview>(&payload)) return long_key(p->key);
    if (const auto* p = std::get_if<MeshLod>(&payload)) return long_key(p->key);
    if (const auto* p = std::get_if<MeshRelease>(&payload)) return long_key(p->keys);
    if (const auto* p = std::get_if<Job>(&payload)) return long_key(p->low) || long_key(p->high);
    if (const auto* p = std::get_if<RaysHit>(&payload)) return long_key(p->high);
    if (const auto* p = std::get_if<CageCheck>(&payload)) return long_key(p->low) || long_key(p->high);
    if (const auto* p = std::get_if<CageFields>(&payload)) return long_key(p->low) || long_key(p->high);
    if (const auto* p = std::get_if<MemoryEstimate>(&payload)) return long_key(p->high);
    return false;
}

// What the key lists of a record hold at the least: a string object per key, and the key's bytes
// when they do not fit inside it. held_bytes, which charges queued requests, never counts less.
uint64_t listed_key_bytes(const kr::service::Payload& payload) {
    using namespace kr::service;
    uint64_t bytes = 0;
    const auto add = [&bytes](const std::vector<std::string>& keys) {
        for (const std::string& key : keys)
            bytes += sizeof(std::string) + (key.size() >= sizeof(std::string) ? key.size() : 0);
    };
    if (const auto* p = std::get_if<MeshRelease>(&payload)) add(p->keys);
    if (const auto* p = std::get_if<Job>(&payload)) add(p->low), add(p->high), add(p->settings);
    if (const auto* p = std::get_if<RaysHit>(&payload)) add(p->high);
    if (const auto* p = std::get_if<CageCheck>(&payload)) add(p->low), add(p->high);
    if (const auto* p = std::get_if<CageFields>(&payload)) add(p->low), add(p->high);
    if (const auto* p = std::get_if<MemoryEstimate>(&payload)) add(p->high), add(p->maps);
    return bytes;
}

// The built tree against the library's own parse, which knows no nesting limit.
void compare_trees(std::string_view text) {
    const nlohmann::json library = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    bool deep = false;
    try {
        const kr::service::detail::JsonDocument built = kr::service::detail::parse_json(text);
        if (library.is_discarded()) fail("built a tree from a line the library refuses");
        if (kr::test::library_value(built) != library) fail("the built tree differs from the library's");
    } catch (const kr::service::ProtocolError& e) {
        deep = std::string_view(e.what()).find("nesting deeper than") != std::string_view::npos;
        const bool nul = text.find('\0') != std::string_view::npos;
        if (!library.is_discarded() && !deep && !nul) fail("refused a line the library reads");
    }
}

// The bytes asked of the allocator while a measure runs, and their peak: the sanitizer's hooks
// see every allocation, the JSON library's own buffers included. A block freed during the
// measure counts only when it was taken during it, found in a table of the live blocks that
// allocates nothing itself; a measure that fills the table counts the rest as never freed.
struct AllocatedBlock {
    const volatile void* p = nullptr;
    size_t size = 0;
};

class AllocationPeak {
    using Block = AllocatedBlock;

public:
    static void start() {
        std::fill(std::begin(blocks_), std::end(blocks_), Block{});
        in_use_ = peak_ = 0;
        measuring_ = true;
    }
    static uint64_t stop() {
        measuring_ = false;
        return peak_;
    }
    static void on_malloc(const volatile void* p, size_t size) {
        if (!measuring_ || p == nullptr) return;
        in_use_ += size;
        peak_ = std::max(peak_, in_use_);
        for (size_t i = 0; i < kSlots; ++i) {
            Block& b = blocks_[(hash(p) + i) % kSlots];
            if (b.p == nullptr || b.p == kFreed) {
                b = {p, size};
                return;
            }
        }
    }
    static void on_free(const volatile void* p) {
        if (!measuring_ || p == nullptr) return;
        for (size_t i = 0; i < kSlots; ++i) {
            Block& b = blocks_[(hash(p) + i) % kSlots];
            if (b.p == nullptr) return;
            if (b.p == p) {
                in_use_ -= b.size;
                b = {kFreed, 0};  // later blocks of the run stay reachable past it
                return;
            }
        }
    }

private:
    static constexpr size_t kSlots = 4096;
    static inline const volatile void* const kFreed = reinterpret_cast<const volatile void*>(uintptr_t{1});
    static size_t hash(const volatile void* p) { return (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> 20; }
    static inline Block blocks_[kSlots];
    static inline uint64_t in_use_ = 0;
    static inline uint64_t peak_ = 0;
    static inline bool measuring_ = false;
};

struct Outcome {
    bool refused = false;
    std::string message;
    int64_t id = 0;
    bool has_id = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __sanitizer_install_malloc_and_free_hooks(AllocationPeak::on_malloc, AllocationPeak::on_free);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    compare_trees(text);
    Outcome scanned;
    kr::service::RequestScan scan;
    const uint64_t scan_need = kr::service::scan_need_bytes(text);
    uint64_t scan_peak = 0;
    AllocationPeak::start();
    try {
        scan = kr::service::scan_request(text);
        scan_peak = AllocationPeak::stop();
    } catch (const kr::service::ProtocolError& e) {
        // With the refusal still held, as the service holds it until it has answered.
        scan_peak = AllocationPeak::stop();
        scanned = {true, e.what(), e.id, e.has_id};
    }
    if (scan_peak > scan_need) fail("the scan took more than the need stated before it ran");
    // The id a refusal before the scan carries is the one the scan reads, wherever it reads one.
    if (const std::optional<int64_t> raw_id = kr::service::raw_request_id(text)) {
        const bool read = !scanned.refused || scanned.has_id;
        if (read && *raw_id != (scanned.refused ? scanned.id : scan.id)) fail("the raw bytes gave another id");
    }
    try {
        const kr::service::Request request = kr::service::parse_request(text);
        if (scanned.refused) fail("the scan refused a line parse_request accepts");
        // The service's own path: the tree laid out by the scan's measure reads the same.
        const kr::service::Request again = kr::service::parse_request(text, scan);
        if (again.id != request.id || again.op != request.op || again.payload.index() != request.payload.index())
            fail("the scan's layout read another request");
        if (scan.id != request.id || scan.op != request.op) fail("the scan read another envelope");
        if (kr::service::held_bytes(request) > scan.record_bytes) fail("the scan states less than the record holds");
        if (!request.has_id || request.op.empty()) fail("accepted request without id or op");
        const bool empty_payload = std::holds_alternative<std::monostate>(request.payload);
        const bool no_fields = request.op == "hello" || request.op == "cache.status" || request.op == "shutdown";
        if (empty_payload != no_fields) fail("record does not match the op");
        if (text.find('\0') != std::string_view::npos) fail("accepted a line holding a NUL byte");
        if (names_a_long_key(request.payload)) fail("accepted a key longer than kMaxKeyBytes");
        if (kr::service::held_bytes(request) < listed_key_bytes(request.payload))
            fail("held_bytes counts less than the record's key lists hold");
        check_line(kr::service::make_ok_reply(request.id, ""));
    } catch (const kr::service::ProtocolError& e) {
        if (std::string_view(e.what()).empty()) fail("empty refusal");
        if (scanned.refused && (scanned.message != e.what() || scanned.id != e.id || scanned.has_id != e.has_id))
            fail("the scan refused the line otherwise than parse_request");
        // A line the scan passes is refused only for the operation's own members.
        const std::string_view message = e.what();
        if (!scanned.refused && (!e.has_id || message.rfind("request: ", 0) == 0))
            fail("the scan passed a line whose JSON or envelope parse_request refuses");
        check_line(kr::service::make_error_reply(e.id, e.has_id, e.what()));
    }
    // Any bytes at all as a message: cut, replaced and still one JSON line.
    check_line(kr::service::make_error_reply(1, true, std::string(text)));
    return 0;
}
