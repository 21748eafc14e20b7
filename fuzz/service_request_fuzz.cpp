// The service's request reader on arbitrary request lines, and the reply encoder on whatever
// message a refusal carries. A refusal is a ProtocolError whose message must survive encoding
// as one valid JSON line; an accepted request must hold an id, a known op and its record, come
// from a line without a NUL byte and name no key longer than kMaxKeyBytes. A list of copies of
// the line, long enough to be cut, must leave an ok reply within the line limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/reply.h"
#include "service/requests.h"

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

// Copies of the line as a reply's list: cut, never answered as a failure. Each item is the line
// repeated to at least 4 KiB, so that a list long enough to be cut has few items; the reply is
// checked by its text, since reading back a few hundred kilobytes would slow the fuzzing down.
void check_list_cut(std::string_view text) {
    std::string item(text);
    while (item.size() < 4096) item += text;
    const size_t copies = kr::service::kReplyListBytes / (item.size() + 1) + 8;
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (size_t i = 0; i < copies; ++i) items.push_back(item);
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    kr::service::add_list_within_reply(fields, "released", items);
    const std::string line = kr::service::make_ok_reply(1, kr::service::to_line(fields));
    if (line.size() > kr::service::kMaxReplyBytes) fail("a cut list left a reply longer than 1 MiB");
    if (line.rfind(R"({"id":1,"ok":true,"released":[)", 0) != 0) fail("a cut list turned the reply into an error");
    const std::string tail = R"(],"truncated":true,"released_total":)" + std::to_string(copies) + "}";
    if (line.size() < tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
        fail("a cut list lacks its total");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const kr::service::Request request = kr::service::parse_request(text);
        if (!request.has_id || request.op.empty()) fail("accepted request without id or op");
        const bool empty_payload = std::holds_alternative<std::monostate>(request.payload);
        const bool no_fields = request.op == "hello" || request.op == "cache.status" || request.op == "shutdown";
        if (empty_payload != no_fields) fail("record does not match the op");
        if (text.find('\0') != std::string_view::npos) fail("accepted a line holding a NUL byte");
        if (names_a_long_key(request.payload)) fail("accepted a key longer than kMaxKeyBytes");
        check_line(kr::service::make_ok_reply(request.id, ""));
    } catch (const kr::service::ProtocolError& e) {
        if (std::string_view(e.what()).empty()) fail("empty refusal");
        check_line(kr::service::make_error_reply(e.id, e.has_id, e.what()));
    }
    // Any bytes at all as a message: cut, replaced and still one JSON line.
    check_line(kr::service::make_error_reply(1, true, std::string(text)));
    // The list check writes a few hundred kilobytes: one input in 256 keeps the fuzzing fast.
    if (size > 0 && data[size - 1] == 0x5a) check_list_cut(text);
    return 0;
}
