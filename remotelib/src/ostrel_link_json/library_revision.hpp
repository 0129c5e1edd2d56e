#pragma once

#include <string_view>

// The library's revision text, e.g. "26.40.1+491aaa72": the project version and
// the build it belongs to. Set once, by the build.
std::string_view libraryRevision() noexcept;
