#pragma once
// A shared library opened at run time by name, such as the Vulkan loader, which korrin never
// links so that a machine without one still runs every CPU path.
#include <string>
#include <vector>

namespace kr::platform {

class DynamicLibrary {
public:
    DynamicLibrary() = default;
    // Opens the library by file name through the system's search path; is_open() tells
    // whether that worked.
    explicit DynamicLibrary(const char* name);
    ~DynamicLibrary();
    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    bool is_open() const { return handle_ != nullptr; }
    // The paths of the shared objects loaded in the process now, in load order.
    static std::vector<std::string> loaded_paths();
    // The address of an exported symbol, or nullptr.
    void* symbol(const char* name) const;
    void close();
    // Lets go of the handle without unloading: for code of the library that may still run
    // on threads of its own.
    void keep_loaded() { handle_ = nullptr; }

private:
    void* handle_ = nullptr;
};

}  // namespace kr::platform
