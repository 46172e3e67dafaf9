// vux.State: the accumulator's state as a Python object, updated from
// buffers without the GIL, merged, and carried as bytes and pickles.
#include "binding.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "fold.h"
#include "state_bytes.h"

namespace {

// Whether a buffer's items hold Python objects or pointers ('O', 'P'),
// whose bytes are addresses, not data. The names between colons of a
// structured format are skipped.
bool holds_addresses(const char* format)
{
    if (format == nullptr)
        return false;  // unsigned bytes
    bool in_name = false;
    for (const char* c = format; *c != '\0'; ++c) {
        if (*c == ':')
            in_name = !in_name;
        else if (!in_name && (*c == 'O' || *c == 'P'))
            return true;
    }
    return false;
}

// A state and the lock that lets the GIL go while it is updated: two
// Python threads updating one state take turns.
struct State {
    mutable std::mutex mutex;
    PieceState piece;

    PieceState snapshot() const
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex);
        return piece;
    }
};

// The most bytes a state's input may reach, offset included: 2^64 - 1,
// within which no count or sum of a state wraps.
constexpr std::uint64_t most_bytes = UINT64_MAX;

std::unique_ptr<State> new_state(bool bits, bool fold, std::uint64_t offset)
{
    auto s = std::make_unique<State>();
    s->piece.fold = fold ? 1 : 0;
    s->piece.offset = offset;
    stats_begin_at(s->piece.stats, bits ? 1 : 0, static_cast<int>(offset % point_size));
    return s;
}

std::unique_ptr<State> state_from(const PieceState& piece)
{
    auto s = std::make_unique<State>();
    s->piece = piece;
    return s;
}

// Adds bytes to one state (and to the points of a second, when given),
// folded first when the state folds: a slice at a time through a buffer
// of its own, so the caller's bytes are never copied whole.
void add_bytes(PieceState& p, SampleStats* points, const std::uint8_t* bytes, std::size_t size)
{
    const auto add = [&](const std::uint8_t* b, std::size_t n) {
        if (points != nullptr)
            stats_add_with_points(p.stats, *points, b, static_cast<std::ptrdiff_t>(n));
        else
            stats_add(p.stats, b, static_cast<std::ptrdiff_t>(n));
    };
    if (p.fold == 0) {
        // The kernels take a length that fits in ptrdiff_t, in pieces.
        constexpr std::size_t most = std::size_t{1} << 30;
        for (std::size_t at = 0; at < size; at += most)
            add(bytes + at, std::min(most, size - at));
        return;
    }
    constexpr std::size_t slice = std::size_t{1} << 16;
    std::vector<std::uint8_t> folded(std::min(slice, size));
    for (std::size_t at = 0; at < size; at += slice) {
        const std::size_t n = std::min(slice, size - at);
        for (std::size_t k = 0; k < n; ++k)
            folded[k] = lower_letter(bytes[at + k]);
        add(folded.data(), n);
    }
}

void check_room(const PieceState& p, std::size_t more)
{
    const std::uint64_t length = piece_length(p.stats);
    if (length > most_bytes - p.offset || more > most_bytes - p.offset - length)
        throw py::value_error("the state would hold more bytes than a 64-bit count can take");
}

void update(State& s, const BufferArg& data)
{
    const Buffer buffer(data.value);
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(s.mutex);
    check_room(s.piece, buffer.size());
    add_bytes(s.piece, nullptr, buffer.bytes(), buffer.size());
}

std::uint64_t end_of(const PieceState& p) { return p.offset + piece_length(p.stats); }

std::string mode_text(const PieceState& p)
{
    return std::string(p.stats.bit_mode ? "bits=True" : "bits=False") +
           (p.fold ? ", fold=True" : ", fold=False");
}

// `a` followed by `b`, or the reason they cannot be joined.
void merge_into(PieceState& a, const PieceState& b)
{
    if (a.stats.bit_mode != b.stats.bit_mode || a.fold != b.fold)
        throw py::value_error("cannot merge a state of " + mode_text(b) + " into one of " +
                              mode_text(a));
    if (end_of(a) != b.offset)
        throw py::value_error("cannot merge: the state ends at byte " + std::to_string(end_of(a)) +
                              " but the next begins at byte " + std::to_string(b.offset));
    check_room(a, piece_length(b.stats));
    stats_merge(a.stats, b.stats);
}

// The state an argument holds, or TypeError.
const State& state_of(const py::object& v, const char* name)
{
    if (!py::isinstance<State>(v))
        throw py::type_error(std::string(name) + " must be a vux.State, not " + type_name(v));
    return v.cast<const State&>();
}

void merge(State& a, const StateArg& other)
{
    const State& b = state_of(other.value, "other");
    const PieceState next = b.snapshot();  // b may be a itself
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(a.mutex);
    PieceState joined = a.piece;
    merge_into(joined, next);  // raises, leaving `a` as it was
    a.piece = joined;
}

