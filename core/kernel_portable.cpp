// The kernel for every x86-64 processor (SSE2 only).
#include "kernel.h"

#define KERNEL_NAMESPACE kernel_portable
#include "kernel_impl.inc"
