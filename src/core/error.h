#pragma once
// The failure types of korrin. Every run-time failure is a kr::Error carrying a kind, so the
// command line, the service and the GPU fall-back logic can tell failures apart without
// parsing messages. Option and settings mistakes are kr::pipeline::UsageError, which is
// deliberately not a kr::Error: the command line turns it into exit code 2.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace kr {

enum ErrorKind : int32_t {
    kErrorGeneral = 0,
    kErrorCancelled = 1,
    kErrorHostOutOfMemory = 2,
    kErrorGpuOutOfMemory = 3,
    kErrorDeviceLost = 4,
    kErrorTimeout = 5,
};

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    explicit Error(const char* message) : std::runtime_error(message) {}
    int32_t kind = kErrorGeneral;

protected:
    Error(const std::string& message, int32_t k) : std::runtime_error(message), kind(k) {}
};

// A file the system could not open, read or write, with the system's reason apart from the
// message, so that a writer that words its own failures ("cannot write the report file: " +
// path) gives the same reason after its words.
class FileError : public Error {
public:
    FileError(const std::string& message, std::string system_reason)
        : Error(message), reason(std::move(system_reason)) {}
    std::string reason;
};

class Cancelled : public Error {
public:
    Cancelled() : Error("cancelled", kErrorCancelled) {}
};

class OutOfMemory : public Error {
public:
    // where: 0 host memory, 1 GPU memory. limit_bytes is 0 when unknown.
    OutOfMemory(int32_t where_, const std::string& message, uint64_t needed, uint64_t limit)
        : Error(message, where_ == 1 ? kErrorGpuOutOfMemory : kErrorHostOutOfMemory),
          where(where_), needed_bytes(needed), limit_bytes(limit) {}
    int32_t where;
    uint64_t needed_bytes;
    uint64_t limit_bytes;
};

class DeviceLost : public Error {
public:
    explicit DeviceLost(const std::string& message) : Error(message, kErrorDeviceLost) {}
};

class GpuTimeout : public Error {
public:
    explicit GpuTimeout(const std::string& message) : Error(message, kErrorTimeout) {}
};

// A lost device or a GPU time-out: the failures after which a CPU fall-back is allowed.
inline bool is_gpu_failure(int32_t kind) { return kind == kErrorDeviceLost || kind == kErrorTimeout; }

// The code word of an error kind in reports and events: "host_out_of_memory", "gpu_out_of_memory",
// "device_lost", "timeout", and "gpu_error" for every other kind.
inline const char* gpu_error_code(int32_t kind) {
    switch (kind) {
        case kErrorHostOutOfMemory: return "host_out_of_memory";
        case kErrorGpuOutOfMemory: return "gpu_out_of_memory";
        case kErrorDeviceLost: return "device_lost";
        case kErrorTimeout: return "timeout";
        default: return "gpu_error";
    }
}

namespace pipeline {
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const char* message) : std::runtime_error(message) {}
    explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};
}  // namespace pipeline

}  // namespace kr