// The checked state of bytes, or ValueError naming what was read.
PieceState piece_from_bytes(py::handle data, const char* what)
{
    const Buffer buffer(data);
    PieceState p;
    if (const StateBytesError e = state_from_bytes(buffer.bytes(), buffer.size(), p);
        e != StateBytesError::none)
        throw py::value_error(std::string("cannot read a ") + what + ": " + state_bytes_error_text(e));
    return p;
}

std::unique_ptr<State> from_bytes(const BufferArg& data)
{
    return state_from(piece_from_bytes(data.value, "vux.State"));
}

bool same_state(const State& a, const State& b)
{
    const PieceState x = a.snapshot(), y = b.snapshot();
    std::uint8_t bx[state_bytes_size], by[state_bytes_size];
    state_to_bytes(x, bx);
    state_to_bytes(y, by);
    return std::memcmp(bx, by, sizeof bx) == 0;
}

// The two states of a piece that is both part of a file and part of the
// files joined one after another: the second differs from the first only
// in its Monte Carlo points, counted from the piece's place in the join,
// so only those are counted twice.
py::tuple piece_states(py::handle data, std::uint64_t offset, std::uint64_t joined_offset,
                       bool bits, bool fold)
{
    const Buffer buffer(data);
    auto own = new_state(bits, fold, offset);
    auto joined = new_state(bits, fold, joined_offset);
    {
        py::gil_scoped_release release;
        const bool same_phase = offset % point_size == joined_offset % point_size;
        add_bytes(own->piece, same_phase ? nullptr : &joined->piece.stats, buffer.bytes(),
                  buffer.size());
        // The counts, the neighbours and the mode are those of `own`: onto
        // the joined state's points, which have seen no sample yet, they
        // merge as they are.
        if (same_phase)
            joined->piece.stats = own->piece.stats;
        else
            stats_merge_counts(joined->piece.stats, own->piece.stats);
    }
    return py::make_tuple(std::move(own), std::move(joined));
}

constexpr const char* state_doc = R"(State(bits=False, fold=False, offset=0)

The exact, mergeable state of an analysis of a run of bytes.

A state counts every value and keeps the Monte Carlo points and the
neighbour sums as exact integers; figures() turns them into the figures
vux prints. The states of consecutive pieces of an input merge into the
state of the whole, whatever the cuts, so pieces can be analysed on
threads, processes or machines and joined in order.

Parameters
----------
bits : bool
    Analyse bits (eight samples a byte, most significant first), as vux -b.
fold : bool
    Fold upper-case Latin-1 letters to lower case first, as vux -f.
offset : int
    Where the data begin in the whole input, in bytes. A state begun at an
    offset that is not a multiple of 6 begins inside a Monte Carlo point,
    and merges exactly after the state of the bytes before it. Offset and
    length together stay below 2^64 bytes; beyond, ValueError.

States compare equal when they have seen the same bytes from the same
offset in the same mode. They pickle through to_bytes().)";


}  // namespace

// The name of an object's type, for a message.
std::string type_name(const py::handle& v) { return Py_TYPE(v.ptr())->tp_name; }

// A flag from Python: True or False, and nothing else, so that a number
// or a string given by mistake is not read as true.
bool flag_of(const py::object& v, const char* name)
{
    if (!PyBool_Check(v.ptr()))
        throw py::type_error(std::string(name) + " must be a bool, not " + type_name(v));
    return v.ptr() == Py_True;
}

// A whole number from Python: an int or anything with __index__ (numpy's
// integers), but not a bool; TypeError for any other type, ValueError
// outside [least, 2^64 - 1].
std::uint64_t whole_of(const py::object& v, const char* name, std::uint64_t least)
{
    if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr()))
        throw py::type_error(std::string(name) + " must be an int, not " + type_name(v));
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!index)
        throw py::error_already_set();
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
    const bool outside = value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr;
    if (outside) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError))
            throw py::error_already_set();
        PyErr_Clear();
    }
    if (outside || value < least)
        throw py::value_error(std::string(name) + " must lie between " + std::to_string(least) +
                              " and 2^64 - 1, not " + py::repr(index).cast<std::string>());
    return value;
}

py::bytes to_bytes(const PieceState& p)
{
    std::uint8_t out[state_bytes_size];
    state_to_bytes(p, out);
    return py::bytes(reinterpret_cast<const char*>(out), sizeof out);
}

Buffer::Buffer(py::handle data)
{
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        if (PyErr_ExceptionMatches(PyExc_BufferError) && PyObject_CheckBuffer(data.ptr())) {
            PyErr_Clear();
            throw py::value_error("the data must be a C-contiguous buffer");
        }
        throw py::error_already_set();
    }
    if (holds_addresses(view.format)) {
        const std::string format = view.format;
        PyBuffer_Release(&view);
        throw py::type_error("the data must be a buffer of values, not of Python objects or "
                             "pointers (format '" + format + "')");
    }
    if (PyBuffer_IsContiguous(&view, 'C') == 0) {
        PyBuffer_Release(&view);
        throw py::value_error(
            "the data must be a C-contiguous buffer (numpy.ascontiguousarray makes one)");
    }
}


