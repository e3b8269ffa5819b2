/*
 * Finds the variant compiled from exactly this source by a linear scan; it returns the first match
 * or null.
 */
#include "tests/cpp/core/fake_gpu/harness/portable_variants.h"

namespace kestrune::test {

const PortableVariant* portable_variant_of_source(std::string_view source) {
    for (const PortableVariant& v : portable_variants()) {
        if (v.source == source) return &v;
    }
    return nullptr;
}

}  // namespace kestrune::test
