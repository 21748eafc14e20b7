#pragma once
// The files of a glTF read: the model file and its buffer files are read by korrin into
// blocks of the read's counting allocator; buffer URIs are resolved strictly inside the
// model's folder; data URIs are checked for form and length before they are decoded.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "mesh/gltf_document.h"
#include "mesh/loader_common.h"
#include "mesh/read_options.h"

namespace kr::gltf {

// What every step of one read needs to know.
struct ReadContext {
    std::filesystem::path path;  // the model file as the caller named it
    std::string name;            // its file name without folders, for messages
    const ObjReadOptions& options;
    loader::CountingAllocator& allocator;
};

// Reads exactly `bytes` bytes from the start of `file` into a block, in pieces of 64 MiB with
// the progress hook consulted before each piece. Throws "cannot open the buffer file of",
// "cannot read the buffer file of", the out-of-memory error or kr::Cancelled.
Block read_file_block(const std::filesystem::path& file, uint64_t bytes, const ReadContext& ctx);

// The buffer file a relative URI names, resolved inside `folder`; throws "the glTF file <name>
// names a buffer outside its folder" and the other resolution errors. Runs within a read
// (ReadAllocatorScope): the percent-decoded copy of the URI is charged to it.
std::filesystem::path resolve_buffer_uri(std::string_view uri, const std::filesystem::path& folder,
                                         const std::string& name);

// Gives every buffer its data (listing: only checks that it could). Buffers whose data is
// already present are skipped.
void load_buffers(Document& doc, const ReadContext& ctx, bool listing);

}  // namespace kr::gltf
