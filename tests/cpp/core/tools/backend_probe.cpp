// Prints the name of the compute backend the probe chooses (tests only): the probe tests run it
// in a process of its own, whose library path decides which CUDA driver the probe meets.
#include <cstdio>

#include "kestrune_core/src/compute/probe.h"

int main() {
    const auto backend = kestrune::core::choose_compute_backend();
    std::printf("%.*s\n", static_cast<int>(backend->name().size()), backend->name().data());
    return 0;
}
