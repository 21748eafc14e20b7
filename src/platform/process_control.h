#pragma once
// Process-wide switches of the resident service.
namespace kr::platform {

// A client that closes its end of standard output must not kill the process by SIGPIPE: the
// write fails with EPIPE instead, and the service ends by its own rules.
void ignore_broken_pipe();

// Ends the process at once with `code`: no destructors, no atexit handlers, no stream flush.
[[noreturn]] void end_process_now(int code);

}  // namespace kr::platform
