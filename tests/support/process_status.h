#pragma once
// A figure of another process's /proc/<pid>/status, in bytes: the service tests watch how much
// memory the service holds from outside it.
#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace kr::test {

// The figure named `field` (with its colon, as "VmRSS:"), given there in kB; 0 when the process
// or the field is not found.
inline uint64_t status_bytes(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size())) * 1024;
    return 0;
}

}  // namespace kr::test
