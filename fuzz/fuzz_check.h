#pragma once
// The end of a fuzz target whose check names the property an input broke, or gives null: the
// name is printed and the run stops there, so libFuzzer keeps the input.
#include <cstdio>
#include <cstdlib>

namespace kr::fuzz {

inline int stop_on(const char* failure) {
    if (failure != nullptr) {
        std::fprintf(stderr, "%s\n", failure);
        std::abort();
    }
    return 0;
}

}  // namespace kr::fuzz
