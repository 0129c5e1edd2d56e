#pragma once

// The calls of the module whose work grows with their input: the imports of
// the XML and snapshot importers, read_file_info and deserialize (a file or
// bytes read and parsed, a dataset built), and the exporter's calls (a
// document built from an object, printed, returned or written). Each runs that
// work through libraryWork: with the interpreter lock released, so that other
// Python threads run meanwhile, and on the main thread with Python's signal
// handlers run as a call that waits runs them (releasedWithSignalHandlers,
// signal_checks.hpp), the work asking at its steps (work_checkpoints.hpp), or
// waiting for a step whose code cannot ask, a parser's pass, which runs on a
// thread of its own (step_apart.hpp), so that Ctrl-C ends it as it ends a wait.
//
// The work touches no Python object, and reads nothing that another Python
// thread may change meanwhile: what it needs is taken with the lock held, a
// copy of what may change (workCopy of an object to write, an exporter's
// options, an importer's flag), a view of bytes, which do not change, kept
// alive by the call's argument. Converting the arguments and the result, which
// makes Python objects, holds the lock.

#include <memory>
#include <utility>

#include "ostrel_link_json/xml/xmlserializable.hpp"
#include "signal_checks.hpp"

template <class Work>
auto libraryWork(Work&& work)
{
    return releasedWithSignalHandlers(std::forward<Work>(work));
}

// A copy of an object to write, taken with the interpreter lock held, that the
// work reads with it released: of a dataset, of a measurement with copies of
// its datasets, of a file-info block. Null for an object of a class the module
// makes none of, which is then written with the lock held.
std::shared_ptr<const OXml::XmlSerializable> workCopy(const OXml::XmlSerializable& object);

// `write` of a copy of the object, as library work; of the object itself, with
// the lock held, where it has no copy. The copy goes with the work.
template <class Write>
auto writtenAsWork(const OXml::XmlSerializable& object, Write&& write)
{
    std::shared_ptr<const OXml::XmlSerializable> copy = workCopy(object);
    if (!copy) {
        return write(object);
    }
    return libraryWork([&] {
        auto written = write(*copy);
        copy.reset();
        return written;
    });
}
