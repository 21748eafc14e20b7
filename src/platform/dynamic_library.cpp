#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <link.h>
#include <utility>

#include "platform/allocation_guard.h"

namespace kr::platform {

namespace {

// The loader's own allocations and the library's constructors do not expect to fail: opening and
// closing run outside the allocation guard.
void* open_library(const char* name) {
    const UnguardedScope loader;
    // RTLD_LOCAL keeps the library's symbols out of the global namespace, so a second copy
    // loaded by something else in the process never collides with this one.
    return ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

DynamicLibrary::DynamicLibrary(const char* name) : handle_(open_library(name)) {}

DynamicLibrary::~DynamicLibrary() { close(); }

std::vector<std::string> DynamicLibrary::loaded_paths() {
    std::vector<std::string> paths;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            // The program itself comes without a name.
            if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
                static_cast<std::vector<std::string>*>(out)->push_back(info->dlpi_name);
            return 0;
        },
        &paths);
    return paths;
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

void* DynamicLibrary::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

void DynamicLibrary::close() {
    const UnguardedScope loader;
    if (handle_) ::dlclose(std::exchange(handle_, nullptr));
}

}  // namespace kr::platform
