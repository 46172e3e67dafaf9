// The extension module vux._vux: the accumulator's state as a Python
// object, its figures, and files read on the core's threaded reader. Every
// figure comes from the core's own functions, so each double is the one
// behind the digits vux and vuxmap print.
#include "binding.h"

PYBIND11_MODULE(_vux, m)
{
    m.doc() = "The vux core: exact, mergeable randomness figures of bytes.";
    register_figures(m);
    register_state(m);
    register_maps(m);
}
