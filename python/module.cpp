// The extension module vux._vux: the accumulator's state as a Python
// object, its figures, and files read on the core's threaded reader. Every
// figure comes from the core's own functions, so each double is the one
// behind the digits vux and vuxmap print.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "coarse_probability.h"
#include "fold.h"
#include "jobs.h"
#include "p_value.h"
#include "read.h"
#include "state_bytes.h"
#include "threads.h"
#include "verdict.h"

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------- figures

// The figures and the state they are of: its counts are the figures'
// counts, and its bytes are their pickle, from which they are made again.
struct Figures {
    PieceState piece;
    StatsResult r;
    double p_value = 0.0;
    double probability = 0.0;

    const SampleStats& stats() const { return piece.stats; }
    wide_count samples() const { return piece.stats.sample_count; }
};

Figures figures_of(const SampleStats& s, std::int16_t fold, const StatsResult& r, double p_value)
{
    Figures f;
    f.piece.stats = s;
    f.piece.fold = fold;
    // Where a piece begun at this phase may lie: the state then reads back.
    f.piece.offset = static_cast<std::uint64_t>(s.phase);
    f.r = r;
    f.p_value = p_value;
    f.probability = probability_percent(r.chi_square, s.bit_mode);
    return f;
}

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

// An offset from Python: one outside 64 bits is a ValueError, as is a
// state that would reach past them.
std::uint64_t offset_of(const py::object& offset)
{
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(offset.ptr()));
    if (!index)
        throw py::error_already_set();
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError))
            throw py::error_already_set();
        PyErr_Clear();
        throw py::value_error("offset must lie between 0 and 2^64 - 1");
    }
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

