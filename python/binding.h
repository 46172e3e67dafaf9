// What the files of the binding share: the arguments taken as they come
// and checked with their Python names, the buffers read, the figures as
// Python sees them, and the registration of each part of the module.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "figures.h"
#include "stats.h"
#include "state_bytes.h"

namespace py = pybind11;

// Arguments that a binding takes as they come and checks itself, with the
// names they have in Python, so that a wrong one gets a plain TypeError or
// ValueError rather than a list of overloads; `shown` is the type its
// signature shows.
struct FlagArg {
    py::object value;
    static constexpr auto shown = py::detail::const_name("bool");
};
struct IntArg {
    py::object value;
    static constexpr auto shown = py::detail::const_name("int");
};
struct OptionalIntArg {
    py::object value;
    static constexpr auto shown = py::detail::const_name("Optional[int]");
};
struct BufferArg {
    py::object value;
    static constexpr auto shown = py::detail::const_name("Buffer");
};
struct StateArg {
    py::object value;
    static constexpr auto shown = py::detail::const_name("vux.State");
};

namespace pybind11::detail {
template <class T>
struct taken_as_is {
    PYBIND11_TYPE_CASTER(T, T::shown);
    bool load(handle src, bool)
    {
        value.value = reinterpret_borrow<object>(src);
        return true;
    }
    static handle cast(const T& v, return_value_policy, handle) { return v.value.inc_ref(); }
};
template <> struct type_caster<FlagArg> : taken_as_is<FlagArg> {};
template <> struct type_caster<IntArg> : taken_as_is<IntArg> {};
template <> struct type_caster<OptionalIntArg> : taken_as_is<OptionalIntArg> {};
template <> struct type_caster<BufferArg> : taken_as_is<BufferArg> {};
template <> struct type_caster<StateArg> : taken_as_is<StateArg> {};
}  // namespace pybind11::detail

// The name of an object's type, for a message.
std::string type_name(const py::handle& v);
// A flag: True or False; TypeError for anything else.
bool flag_of(const py::object& v, const char* name);
// A whole number from `least` to 2^64 - 1, not a bool: TypeError for
// another type, ValueError outside.
std::uint64_t whole_of(const py::object& v, const char* name, std::uint64_t least);

// A C-contiguous buffer of data, held while its bytes are read.
struct Buffer {
    Py_buffer view{};
    explicit Buffer(py::handle data);
    ~Buffer() { PyBuffer_Release(&view); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    const std::uint8_t* bytes() const { return static_cast<const std::uint8_t*>(view.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view.len); }
};

// A count or sum as a Python int.
py::object int_of(wide_count x);
Figures finish(const SampleStats& s, std::int16_t fold);
// A figure as Python sees it: None where undefined or without a sample.
py::object figure(const Figures& f, double value);
// The versioned bytes of a state, its pickle.
py::bytes to_bytes(const PieceState& p);

// A class as the package's from the start, so that the signatures of the
// methods defined after it, and the messages that name its type, say
// vux.State rather than vux._vux.State. The name lives as long as the type.
inline void make_public(const py::object& cls, const char* name)
{
    cls.attr("__module__") = "vux";
    reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name = name;
}


// The parts of the module, registered in this order: the classes named in
// the signatures of later ones come first.
void register_figures(py::module_& m);
void register_state(py::module_& m);
void register_maps(py::module_& m);
