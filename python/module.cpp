// The extension module vux._vux: the accumulator's state as a Python
// object, its figures, and files read on the core's threaded reader. Every
// figure comes from the core's own functions, so each double is the one
// behind the digits vux and vuxmap print.
#include <pybind11/pybind11.h>
#include <unistd.h>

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

#include "coarse_probability.h"
#include "fold.h"
#include "edges.h"
#include "figures.h"
#include "jobs.h"
#include "p_value.h"
#include "read.h"
#include "state_bytes.h"
#include "thresholds.h"
#include "threads.h"
#include "verdict.h"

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

namespace {

// ---------------------------------------------------------------- figures

// A count or sum as a Python int.
py::object int_of(wide_count x)
{
    const auto low = static_cast<std::uint64_t>(x);
    if (x >> 64 == 0)
        return py::int_(low);
    const py::int_ high(static_cast<std::uint64_t>(x >> 64));
    return (high << py::int_(64)) | py::int_(low);
}

Figures finish(const SampleStats& s, std::int16_t fold)
{
    const StatsResult r = stats_finish(s);
    return figures_of(s, fold, r, chi_square_p_value(r.chi_square, s.bit_mode));
}

// Bit for bit, so that equal figures print the same digits.
bool same_figures(const Figures& a, const Figures& b)
{
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    const double x[] = {a.r.entropy, a.r.chi_square, a.r.mean, a.r.monte_carlo_pi,
                        a.r.serial_correlation, a.p_value, a.probability};
    const double y[] = {b.r.entropy, b.r.chi_square, b.r.mean, b.r.monte_carlo_pi,
                        b.r.serial_correlation, b.p_value, b.probability};
    for (std::size_t k = 0; k < std::size(x); ++k)
        if (bits(x[k]) != bits(y[k]))
            return false;
    if (a.stats().bit_mode != b.stats().bit_mode || a.piece.fold != b.piece.fold || a.samples() != b.samples())
        return false;
    for (int v = 0; v < 256; ++v)
        if (count_of(a.stats(), v) != count_of(b.stats(), v))
            return false;
    return true;
}

// What same_figures compares, as bytes to hash.
py::bytes figures_key(const Figures& f)
{
    std::vector<std::uint8_t> key;
    const auto add = [&](const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        key.insert(key.end(), b, b + n);
    };
    const double x[] = {f.r.entropy, f.r.chi_square, f.r.mean, f.r.monte_carlo_pi,
                        f.r.serial_correlation, f.p_value, f.probability};
    add(x, sizeof x);
    add(&f.stats().bit_mode, sizeof f.stats().bit_mode);
    add(&f.piece.fold, sizeof f.piece.fold);
    const wide_count samples = f.samples();
    add(&samples, sizeof samples);
    for (int v = 0; v < 256; ++v) {
        const wide_count c = count_of(f.stats(), v);
        add(&c, sizeof c);
    }
    return py::bytes(reinterpret_cast<const char*>(key.data()), static_cast<Py_ssize_t>(key.size()));
}

// A figure as Python sees it: None where the core marks it undefined, and
// every figure of an input without a sample.
py::object figure(const Figures& f, double value)
{
    if (f.samples() == 0 || value < undefined_threshold)
        return py::none();
    return py::float_(value);
}

// An int64 array, or a tuple where numpy is missing or a count passes
// what int64 holds (2^63 bytes of one value, 2^60 bytes in bit mode).
py::object counts_of(const Figures& f)
{
    const int n = f.stats().bit_mode ? 2 : 256;
    py::tuple t(n);
    bool fit = true;
    for (int v = 0; v < n; ++v) {
        const wide_count c = count_of(f.stats(), v);
        fit = fit && c <= static_cast<wide_count>(INT64_MAX);
        t[static_cast<std::size_t>(v)] = int_of(c);
    }
    if (!fit)
        return t;
    try {
        py::object np = py::module_::import("numpy");
        py::object a = np.attr("array")(t, np.attr("int64"));
        a.attr("flags").attr("writeable") = false;
        return a;
    } catch (const py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError))
            throw;
        return t;
    }
}

