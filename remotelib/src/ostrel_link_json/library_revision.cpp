/*
 * Returns the library's revision text, which the build supplies as OSTREL_LIBRARY_REVISION.
 */
#include "library_revision.hpp"

std::string_view libraryRevision() noexcept
{
    return OSTREL_LIBRARY_REVISION;
}