void update(State& s, py::handle data)
{
    const Buffer buffer(data);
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

void merge(State& a, const State& b)
{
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

std::unique_ptr<State> from_bytes(py::handle data) { return state_from(piece_from_bytes(data, "vux.State")); }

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
    const long n = threads.cast<long>();
    if (n < 1)
        throw py::value_error("threads must be at least 1");
    return static_cast<int>(std::min<long>(n, max_threads));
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

std::unique_ptr<State> file_state(const std::string& path, bool bits, bool fold,
                                  const py::object& threads)
{
    auto job = std::make_shared<FileJob>();
    job->path = path;
    job->options = options_for(bits, fold);
    job->threads = threads_for(threads);
    {
        py::gil_scoped_release release;
        start_file_job(job);
    }
    wait_for(*job, [&] { return job->done; });
    std::lock_guard<std::mutex> lock(job->mutex);
    if (job->open_error != 0)
        raise_file_error(path, ReadResult::failure(job->open_error));
    if (!job->read_result.ok())
        raise_file_error(path, job->read_result);
    PieceState p;
    p.stats = job->state;
    p.fold = job->options.fold;
    return state_from(p);
}

// One block of a map.
struct BlockFigures {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    Figures figures;
    BlockVerdict verdict = BlockVerdict::none;  // none unless the map was asked for verdicts
};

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

    ~BlockMap()
    {
        if (job && !finished)
            cancel_job(*job);
    }

    // Up to `most` of the next blocks into `out`, at least one; false at
    // the end (total then set), where `out` is left empty. Raises the
    // file's error.
    bool take(std::vector<Block>& out, std::size_t most)
    {
        out.clear();
        if (finished)
            return false;
        bool end = false;
        wait_for(*job, [&] {
            MapJob& j = *job;
            if (!j.queue.empty()) {
                const auto n = static_cast<std::ptrdiff_t>(std::min(most, j.queue.size()));
                out.assign(j.queue.begin(), j.queue.begin() + n);
                j.queue.erase(j.queue.begin(), j.queue.begin() + n);
                j.space.notify_all();
                return true;
            }
            end = j.done;
            return end;
        });
        if (!end)
            return true;
        std::unique_lock<std::mutex> lock(job->mutex);
        const int open_error = job->open_error;
        const ReadResult read_result = job->read_result;
        const SampleStats whole = job->whole;
        lock.unlock();
        if (finished)  // another thread was given the end meanwhile
            return false;
        if (open_error != 0 || !read_result.ok())
            finished = true;
        if (open_error != 0)
            raise_file_error(job->path, ReadResult::failure(open_error));
        if (!read_result.ok())
            raise_file_error(job->path, read_result);
        py::object figures = py::cast(finish(whole, job->options.fold));
        if (!finished) {
            total = std::move(figures);
            finished = true;
        }
        return false;
    }
};

std::unique_ptr<BlockMap> map_blocks(const std::string& path, std::uint64_t block, bool bits,
                                     bool fold, const py::object& threads, double alpha)
{
    if (block < 1)
        throw py::value_error("the block size must be at least 1 byte");
    auto map = std::make_unique<BlockMap>();
    map->job = std::make_shared<MapJob>();
    map->job->path = path;
    map->job->options = options_for(bits, fold);
    map->job->threads = threads_for(threads);
    map->job->block_size = block;
    map->job->verdict_alpha = checked_alpha(alpha, true);
    {
        py::gil_scoped_release release;
        start_map_job(map->job);
    }
    return map;
}

// The rows of the structured array: what every block has but its counts.
struct Row {
    std::uint64_t offset, length;
    double entropy, chi_square, p_value, mean, monte_carlo_pi, serial_correlation;
};
static_assert(sizeof(Row) == 64);

double or_nan(double v) { return v < undefined_threshold ? std::nan("") : v; }

py::bytearray rows_of(BlockMap& map)
{
    std::vector<Row> rows;
    // As many blocks as are queued at a time: signals are looked for at
    // every take, at most a queue's length of rows apart.
    std::vector<Block> blocks;
    while (map.take(blocks, MapJob::capacity))
        std::transform(blocks.begin(), blocks.end(), std::back_inserter(rows), [](const Block& b) {
            const StatsResult& r = b.figures;
            return Row{b.offset, b.length, r.entropy, r.chi_square, b.p_value, r.mean,
                       or_nan(r.monte_carlo_pi), or_nan(r.serial_correlation)};
        });
    return py::bytearray(reinterpret_cast<const char*>(rows.data()),
                         static_cast<Py_ssize_t>(rows.size() * sizeof(Row)));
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

    py::class_<Figures>(m, "Figures", figures_doc)
        .def_property_readonly("bits", [](const Figures& f) { return f.stats().bit_mode != 0; })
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
    m.def("_figures_from_bytes", [](py::handle data) {
        const PieceState p = piece_from_bytes(data, "vux.Figures");
        py::gil_scoped_release release;
        return finish(p.stats, p.fold);
    });

    py::class_<State>(m, "State", state_doc)
        .def(py::init([](bool bits, bool fold, const py::object& offset) {
                 return new_state(bits, fold, offset_of(offset));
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
             [](const State& a, const State& b) {
                 PieceState joined = a.snapshot();
                 merge_into(joined, b.snapshot());
                 return state_from(joined);
             },
             py::arg("other"), "a + b: a new state of a's bytes followed by b's.")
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

    py::class_<BlockFigures>(m, "Block",
                             "One block of a map: its offset and length in bytes, and its figures "
                             "as if it were\nan input of its own (p_value is figures.p_value).")
        .def_readonly("offset", &BlockFigures::offset)
        .def_readonly("length", &BlockFigures::length)
        .def_readonly("figures", &BlockFigures::figures)
        .def_property_readonly("p_value",
                               [](const BlockFigures& b) { return figure(b.figures, b.figures.p_value); })
        .def_property_readonly("verdict",
                               [](const BlockFigures& b) -> py::object {
                                   if (b.verdict == BlockVerdict::none)
                                       return py::none();
                                   return py::str(block_verdict_name(b.verdict));
                               },
                               "constant, structured, compressed or random with verdict=True; else None.")
        .def("__repr__", [](const BlockFigures& b) {
            return "vux.Block(offset=" + std::to_string(b.offset) +
                   ", length=" + std::to_string(b.length) + ", ...)";
        });

    py::class_<BlockMap>(m, "BlockMap",
                         "The blocks of a file in order, as map_file reads them; after the last, "
                         "total holds\nthe figures of the whole file (None until then).")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__",
             [](BlockMap& map) {
                 std::vector<Block> taken;
                 if (!map.take(taken, 1))
                     throw py::stop_iteration();
                 const Block& b = taken.front();
                 return BlockFigures{b.offset, b.length,
                                     figures_of(b.state, map.job->options.fold, b.figures, b.p_value),
                                     b.verdict};
             })
        .def_readonly("total", &BlockMap::total)
        .def("_rows", &rows_of);

    m.def("_file_state", &file_state, py::arg("path"), py::arg("bits"), py::arg("fold"), py::arg("threads"));
    m.def("_map_blocks", &map_blocks, py::arg("path"), py::arg("block"), py::arg("bits"), py::arg("fold"), py::arg("threads"),
          py::arg("alpha") = 0.0);
    m.def("_verdict", &verdict_of_buffer, py::arg("data"), py::arg("alpha"));
    m.def("_piece_states", &piece_states, py::arg("data"), py::arg("offset"), py::arg("joined_offset"), py::arg("bits"),
          py::arg("fold"));
}