// ---------------------------------------------------------------- state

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

// A C-contiguous buffer of data, held while its bytes are read.
struct Buffer {
    Py_buffer view{};
    explicit Buffer(py::handle data)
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
    ~Buffer() { PyBuffer_Release(&view); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    const std::uint8_t* bytes() const { return static_cast<const std::uint8_t*>(view.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view.len); }
};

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

py::bytes to_bytes(const PieceState& p)
{
    std::uint8_t out[state_bytes_size];
    state_to_bytes(p, out);
    return py::bytes(reinterpret_cast<const char*>(out), sizeof out);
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

// ---------------------------------------------------------------- files

int threads_for(const py::object& threads)
{
    if (threads.is_none())
        return thread_count(std::getenv("VUX_THREADS"), available_cpus());
    // More threads than the reader takes are as many as it takes.
    return static_cast<int>(std::min<std::uint64_t>(whole_of(threads, "threads", 1), max_threads));
}

Options options_for(bool bits, bool fold)
{
    Options o;
    o.bit_mode = bits ? 1 : 0;
    o.fold = fold ? 1 : 0;
    return o;
}

// The exception open() would raise for this errno and file name; a file
// that shrank gets InputChangedError, an OSError of its own.
// The type is made once, as the module is loaded, and lives as long as the
// interpreter.
PyObject* input_changed_error = nullptr;

[[noreturn]] void raise_file_error(const std::string& path, const ReadResult& result)
{
    const py::object name = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    if (result.kind == ReadResult::Kind::changed) {
        py::object type = py::reinterpret_borrow<py::object>(input_changed_error);
        // As OSError(errno, text, name) builds it, so that str() reads as
        // that of any other file error.
        py::object e = type(EIO, "File shrank while it was read", name);
        PyErr_SetObject(input_changed_error, e.ptr());
    } else {
        // An offset inside a message is no failure of the module's own
        // reading, which skips nothing; any other kind carries its errno.
        errno = result.error != 0 ? result.error : EIO;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    }
    throw py::error_already_set();
}

// Waits until `take`, called under the job's mutex, returns true, letting
// the GIL go; whatever `take` takes from the job it takes under the same
// lock that saw it there. Signals are looked for after every wait, whether
// it ended by a wake-up or by its time, so that a stream of blocks that
// never lets a wait time out cannot hide Ctrl-C; a signal's exception gives
// the job up and is raised.
template <class Take>
void wait_for(JobBase& job, Take take)
{
    for (;;) {
        bool taken = false;
        {
            py::gil_scoped_release release;
            std::unique_lock<std::mutex> lock(job.mutex);
            taken = job.changed.wait_for(lock, std::chrono::milliseconds(20), take);
        }
        if (PyErr_CheckSignals() != 0) {
            cancel_job(job);
            throw py::error_already_set();
        }
        if (taken)
            return;
    }
}

// Opens the file at the call, so that a file that cannot be opened raises
// here, not once its reading is under way.
int open_or_raise(const std::string& path, bool& regular, std::uint64_t& size)
{
    int fd = -1;
    int error = 0;
    {
        py::gil_scoped_release release;
        fd = open_for_job(path.c_str(), regular, size);
        error = errno;
    }
    if (fd < 0)
        raise_file_error(path, ReadResult::failure(error));
    return fd;
}

std::unique_ptr<State> file_state(const std::string& path, const FlagArg& bits,
                                  const FlagArg& fold, const OptionalIntArg& threads)
{
    auto job = std::make_shared<FileJob>();
    job->path = path;
    job->options = options_for(flag_of(bits.value, "bits"), flag_of(fold.value, "fold"));
    job->threads = threads_for(threads.value);
    bool regular = false;
    std::uint64_t size = 0;
    job->fd = open_or_raise(path, regular, size);
    {
        py::gil_scoped_release release;
        start_file_job(job);
    }
    wait_for(*job, [&] { return job->done; });
    std::lock_guard<std::mutex> lock(job->mutex);
    if (!job->read_result.ok())
        raise_file_error(path, job->read_result);
    PieceState p;
    p.stats = job->state;
    p.fold = job->options.fold;
    return state_from(p);
}

// The rows of map_file(..., as_array=True), whose bytes numpy takes as they
// are through the buffer protocol.
struct Rows {
    Row* rows = nullptr;
    std::size_t count = 0;
    Rows() = default;
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;
    ~Rows() { std::free(rows); }
};

// A block handed to Python: it stays in its batch, which the blocks of it
// share and which is never changed once handed over.
struct BlockRef {
    std::shared_ptr<const MapJob::Batch> batch;
    std::size_t index = 0;
    const BlockFigures& get() const { return (*batch)[index]; }
};

// Gives the reading thread back the batches no block holds any more,
// under the job's mutex. A block's holder is made and dropped with the GIL
// held, but a count of one cannot rise again: nothing else holds the batch.
void recycle(MapJob& j)
{
    constexpr std::size_t most_kept = 8;
    auto& r = j.retired;
    for (std::size_t k = 0; k < r.size();) {
        if (r[k].use_count() == 1 && j.spare.size() < 4) {
            j.spare.push_back(std::move(*r[k]));
            j.spare.back().clear();
            r.erase(r.begin() + static_cast<std::ptrdiff_t>(k));
        } else {
            ++k;
        }
    }
    // Batches kept alive by blocks that Python keeps go with them.
    if (r.size() > most_kept)
        r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(r.size() - most_kept));
}

// How often a progress callback is called at the most, besides the end.
constexpr auto progress_step = std::chrono::milliseconds(100);
// An alpha for the verdicts: 0 (none) where `zero_allowed`, otherwise in
// the range the bounds are made for.
double checked_alpha(double alpha, bool zero_allowed)
{
    if (zero_allowed && alpha == 0.0)
        return alpha;
    if (!(alpha >= verdict_alpha_least && alpha < verdict_alpha_most))
        throw py::value_error("alpha must lie from 1e-12 to below 0.5");
    return alpha;
}

// The verdict on the bytes of a buffer as one block, without the GIL.
std::string verdict_of_buffer(const py::object& data, double alpha)
{
    checked_alpha(alpha, false);
    const Buffer buffer(data);
    BlockVerdict v;
    {
        py::gil_scoped_release release;
        v = verdict_of_bytes(buffer.bytes(), buffer.size(), alpha);
    }
    return v == BlockVerdict::none ? std::string("constant") : std::string(block_verdict_name(v));
}

// The iterator of map_file: the blocks as the reading thread hands them over.
// Python threads may share one: each block goes to the one caller that took
// it from the queue, and the end is given only once the reading is done.
struct BlockMap {
    std::shared_ptr<MapJob> job;
    bool finished = false;  // the end given; read and set with the GIL held
    py::object total = py::none();
    bool known = false;       // a regular file, whose blocks are counted at the call
    std::uint64_t count = 0;  // when known
    py::object progress = py::none();
    std::chrono::steady_clock::time_point last_progress{};

