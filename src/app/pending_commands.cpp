#include "app/commands.h"
#include "core/error.h"

// Commands whose subsystems are still being built answer plainly instead of half-working.
namespace kr::app {

int run_serve(const Args&) { throw Error("serve is not built yet"); }

}  // namespace kr::app
