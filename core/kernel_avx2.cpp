// The kernel for processors with AVX2, POPCNT and BMI2; this file alone is
// built for them, and is called only where the processor reports them.
#include "kernel.h"

#define KERNEL_NAMESPACE kernel_avx2
#include "kernel_impl.inc"

bool kernel_avx2::supported()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
           __builtin_cpu_supports("bmi2");
}