    ~BlockMap()
    {
        if (job && !finished)
            cancel_job(*job);
    }

    void report(std::uint64_t bytes, bool last)
    {
        if (progress.is_none())
            return;
        const auto now = std::chrono::steady_clock::now();
        if (!last && now - last_progress < progress_step)
            return;
        last_progress = now;
        progress(bytes);
    }

    // The first block of the queue, under the job's mutex.
    BlockRef pop()
    {
        MapJob& j = *job;
        BlockRef b{j.batches.front(), j.front_taken};
        --j.queued;
        if (++j.front_taken == j.batches.front()->size()) {
            j.retired.push_back(std::move(j.batches.front()));
            j.batches.pop_front();
            j.front_taken = 0;
            recycle(j);
        }
        if (j.reader_waiting && j.queued <= MapJob::capacity / 2)
            j.space.notify_all();
        return b;
    }

    // The next block; null at the end (total then set). Raises the file's
    // error.
    std::optional<BlockRef> next()
    {
        if (finished)
            return std::nullopt;
        if (PyErr_CheckSignals() != 0) {
            cancel_job(*job);
            throw py::error_already_set();
        }
        std::optional<BlockRef> b;
        {
            // The reading thread holds the mutex only to push, and never
            // waits for the GIL: it may be taken with the GIL held.
            std::lock_guard<std::mutex> lock(job->mutex);
            if (job->queued != 0)
                b = pop();
        }
        bool end = false;
        if (!b) {
            job->takers_waiting.fetch_add(1);
            try {
                wait_for(*job, [&] {
                    if (job->queued != 0) {
                        b = pop();
                        return true;
                    }
                    end = job->done;
                    return end;
                });
            } catch (...) {
                job->takers_waiting.fetch_sub(1);
                throw;
            }
            job->takers_waiting.fetch_sub(1);
        }
        if (b) {
            report(b->get().offset + b->get().length - job->offset, false);
            return b;
        }
        std::unique_lock<std::mutex> lock(job->mutex);
        const ReadResult read_result = job->read_result;
        const SampleStats whole = job->whole;
        lock.unlock();
        if (finished)  // another thread was given the end meanwhile
            return std::nullopt;
        finished = true;
        if (!read_result.ok())
            raise_file_error(job->path, read_result);
        total = py::cast(finish(whole, job->options.fold));
        report(piece_length(whole), true);
        return std::nullopt;
    }

