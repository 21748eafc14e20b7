/*
 * Runs a caller's check and rethrows its Error as a UsageError with the same text.
 */
#include "app/commands.h"
#include "core/error.h"

namespace kr::app {

void check_option_values(const std::function<void()>& check) {
    try {
        check();
    } catch (const pipeline::UsageError&) {
        throw;
    } catch (const Error& e) {
        throw pipeline::UsageError(e.what());
    }
}

}  // namespace kr::app
