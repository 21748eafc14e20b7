// The service's line framing on arbitrary input, with lines long enough to be weighed as they
// grow: the first bytes choose the line limit, the size past which growth is refused, and how
// often the rest is repeated to make the stream. Every line the stream holds must come back once,
// in order: whole (less one carriage return before its line feed) when it is returned, longer
// than the limit when it is too long, and past the weighed size with its first bytes kept when
// it is dropped; a line the weighing never sees is never dropped.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "service/line_reader.h"

namespace {

[[noreturn]] void fail(const char* what, size_t index) {
    std::fprintf(stderr, "line %zu: %s\n", index, what);
    std::abort();
}

constexpr size_t kMiB = size_t(1) << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const size_t limit = kMiB / 2 + size_t(data[0]) * (kMiB / 32);     // 0.5 to 8.5 MiB
    const size_t refused_from = kMiB + size_t(data[1]) * (kMiB / 64);  // 1 to 5 MiB
    const bool throws_bad_alloc = (data[2] & 1) != 0;
    const std::string_view body(reinterpret_cast<const char*>(data + 4), size - 4);
    if (body.empty()) return 0;
    // Up to about 12 MiB of stream, so that lines pass the weighed size.
    const size_t repeat = std::min<size_t>(1 + size_t(data[3]) * 4096 / body.size(), 12 * kMiB / body.size() + 1);
    std::string stream;
    stream.reserve(body.size() * repeat);
    for (size_t i = 0; i < repeat; ++i) stream.append(body);

    std::vector<std::string_view> expected;
    for (size_t start = 0; start < stream.size();) {
        const size_t feed = stream.find('\n', start);
        if (feed == std::string::npos) {
            expected.push_back(std::string_view(stream).substr(start));
            break;
        }
        expected.push_back(std::string_view(stream).substr(start, feed - start));
        start = feed + 1;
    }

    std::stringbuf in(stream);
    kr::service::LineReader reader(in, limit);
    bool asked = false;
    reader.before_growth = [&](size_t bytes) {
        asked = true;
        if (bytes > limit) fail("growth asked past the limit", 0);
        if (bytes < kMiB) fail("growth below the weighed size asked", 0);
        if (bytes > refused_from) {
            if (throws_bad_alloc) throw std::bad_alloc();
            throw std::runtime_error("refused");
        }
    };
    std::string line;
    for (size_t index = 0;; ++index) {
        asked = false;
        const kr::service::LineReader::Next next = reader.next(line);
        if (next == kr::service::LineReader::Next::end) {
            if (index != expected.size()) fail("the input ended early", index);
            break;
        }
        if (index >= expected.size()) fail("a line past the input", index);
        std::string_view want = expected[index];
        switch (next) {
        case kr::service::LineReader::Next::line:
            if (!want.empty() && want.back() == '\r') want.remove_suffix(1);
            if (line != want) fail("the line differs from the input", index);
            if (expected[index].size() > limit) fail("a line past the limit was returned", index);
            break;
        case kr::service::LineReader::Next::too_long:
            if (expected[index].size() <= limit) fail("a line within the limit was called too long", index);
            break;
        case kr::service::LineReader::Next::dropped: {
            if (!asked) fail("a line was dropped with no growth refused", index);
            if (expected[index].size() <= kMiB) fail("a line below the weighed size was dropped", index);
            const std::string_view start = reader.dropped_start();
            if (start.empty() || want.substr(0, start.size()) != start) fail("the kept start is not the line's", index);
            break;
        }
        case kr::service::LineReader::Next::end:
            break;
        }
    }
    return 0;
}
