#include <pybind11/pybind11.h>

PYBIND11_MODULE(_ostrel_link, m)
{
    m.doc() = "ostrel_link library enabling programmatic control of Ostrel VQ3 potentiostats";
}
