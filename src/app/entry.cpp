#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <system_error>

#include "app/commands.h"
#include "app/entry.h"
#include "core/error.h"
#include "core/memory_budget.h"
#include "core/utf8.h"
#include "platform/allocation_guard.h"
#include "platform/memory.h"
#include "platform/os.h"
#include "platform/termination.h"

namespace kr::app {
namespace {

// What a command does, as its memory refusals name it.
std::string work_of(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "transfer") == 0) return "the texture transfer";
    if (argc >= 2 && std::strcmp(argv[1], "meshmaps") == 0) return "the mesh maps";
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return "the service";
    return "the Normal bake";
}

}  // namespace

int entry(int argc, char** argv) {
    // Anything but exactly "os" opts out of the system's power throttling.
    const char* throttling = platform::env("KORRIN_POWER_THROTTLING");
    if (!(throttling && std::strcmp(throttling, "os") == 0)) platform::opt_out_of_power_throttling();
    platform::fit_heap_to_memory_limits();
    platform::start_allocation_guard();
    // A usage error of a sub-command with its own help points there: the top-level help does not
    // list the sub-command's options.
    std::string help = "korrin --help";
    std::string work = "the Normal bake";
    try {
        if (argc >= 2 && (std::strcmp(argv[1], "transfer") == 0 || std::strcmp(argv[1], "meshmaps") == 0))
            help = std::string("korrin ") + argv[1] + " --help";
        work = work_of(argc, argv);
        Args args;
        args.reserve(static_cast<size_t>(argc));
        for (int i = 0; i < argc; ++i) {
            // Linux hands over bytes; korrin's texts are UTF-8, so a word that is not stops here.
            if (!is_valid_utf8(argv[i])) throw Error("argument " + std::to_string(i) + " is not valid UTF-8");
            args.emplace_back(argv[i]);
        }
        return run(args);
    } catch (const pipeline::UsageError& e) {
        std::cerr << "korrin: " << e.what() << "\nRun " << help << " for the options.\n";
        std::cerr.flush();
        return 2;
    } catch (const Cancelled& e) {
        std::cerr << "korrin: " << e.what() << '\n';
        std::cerr.flush();
        // Stopped by SIGINT or SIGTERM: the shell's code for a process that signal ended.
        const int signal_number = platform::termination_signal();
        return signal_number != 0 ? 128 + signal_number : 1;
    } catch (const Error& e) {
        // A step's own refusal says what did not fit and why; a failed allocation that a codec, a
        // library or the driver turned into its error (no figure with it, often passed on as a
        // failure of the GPU step it ended) is said as one of the run's. A device's block that
        // did not fit says what it needed and found ("Not enough memory: N MiB for the graphics
        // card ..."): the work is named before it.
        const std::string text = e.what();
        std::string said = text;
        if (e.kind == kErrorHostOutOfMemory || e.kind == kErrorGpuOutOfMemory) {
            const auto* refusal = dynamic_cast<const OutOfMemory*>(&e);
            const std::string bare = "Not enough memory: ";
            if (text.rfind(bare, 0) == 0)
                said = "Not enough memory for " + work + ": " + text.substr(bare.size());
            else if (e.kind == kErrorHostOutOfMemory && (refusal == nullptr || refusal->needed_bytes == 0) &&
                     text.rfind("Not enough memory", 0) != 0)
                said = allocation_failure_text(work, text);
        }
        std::cerr << "korrin: " << said << '\n';
        std::cerr.flush();
        return 1;
    } catch (const std::bad_alloc&) {
        // An allocation that no step turned into its own out-of-memory error.
        std::cerr << "korrin: " << allocation_failure_text(work) << '\n';
        std::cerr.flush();
        return 1;
    } catch (const std::system_error& e) {
        // A thread the system would not start (std::async and the like) is short of memory too.
        if (e.code() == std::errc::resource_unavailable_try_again) {
            std::cerr << "korrin: out of memory: cannot start a thread (" << e.what() << "); " << memory_room_note()
                      << '\n';
        } else {
            std::cerr << "korrin: " << e.what() << '\n';
        }
        std::cerr.flush();
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "korrin: " << e.what() << '\n';
        std::cerr.flush();
        return 1;
    }
}

}  // namespace kr::app
