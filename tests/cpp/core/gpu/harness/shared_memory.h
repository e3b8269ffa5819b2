// The harness's shared memory (tests only). The portable kernels' fixed-size shared arrays lie in
// one linker section of their own (portable_prelude.h). It is poisoned at every block start: 0xff
// bytes, so a float read before any thread of the block wrote it is NaN.
#pragma once

namespace kestrune::test::gpu {

inline constexpr unsigned char shared_poison = 0xff;

// Poisons every portable kernel's fixed-size shared array linked into this program.
void poison_static_shared();

}  // namespace kestrune::test::gpu
