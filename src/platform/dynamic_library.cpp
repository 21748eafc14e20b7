#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <utility>

namespace kr::platform {

// RTLD_LOCAL keeps the library's symbols out of the global namespace, so a second copy
// loaded by something else in the process never collides with this one.
DynamicLibrary::DynamicLibrary(const char* name) : handle_(::dlopen(name, RTLD_NOW | RTLD_LOCAL)) {}

DynamicLibrary::~DynamicLibrary() { close(); }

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
    if (handle_) ::dlclose(std::exchange(handle_, nullptr));
}

}  // namespace kr::platform
