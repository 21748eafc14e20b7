#include <iostream>

#include "app/commands.h"
#include "platform/os.h"
#include "platform/process_control.h"
#include "service/serve_options.h"
#include "service/service_loop.h"

namespace kr::app {

int run_serve(const Args& args) {
    service::ServeOptions options = service::parse_serve_options(args);
    if (options.help) {
        write_console_utf8(service::serve_usage_text());
        return 0;
    }
    options.fast_exit = true;
    // The service runs beside the client's own work, below it.
    platform::set_process_below_normal_priority();
    platform::ignore_broken_pipe();
    // Requests are read byte by byte from the stream's buffer; C stdio's buffers are not used.
    std::ios_base::sync_with_stdio(false);
    // Standard output belongs to the reply writer alone, under its lock. Tied to it, a message a
    // worker writes to standard error (or a read of the input) would flush its buffer from that
    // thread too, unlocked, and a reply could go out twice.
    std::cerr.tie(nullptr);
    std::cin.tie(nullptr);
    return service::serve(options, std::cin, std::cout);
}

}  // namespace kr::app
