// parse_number and the size rule never crash and agree with the plain exact
// reference of the same rules.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "size_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);  // stops at a NUL
    const PadSize fast = size_from_number(parse_number(text.c_str()));
    const PadSize exact = size_reference::size_of(text.c_str());
    if (fast.n != exact.n || fast.is_default != exact.is_default) {
        std::fprintf(stderr, "size of \"%s\": %d (default %d), reference %d (default %d)\n",
                     text.c_str(), fast.n, fast.is_default, exact.n, exact.is_default);
        std::abort();
    }
    return 0;
}
