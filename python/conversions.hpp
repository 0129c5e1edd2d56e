#pragma once

// How values cross between Python and the library, the same for every binding
// source: every source that binds classes includes this header first, so that all
// of them see the same conversions (durations, time points, paths, containers,
// enumerations).

#include <pybind11/pybind11.h>
#include <pybind11/chrono.h>
#include <pybind11/native_enum.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>
#include <pybind11/typing.h>

#include "json_common/protocol/errorobject.hpp"

namespace py = pybind11;