void register_state(py::module_& m)
{
    m.def("_figures_from_bytes", [](const BufferArg& data) {
        const PieceState p = piece_from_bytes(data.value, "vux.Figures");
        py::gil_scoped_release release;
        return finish(p.stats, p.fold);
    });

    py::class_<State> state_class(m, "State", state_doc);
    make_public(state_class, "vux.State");
    state_class
        .def(py::init([](const FlagArg& bits, const FlagArg& fold, const IntArg& offset) {
                 return new_state(flag_of(bits.value, "bits"), flag_of(fold.value, "fold"),
                                  whole_of(offset.value, "offset", 0));
             }),
             py::arg("bits") = false, py::arg("fold") = false, py::arg("offset") = 0)
        .def("update", &update, py::arg("data"),
             "Adds the bytes of data, any C-contiguous object with the buffer "
             "protocol (bytes,\nbytearray, memoryview, mmap, a numpy array of any dtype as its raw "
             "bytes),\nwithout copying them and without holding the GIL. A buffer that is not\n"
             "C-contiguous raises ValueError; one of Python objects or pointers, TypeError.")
        .def("merge", &merge, py::arg("other"),
             "Appends other, the state of the bytes that follow this state's: "
             "this state\nbecomes the state of both. States of different modes, or whose offsets "
             "do\nnot meet (other.offset must equal self.end), raise ValueError.")
        .def("__add__",
             [](const State& a, const py::object& other) -> py::object {
                 if (!py::isinstance<State>(other))
                     return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 PieceState joined = a.snapshot();
                 merge_into(joined, other.cast<const State&>().snapshot());
                 return py::cast(state_from(joined));
             },
             py::arg("other"),
             "a + b: a new state of a's bytes followed by b's; NotImplemented for b not a "
             "vux.State.")
        .def("copy", [](const State& s) { return state_from(s.snapshot()); },
             "An independent state equal to this one.")
        .def("__copy__", [](const State& s) { return state_from(s.snapshot()); })
        .def("__deepcopy__",
             [](const State& s, const py::object&) { return state_from(s.snapshot()); }, py::arg("memo"))
        .def("figures",
             [](const State& s) {
                 const PieceState p = s.snapshot();
                 py::gil_scoped_release release;
                 return finish(p.stats, p.fold);
             },
             "The figures of the bytes seen so far, as a vux.Figures.")
        .def("to_bytes", [](const State& s) { return to_bytes(s.snapshot()); },
             "The state as 2156 bytes of a versioned, little-endian format with a "
             "checksum\n(vux.STATE_BYTES_SIZE); State.from_bytes reads them back.")
        .def_static("from_bytes", &from_bytes, py::arg("data"),
                    "The state whose to_bytes() gave data, or the 2120 bytes of "
                    "version 1. Bytes that\nare truncated, corrupted, not a state's, of a newer "
                    "version, or whose fields\ncontradict each other raise ValueError.")
        .def_property_readonly("bits", [](const State& s) { return s.snapshot().stats.bit_mode != 0; },
                               "Whether the state analyses bits.")
        .def_property_readonly("fold", [](const State& s) { return s.snapshot().fold != 0; },
                               "Whether the state folds letters first.")
        .def_property_readonly("offset", [](const State& s) { return s.snapshot().offset; },
                               "Where the state's bytes begin in the whole input.")
        .def_property_readonly("length",
                               [](const State& s) { return piece_length(s.snapshot().stats); },
                               "How many bytes the state has seen.")
        .def_property_readonly("end", [](const State& s) { return end_of(s.snapshot()); },
                               "offset + length: where the next state must begin.")
        .def_property_readonly("samples",
                               [](const State& s) { return int_of(s.snapshot().stats.sample_count); },
                               "Samples seen: bytes, or bits in bit mode.")
        .def("__eq__",
             [](const State& a, const py::object& other) -> py::object {
                 if (!py::isinstance<State>(other))
                     return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 return py::bool_(same_state(a, other.cast<const State&>()));
             })
        .def("__repr__",
             [](const State& s) {
                 const PieceState p = s.snapshot();
                 return "vux.State(" + mode_text(p) + ", offset=" + std::to_string(p.offset) +
                        ") after " + std::to_string(piece_length(p.stats)) + " bytes";
             })
        .def("__reduce__", [](const State& s) {
            return py::make_tuple(py::module_::import("vux").attr("_state_from_bytes"),
                                  py::make_tuple(to_bytes(s.snapshot())));
        });
    m.def("_state_from_bytes", &from_bytes, py::arg("data"));
    m.def("_piece_states", &piece_states, py::arg("data"), py::arg("offset"), py::arg("joined_offset"), py::arg("bits"),
          py::arg("fold"));
    m.attr("STATE_BYTES_SIZE") = state_bytes_size;
    m.attr("STATE_BYTES_VERSION") = state_bytes_version;
}
