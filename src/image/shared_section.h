#pragma once
// Named shared-memory sections that a client process creates and korrin writes into (baked
// maps, the live preview) or reads from (meshes, textures). korrin never creates a section;
// it opens the client's by name with a guaranteed minimum size.
//
// One-shot data goes through read() and write(), which use the descriptor and so survive a
// client that shrinks its section meanwhile (the access fails with an error instead of killing
// korrin). A mapped view (map(), SharedSection::data) is for data that must be shared live;
// the client must not shrink a section while korrin has it mapped: touching a page beyond the
// new end raises SIGBUS in korrin.
#include <cstdint>
#include <memory>
#include <string>

namespace kr {

class Section {
public:
    Section() = default;
    Section(Section&& other) noexcept;
    Section& operator=(Section&& other) noexcept;
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
    // Unmaps the view if one was made, then closes the descriptor.
    ~Section();

    const std::string& name() const { return name_; }
    // The bytes the opener asked for (the object's whole size when it asked for 0).
    uint64_t size() const { return size_; }

    // Copies bytes [offset, offset + count) of the section. Throws kr::Error "the section " +
    // name + " does not hold " + size + " bytes" when the range lies beyond size() or the
    // client has shrunk the section, or the read failed.
    void read(uint64_t offset, void* out, uint64_t count) const;
    // Stores bytes at [offset, offset + count); the same errors. Safe to call from several
    // threads for disjoint ranges.
    void write(uint64_t offset, const void* bytes, uint64_t count);

    // The bytes of [offset, offset + count), in whole pages, that the client never wrote: a
    // write into them makes the kernel allocate those pages and charge them to korrin's memory,
    // under its memory limit too, so they are counted before they are written. Throws kr::Error
    // "cannot read the pages of the section " + name + ": " + the reason.
    uint64_t untouched_bytes(uint64_t offset, uint64_t count) const;
    // Allocates the untouched pages of [offset, offset + count) now, without changing a byte, so
    // that what they take is held (and seen by every later look at the free memory) before the
    // work that writes them. Throws kr::Error "cannot take the pages of the section " + name +
    // ": " + the reason (a kr::OutOfMemory where the memory ran short); where the system cannot
    // allocate ahead, the pages are taken by the writes.
    void take_pages(uint64_t offset, uint64_t count);

    // Maps the first size() bytes for reading and writing after checking once more that the
    // section still holds them, and returns the view (the same one on later calls; nullptr for
    // a section of size 0). Throws the " does not hold " error.
    uint8_t* map();
    // The mapped view, or nullptr before map().
    uint8_t* data() const { return view_; }

private:
    friend Section open_section(const std::string& name, uint64_t size);
    [[noreturn]] void fail_size(int error_number) const;
    void check_room(uint64_t end) const;
    void release() noexcept;

    int fd_ = -1;
    uint8_t* view_ = nullptr;
    uint64_t size_ = 0;
    std::string name_;
};

// A section kept open behind a pointer (callers hold it through std::unique_ptr).
class SharedSection {
public:
    explicit SharedSection(Section section) : section_(std::move(section)) {}
    virtual ~SharedSection() = default;
    // The view's address; the first call maps the section (see the SIGBUS note above).
    virtual uint8_t* data() { return section_.data() ? section_.data() : section_.map(); }

    Section& section() { return section_; }
    uint64_t size() const { return section_.size(); }

private:
    Section section_;
};

// Opens the client's section `name` (UTF-8) writable and at least `size` bytes large. Throws
// kr::Error: "the section name is not valid UTF-8" (before any system call); "cannot open the
// section " + name + ": " + the reason (a name korrin will not pass to the system, a missing
// object, an object that is not a plain memory object of korrin's own user); "the section " +
// name + " does not hold " + size + " bytes" when it is smaller. Nothing stays open after a
// failure. The section is not mapped yet.
Section open_section(const std::string& name, uint64_t size);

// open_section, kept on the heap.
std::unique_ptr<SharedSection> open_shared_section(const std::string& name, uint64_t size);

}  // namespace kr