    // Every row, once the reading is done.
    std::unique_ptr<Rows> rows()
    {
        for (;;) {
            bool done = false;
            const auto until = std::chrono::steady_clock::now() + progress_step;
            wait_for(*job, [&] {
                done = job->done;
                return done || std::chrono::steady_clock::now() >= until;
            });
            if (done)
                break;
            report(job->bytes_done.load(std::memory_order_relaxed), true);
        }
        finished = true;
        std::unique_lock<std::mutex> lock(job->mutex);
        if (!job->read_result.ok()) {
            const ReadResult r = job->read_result;
            lock.unlock();
            raise_file_error(job->path, r);
        }
        auto out = std::make_unique<Rows>();
        RowBuffer& kept = job->rows;
        out->rows = kept.rows;
        out->count = kept.count;
        kept.rows = nullptr;
        kept.count = kept.capacity = 0;
        const std::uint64_t bytes = piece_length(job->whole);
        lock.unlock();
        // A buffer grown by doubling gives back what it did not fill.
        if (void* shrunk = out->count != 0 ? std::realloc(out->rows, out->count * sizeof(Row)) : nullptr)
            out->rows = static_cast<Row*>(shrunk);
        report(bytes, true);
        return out;
    }
};

// A range's bound from Python: None for none, else at most 2^62 bytes, as
// vuxmap takes them.
constexpr std::uint64_t most_range = std::uint64_t{1} << 62;

std::uint64_t bound_of(const py::object& v, const char* name, std::uint64_t least, std::uint64_t none)
{
    if (v.is_none())
        return none;
    const std::uint64_t n = whole_of(v, name, least);
    if (n > most_range)
        throw py::value_error(std::string(name) + " must be at most 2^62, not " + std::to_string(n));
    return n;
}

std::unique_ptr<BlockMap> map_blocks(const std::string& path, const py::object& block,
                                     const FlagArg& bits, const FlagArg& fold,
                                     const OptionalIntArg& threads, const IntArg& offset,
                                     const py::object& length, const py::object& blocks,
                                     const FlagArg& as_rows, const py::object& progress,
                                     double alpha)
{
    auto map = std::make_unique<BlockMap>();
    map->job = std::make_shared<MapJob>();
    MapJob& j = *map->job;
    j.path = path;
    j.options = options_for(flag_of(bits.value, "bits"), flag_of(fold.value, "fold"));
    j.threads = threads_for(threads.value);
    j.as_rows = flag_of(as_rows.value, "as_array");
    const std::uint64_t block_size = block.is_none() ? 0 : whole_of(block, "block", 1);
    j.offset = bound_of(offset.value, "offset", 0, 0);
    j.limit = bound_of(length, "length", 0, no_limit);
    const std::uint64_t count = bound_of(blocks, "blocks", 1, 0);
    if (block_size == 0 && count == 0)
        throw py::type_error("map_file needs block, blocks or both");
    if (block_size != 0 && count != 0 && j.limit != no_limit)
        throw py::value_error("blocks, block and length together say the length twice");
    if (!progress.is_none() && !PyCallable_Check(progress.ptr()))
        throw py::type_error("progress must be callable, not " + type_name(progress));
    map->progress = progress;
    j.verdict_alpha = checked_alpha(alpha, true);

    bool regular = false;
    std::uint64_t size = 0;
    j.fd = open_or_raise(path, regular, size);
    // What is mapped, as vuxmap cuts it: the rest of a regular file past the
    // offset, up to the length; a stream's length is its limit, if any.
    const std::uint64_t rest = regular ? std::min(size > j.offset ? size - j.offset : 0, j.limit) : 0;
    j.block_size = block_size;
    if (block_size == 0) {
        if (!regular && j.limit == no_limit) {
            close(j.fd);
            j.fd = -1;
            throw py::value_error("the length of a stream is not known: give length, or block "
                                  "with blocks");
        }
        const std::uint64_t bytes = regular ? rest : j.limit;
        j.block_size = std::max<std::uint64_t>(1, bytes / count + (bytes % count != 0));
    } else if (count != 0) {
        j.limit = std::min(j.limit, count > no_limit / block_size ? no_limit : count * block_size);
    }
    if (regular) {
        const std::uint64_t bytes = std::min(rest, j.limit);
        map->known = true;
        map->count = bytes / j.block_size + (bytes % j.block_size != 0);
        j.expected_blocks = map->count;
    }
    {
        py::gil_scoped_release release;
        start_map_job(map->job);
    }
    return map;
}

// vux.Block, a type of the C API rather than a bound class: a map of small
// blocks makes millions of them, and a bound class registers each instance
// and allocates its holder apart. It holds its batch and its place in it.
struct BlockObject {
    PyObject_HEAD
    BlockRef ref;
};

PyTypeObject* block_type = nullptr;  // made once, as the module is loaded

const BlockFigures& block_of(PyObject* self) { return reinterpret_cast<BlockObject*>(self)->ref.get(); }

void block_dealloc(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<BlockObject*>(self)->ref.~BlockRef();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* block_offset(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(block_of(self).offset); }
PyObject* block_length(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(block_of(self).length); }

template <class F>
PyObject* guarded(F f)
{
    try {
        return f();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyObject* block_p_value(PyObject* self, void*)
{
    return guarded([&] {
        const Figures& f = block_of(self).figures;
        return figure(f, f.p_value).release().ptr();
    });
}

// The block's figures, which stay in its batch: the Figures keeps the
// block, and so the batch, alive.
PyObject* block_figures(PyObject* self, void*)
{
    return guarded([&] {
        return py::cast(&block_of(self).figures, py::return_value_policy::reference_internal,
                        py::handle(self))
            .release()
            .ptr();
    });
}

PyObject* block_verdict(PyObject* self, void*)
{
    const BlockVerdict v = block_of(self).verdict;
    if (v == BlockVerdict::none)
        Py_RETURN_NONE;
    return PyUnicode_FromString(block_verdict_name(v));
}

PyObject* block_repr(PyObject* self)
{
    const BlockFigures& b = block_of(self);
    const std::string text = "vux.Block(offset=" + std::to_string(b.offset) +
                             ", length=" + std::to_string(b.length) + ", ...)";
    return PyUnicode_FromString(text.c_str());
}

PyGetSetDef block_members[] = {
    {"offset", block_offset, nullptr, "Where the block begins in the file, in bytes.", nullptr},
    {"length", block_length, nullptr, "The block's bytes.", nullptr},
    {"figures", block_figures, nullptr, "The block's Figures, as if it were a file of its own.",
     nullptr},
    {"p_value", block_p_value, nullptr, "figures.p_value.", nullptr},
    {"verdict", block_verdict, nullptr,
     "constant, structured, compressed or random with verdict=True; else None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* block_doc =
    "One block of a map: its offset and length in bytes, and its figures as if it were\n"
    "an input of its own (p_value is figures.p_value).";

PyType_Slot block_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(block_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(block_repr)},
    {Py_tp_getset, block_members},
    {Py_tp_doc, const_cast<char*>(block_doc)},
    {0, nullptr},
};

PyType_Spec block_spec = {"vux.Block", sizeof(BlockObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, block_slots};

py::object block_object(BlockRef&& ref)
{
    PyObject* o = block_type->tp_alloc(block_type, 0);
    if (o == nullptr)
        throw py::error_already_set();
    new (&reinterpret_cast<BlockObject*>(o)->ref) BlockRef(std::move(ref));
    return py::reinterpret_steal<py::object>(o);
}

// A threshold from Python: None for the default, else a number of bits a
// sample from 0 to the most a sample holds.
GivenThreshold threshold_of(const py::object& v, const char* name, double most)
{
    if (v.is_none())
        return {};
    if (PyBool_Check(v.ptr()) || !(PyFloat_Check(v.ptr()) || PyIndex_Check(v.ptr())))
        throw py::type_error(std::string(name) + " must be a float, not " + type_name(v));
    const double t = v.cast<double>();
    if (!(t >= 0.0 && t <= most))
        throw py::value_error(std::string(name) + " must lie between 0 and " +
                              (most == 1.0 ? "1 bit" : "8 bits"));
    return GivenThreshold{true, t};
}

const char* edge_name(Edge e)
{
    return e == Edge::start ? "start" : e == Edge::rising ? "rising" : "falling";
}

const char* level_name(Level l)
{
    return l == Level::low ? "low" : l == Level::high ? "high" : "between";
}

// The edges of the blocks not yet taken, as vuxmap --edges finds them:
// tuples (edge, level, offset, length, entropy, p_value), the first the
// level the blocks start at.
py::list edges_of(BlockMap& map, const py::object& rise, const py::object& fall)
{
    const int bits = map.job->options.bit_mode ? 1 : 8;
    const GivenThreshold r = threshold_of(rise, "rise", bits == 1 ? 1.0 : 8.0);
    const GivenThreshold f = threshold_of(fall, "fall", bits == 1 ? 1.0 : 8.0);
    if (r.given && f.given && f.value > r.value)
        throw py::value_error("the falling threshold must not lie above the rising one");
    const std::uint64_t block_size = map.job->block_size;
    const bool defaults = !r.given && !f.given;
    const Thresholds whole = thresholds_given(block_size, bits, r, f);
    EdgeFinder finder;
    py::list out;
    while (std::optional<BlockRef> ref = map.next()) {
        const BlockFigures& b = ref->get();
        if (!judged_for_edges(b.length, block_size, defaults))
            continue;
        const double entropy = b.figures.r.entropy;
        const std::optional<Edge> edge = edge_step(
            finder, entropy,
            b.length == block_size ? whole : thresholds_given(b.length, bits, r, f));
        if (edge)
            out.append(py::make_tuple(edge_name(*edge), level_name(finder.level), b.offset, b.length,
                                      entropy, b.figures.p_value));
    }
    return out;
}

// BlockMap's next() as the type's own slot, which for loops and next()
// call without the lookup and the argument parsing of a bound method: a
// map of small blocks hands out millions.
PyObject* next_block(PyObject* self)
{
    try {
        // The slot is BlockMap's, so self is one: its value is taken as it
        // is, without looking its type up.
        auto* instance = reinterpret_cast<py::detail::instance*>(self);
        auto& map = *static_cast<BlockMap*>(instance->get_value_and_holder().value_ptr());
        std::optional<BlockRef> b = map.next();
        if (!b)
            return nullptr;  // the end, no exception set
        return block_object(std::move(*b)).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// A class as the package's from the start, so that the signatures of the
// methods defined after it, and the messages that name its type, say
// vux.State rather than vux._vux.State. The name lives as long as the type.
void make_public(const py::object& cls, const char* name)
{
    cls.attr("__module__") = "vux";
    reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name = name;
}

// ---------------------------------------------------------------- documents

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

constexpr const char* figures_doc = R"(The figures of a state: immutable.

Attributes
----------
bits, fold : bool
    The mode of the analysis.
samples : int
    Samples analysed: bytes, or bits in bit mode.
entropy : float or None
    Bits of information per sample.
chi_square : float or None
    The chi-square statistic of the value counts.
p_value : float or None
    The exact probability that random data would give a chi-square at
    least this large (255 degrees of freedom, 1 in bit mode), as vuxmap
    prints it.
probability : float or None
    The same probability in percent as vux reads it from its coarse table
    and prints it (50.0, 25.0, ..., 0.01, or 100 less those).
mean : float or None
    The arithmetic mean of the samples.
monte_carlo_pi : float or None
    The Monte Carlo value for pi; None with fewer than six bytes.
serial_correlation : float or None
    The serial correlation coefficient; None when every sample is equal.
counts : numpy.ndarray or tuple
    How often each value occurred: 256 counts, 2 in bit mode; a read-only
    numpy array of int64 when numpy can be imported and every count fits
    in int64, else a tuple of ints.

Every float is bit for bit the value behind the digits vux prints. Without
a sample every figure is None. Figures pickle as the bytes of their state,
checked and finished again when unpickled.)";

}  // namespace

PYBIND11_MODULE(_vux, m)
{
    m.doc() = "The vux core: exact, mergeable randomness figures of bytes.";
    input_changed_error = PyErr_NewExceptionWithDoc(
        "vux.InputChangedError",
        "A regular file was smaller at the end of its reading than at its start: no figures "
        "are given for it.",
        PyExc_OSError, nullptr);
    if (input_changed_error == nullptr)
        throw py::error_already_set();
    m.attr("InputChangedError") = py::reinterpret_borrow<py::object>(input_changed_error);
    m.attr("STATE_BYTES_SIZE") = state_bytes_size;
    m.attr("STATE_BYTES_VERSION") = state_bytes_version;

    // The classes are the package's from the start, so that the signatures
    // of the methods defined after them name vux.State, not vux._vux.State.
    py::class_<Figures> figures_class(m, "Figures", figures_doc);
    make_public(figures_class, "vux.Figures");
    figures_class.def_property_readonly("bits", [](const Figures& f) { return f.stats().bit_mode != 0; })
        .def_property_readonly("fold", [](const Figures& f) { return f.piece.fold != 0; })
        .def_property_readonly("samples", [](const Figures& f) { return int_of(f.samples()); })
        .def_property_readonly("entropy", [](const Figures& f) { return figure(f, f.r.entropy); })
        .def_property_readonly("chi_square",
                               [](const Figures& f) { return figure(f, f.r.chi_square); })
        .def_property_readonly("p_value", [](const Figures& f) { return figure(f, f.p_value); })
        .def_property_readonly("probability",
                               [](const Figures& f) { return figure(f, f.probability); })
        .def_property_readonly("mean", [](const Figures& f) { return figure(f, f.r.mean); })
        .def_property_readonly("monte_carlo_pi",
                               [](const Figures& f) { return figure(f, f.r.monte_carlo_pi); })
        .def_property_readonly("serial_correlation",
                               [](const Figures& f) { return figure(f, f.r.serial_correlation); })
        .def_property_readonly("counts", &counts_of)
        .def("__eq__",
             [](const Figures& a, const py::object& other) -> py::object {
                 if (!py::isinstance<Figures>(other))
                     return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 const Figures& b = other.cast<const Figures&>();
                 return py::bool_(same_figures(a, b));
             })
        .def("__hash__",
             [](const Figures& f) {
                 return py::hash(figures_key(f));
             })
        .def("__repr__",
             [](const Figures& f) {
                 py::object self = py::cast(f);
                 std::string text = "vux.Figures(samples=" + py::str(int_of(f.samples())).cast<std::string>();
                 for (const char* name : {"entropy", "chi_square", "p_value", "probability", "mean",
                                          "monte_carlo_pi", "serial_correlation"})
                     text += std::string(", ") + name + "=" +
                             py::repr(self.attr(name)).cast<std::string>();
                 return text + ")";
             })
        // The bytes of the state, through a function of the module, so
        // that every pickle protocol works, 0 and 1 too. The figures are
        // made again from the state once it is read back and checked, so
        // a pickle cannot carry figures that its counts do not give.
        .def("__reduce__", [](const Figures& f) {
            return py::make_tuple(py::module_::import("vux").attr("_figures_from_bytes"),
                                  py::make_tuple(to_bytes(f.piece)));
        });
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


    block_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&block_spec));
    if (block_type == nullptr)
        throw py::error_already_set();
    m.attr("Block") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(block_type));

    py::class_<BlockMap> map_class(m, "BlockMap",
                         "The blocks of a file in order, as map_file reads them; after the last, "
                         "total holds\nthe figures of the whole file (None until then).");
    make_public(map_class, "vux.BlockMap");
    map_class.def("__iter__", [](py::object self) { return self; })
        .def("__next__",
             [](BlockMap& map) {
                 std::optional<BlockRef> b = map.next();
                 if (!b)
                     throw py::stop_iteration();
                 return block_object(std::move(*b));
             })
        .def("__len__",
             [](const BlockMap& map) {
                 if (!map.known)
                     throw py::type_error("the blocks of a stream are not known before its end");
                 return map.count;
             },
             "The blocks of a regular file, as its size at the call cuts it; a stream, whose\n"
             "length is not known, raises TypeError (len() of a stream has no answer).")
        .def_readonly("total", &BlockMap::total)
        .def("_edges", &edges_of, py::arg("rise"), py::arg("fall"))
        .def("_rows", [](BlockMap& map) { return map.rows(); });

    {
        auto* type = reinterpret_cast<PyTypeObject*>(map_class.ptr());
        type->tp_iternext = next_block;
        PyType_Modified(type);
    }

    py::class_<Rows>(m, "_Rows", py::buffer_protocol()).def_buffer([](Rows& r) {
        static Row none{};
        return py::buffer_info(r.rows != nullptr ? r.rows : &none, 1,
                               py::format_descriptor<std::uint8_t>::format(),
                               static_cast<py::ssize_t>(r.count * sizeof(Row)));
    });

    m.def("_file_state", &file_state, py::arg("path"), py::arg("bits"), py::arg("fold"), py::arg("threads"));
    m.def("_map_blocks", &map_blocks, py::arg("path"), py::arg("block"), py::arg("bits"),
          py::arg("fold"), py::arg("threads"), py::arg("offset"), py::arg("length"),
          py::arg("blocks"), py::arg("as_array"), py::arg("progress"), py::arg("alpha") = 0.0);
    m.def("_verdict", &verdict_of_buffer, py::arg("data"), py::arg("alpha"));
    m.def("_piece_states", &piece_states, py::arg("data"), py::arg("offset"), py::arg("joined_offset"), py::arg("bits"),
          py::arg("fold"));
}
