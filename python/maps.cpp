// Files and maps: analyse_file's state and map_file's blocks, read on the
// core's threads while the Python thread waits and looks for signals.
#include "binding.h"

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

#include "edges.h"
#include "jobs.h"
#include "p_value.h"
#include "plot.h"
#include "read.h"
#include "thresholds.h"
#include "threads.h"
#include "verdict.h"

namespace {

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

// The figures of the file at path, read to its end.
Figures file_figures(const std::string& path, const FlagArg& bits, const FlagArg& fold,
                     const OptionalIntArg& threads)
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
    std::unique_lock<std::mutex> lock(job->mutex);
    if (!job->read_result.ok())
        raise_file_error(path, job->read_result);
    const SampleStats state = job->state;
    lock.unlock();
    py::gil_scoped_release release;
    return finish(state, job->options.fold);
}

// The rows of map_file(..., as_array=True), whose bytes numpy takes as they
// are through the buffer protocol.
struct Rows {
    ArrayRow* rows = nullptr;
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
        if (void* shrunk = out->count != 0 ? std::realloc(out->rows, out->count * sizeof(ArrayRow)) : nullptr)
            out->rows = static_cast<ArrayRow*>(shrunk);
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

// Runs the body of a slot of a type of the C API: no C++ exception may
// cross into the interpreter, so each becomes the Python exception it
// stands for, set, with null returned.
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
    std::string text = "vux.Block(offset=" + std::to_string(b.offset) + ", length=" + std::to_string(b.length);
    if (b.verdict != BlockVerdict::none)
        text += std::string(", verdict='") + block_verdict_name(b.verdict) + "'";
    text += ", ...)";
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

// vuxmap's picture of the map: the blocks not yet taken are read first, and
// the picture shows every block of the range, as the reading thread drew
// them into the columns, with the edges of the default thresholds.
std::string svg_of(BlockMap& map)
{
    while (map.next()) {
    }
    MapJob& j = *map.job;
    std::unique_lock<std::mutex> lock(j.mutex);
    if (!j.read_result.ok()) {
        const ReadResult r = j.read_result;
        lock.unlock();
        raise_file_error(j.path, r);
    }
    lock.unlock();
    py::gil_scoped_release release;
    MapOptions options;
    options.stats = j.options;
    options.verdict = j.verdict_alpha != 0.0;
    const int bits = j.options.bit_mode ? 1 : 8;
    const PanelScale scale{j.offset,
                           j.bytes_done.load(std::memory_order_relaxed),
                           j.block_size,
                           stats_finish(j.whole).entropy,
                           thresholds_given(j.block_size, bits, GivenThreshold{}, GivenThreshold{}),
                           random_entropy(samples_of_bytes(j.block_size, bits), bits)};
    return plot_text(options, j.path, j.plot, scale);
}

// BlockMap's next() as the type's own slot, which for loops and next()
// call without the lookup and the argument parsing of a bound method: a
// map of small blocks hands out millions.
PyObject* next_block(PyObject* self)
{
    return guarded([self]() -> PyObject* {
        // The slot is BlockMap's, so self is one: its value is taken as it
        // is, without looking its type up.
        auto* instance = reinterpret_cast<py::detail::instance*>(self);
        auto& map = *static_cast<BlockMap*>(instance->get_value_and_holder().value_ptr());
        std::optional<BlockRef> b = map.next();
        if (!b)
            return nullptr;  // the end, no exception set
        return block_object(std::move(*b)).release().ptr();
    });
}

}  // namespace

void register_maps(py::module_& m)
{
    input_changed_error = PyErr_NewExceptionWithDoc(
        "vux.InputChangedError",
        "A regular file was smaller at the end of its reading than at its start: no figures "
        "are given for it.",
        PyExc_OSError, nullptr);
    if (input_changed_error == nullptr)
        throw py::error_already_set();
    m.attr("InputChangedError") = py::reinterpret_borrow<py::object>(input_changed_error);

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
        .def("svg", &svg_of,
             "vuxmap's picture of the map as SVG text, the same bytes as vuxmap -p draws for\n"
             "the file with the same options: the blocks not yet taken are read first, and the\n"
             "picture shows every block of the range, with the edges of the default thresholds.")
        .def("_repr_svg_", &svg_of, "svg(), which a notebook shows.")
        .def("_edges", &edges_of, py::arg("rise"), py::arg("fall"))
        .def("_rows", [](BlockMap& map) { return map.rows(); });

    {
        auto* type = reinterpret_cast<PyTypeObject*>(map_class.ptr());
        type->tp_iternext = next_block;
        PyType_Modified(type);
    }

    py::class_<Rows>(m, "_Rows", py::buffer_protocol()).def_buffer([](Rows& r) {
        static ArrayRow none{};
        return py::buffer_info(r.rows != nullptr ? r.rows : &none, 1,
                               py::format_descriptor<std::uint8_t>::format(),
                               static_cast<py::ssize_t>(r.count * sizeof(ArrayRow)));
    });

    m.def("_file_figures", &file_figures, py::arg("path"), py::arg("bits"), py::arg("fold"), py::arg("threads"));
    m.def("_map_blocks", &map_blocks, py::arg("path"), py::arg("block"), py::arg("bits"),
          py::arg("fold"), py::arg("threads"), py::arg("offset"), py::arg("length"),
          py::arg("blocks"), py::arg("as_array"), py::arg("progress"), py::arg("alpha") = 0.0);
    m.def("_verdict", &verdict_of_buffer, py::arg("data"), py::arg("alpha"));
    m.def("_checked_alpha", [](double alpha) { return checked_alpha(alpha, false); }, py::arg("alpha"));
}
