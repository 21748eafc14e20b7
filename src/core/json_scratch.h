#pragma once
// What nlohmann's JSON parser holds while it reads a text, in buffers of its own that no
// allocator passed to it reaches, so a reader can charge them before it parses.
#include <cstdint>
#include <string_view>

namespace kr {

// Whether the buffer the lexer decodes each string or number into is counted by the caller:
// it is when the JSON type's string takes the caller's allocator, not when it is a std::string.
enum class JsonTokenBuffer { counted, uncounted };

// The lexer keeps a raw copy of every byte it has read since the last string or number began
// (blanks, brackets and true/false/null included: only a new string or number clears it), and
// the parser one bit per open container (in 8-byte words), each in a vector that grows by
// doubling: its last growth holds a block of up to twice the content beside the one it copies
// from. So both are charged three times over, for the longest such stretch and the deepest
// nesting of `text`. An uncounted token buffer, which grows the same way, adds three times the
// longest string or number.
uint64_t json_lexer_scratch_bytes(std::string_view text, JsonTokenBuffer token_buffer);

}  // namespace kr
