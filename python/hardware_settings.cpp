// The hardware settings records and the correction polynomial of channels,
// signal paths and potentiostat outputs.

#include <cstddef>
#include <utility>
#include <vector>

#include "conversions.hpp"
#include "json_common/configuration/userpolynomial.hpp"
#include "register.hpp"

namespace {

// Built from numbers, an empty list stands for the identity.
UserPolynomial polynomialOf(std::vector<double> coefficients)
{
    UserPolynomial polynomial;
    if (!coefficients.empty()) {
        polynomial.coefficients = std::move(coefficients);
    }
    return polynomial;
}

// Lexicographic by coefficient; a pair that is not ordered (a NaN) ends the
// comparison as not less, so that a NaN never makes both sides less.
bool isLess(const UserPolynomial& left, const UserPolynomial& right)
{
    const auto& a = left.coefficients;
    const auto& b = right.coefficients;
    for (std::size_t i = 0;; ++i) {
        if (i == a.size()) {
            return i < b.size();
        }
        if (i == b.size()) {
            return false;
        }
        if (a[i] < b[i]) {
            return true;
        }
        if (a[i] > b[i] || a[i] != b[i]) {
            return false;
        }
    }
}

} // namespace

void init_hardware_settings_wrap(pybind11::module_& top)
{
    py::class_<UserPolynomial>(top, "UserPolynomial")
        .def(py::init(&polynomialOf), py::arg("coefficients"),
             "\n    Class which contains the polynomial for the channel configuration.\n\n"
             "    :param coefficients: array containing the coefficients of the polynomial\n")
        .def(py::init([](const py::sequence& items) {
            std::vector<double> coefficients;
            coefficients.reserve(items.size());
            for (std::size_t i = 0; i < items.size(); ++i) {
                coefficients.push_back(items[i].cast<double>());
            }
            return polynomialOf(std::move(coefficients));
        }))
        .def("__lt__", &isLess)
        .def_readwrite("coefficients", &UserPolynomial::coefficients,
                       "Array containing the coefficients of the polynomial.");
}
