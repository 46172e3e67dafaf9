// The kernel of every processor that has no wider one: plain C++, which
// the compiler vectorises for the target's baseline (SSE2 on x86-64).
#include "kernel.h"

#define KERNEL_NAMESPACE kernel_portable
#include "kernel_impl.inc"
