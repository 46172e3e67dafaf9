// The figures of a state as a Python value: vux.Figures, immutable,
// compared and hashed bit for bit, pickled as the bytes of its state.
#include "binding.h"

#include <bit>
#include <cstring>
#include <iterator>
#include <vector>

#include "p_value.h"

namespace {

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

// A figure as Python sees it: None where the core marks it undefined, and
// every figure of an input without a sample.
py::object figure(const Figures& f, double value)
{
    if (f.samples() == 0 || value < undefined_threshold)
        return py::none();
    return py::float_(value);
}

void register_figures(py::module_& m)
{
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
}
