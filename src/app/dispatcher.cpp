#include <algorithm>

#include "app/commands.h"
#include "core/error.h"

namespace kr::app {

int run(const Args& args) {
    // "--version" counts only as the first word; elsewhere it reaches the option parser like
    // any other word. "--gpu-info" counts wherever it stands.
    if (args.size() >= 2) {
        if (args[1] == "--version") return print_version(args);
        if (args[1] == "serve") return run_serve(args);
        if (args[1] == "transfer") return run_transfer(args);
        if (args[1] == "meshmaps") return run_meshmaps(args);
    }
    if (std::find(args.begin(), args.end(), "--gpu-info") != args.end()) {
        if (args.size() != 2) throw pipeline::UsageError("--gpu-info takes no other option");
        return print_gpu_info();
    }
    return run_normal_bake(args);
}

}  // namespace kr::app
