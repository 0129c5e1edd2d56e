#pragma once

#include <ostream>

// Table-driven cases carry a `name`; print that instead of the raw bytes, so
// that test names stay readable.
template <class T>
    requires requires(const T& c) { c.name; }
void PrintTo(const T& c, std::ostream* os)
{
    *os << c.name;
}

// Names each instantiated case of a parameterised test after its `name`.
struct CaseName {
    template <class Info>
    std::string operator()(const Info& info) const
    {
        return std::string(info.param.name);
    }
};
