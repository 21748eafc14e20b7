#pragma once
// The error reply of a request whose handler failed: the same for every query, so that a client
// can tell a request that ran out of memory from one it sent wrong.
#include <cstdint>
#include <exception>
#include <string>

namespace kr::service {

// "prefix" + the failure's text, and for a failure that ran out of memory (a kr::OutOfMemory, an
// error of a memory kind, std::bad_alloc) the out-of-memory fields; the heap's freed blocks go
// back to the system first, since the room the answer reports is measured then. A
// std::bad_alloc, whose own text says nothing, is told as the commands tell an allocation that
// failed while `work` ran ("Not enough memory for " + work + ": ...").
std::string failure_reply(int64_t id, const std::string& prefix, const std::exception& failure,
                          const std::string& work);

}  // namespace kr::service
