// MevImporter: ".mev" snapshot files to DC and impedance datasets.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "conversions.hpp"
#include "library_work.hpp"
#include "ostrel_link_json/mev/mevimporter.hpp"
#include "register.hpp"

namespace {

using Imported = std::expected<std::shared_ptr<DataSet>, ErrorObject>;

// The dataset when it is of class T (or derived from it); else the type
// mismatch error. A failed import keeps its own error.
template <class T>
std::expected<std::shared_ptr<T>, ErrorObject> castImportedDataset(Imported imported)
{
    // A failed import passes its own ErrorObject on unchanged. The expected is owned by value
    // here, so its error can be moved out.
    if (!imported) {
        return std::unexpected(std::move(imported.error()));
    }
    // dynamic_pointer_cast yields null when the dataset is of another class, for example an
    // EisDataset asked for as a DcDataset, and that case falls through to the mismatch error. On
    // success the result shares ownership with the imported pointer.
    if (auto dataset = std::dynamic_pointer_cast<T>(*imported)) {
        return dataset;
    }
    return std::unexpected(makeDatasetTypeMismatchError());
}

// Another thread may change the importer's flag meanwhile: the work reads its own copy.
template <class T>
ValueOrError<std::shared_ptr<T>> importFromMemoryAs(const MevImporter& self, const py::bytes& data)
{
    const MevImporter importer = self;
    // The view points into the buffer of the bytes object without copying it. The lambda below
    // captures it by reference, as it does the importer copy.
    const std::string_view bytes(data);
    // expectedToUnion turns the expected into the value-or-error that Python receives, so a failed
    // cast comes back as an ErrorObject and not as an exception.
    return expectedToUnion(libraryWork([&] { return castImportedDataset<T>(importer.importFromMemory(bytes)); }));
}

// Works like importFromMemoryAs, but reads from a path that was converted from the Python argument
// before the work starts.
template <class T>
ValueOrError<std::shared_ptr<T>> importFromFileAs(const MevImporter& self, const std::filesystem::path& filename)
{
    // Copied for the same reason as in importFromMemoryAs: the work must not read the flag of the
    // shared Python object.
    const MevImporter importer = self;
    return expectedToUnion(libraryWork([&] { return castImportedDataset<T>(importer.importFromFile(filename)); }));
}

constexpr const char* importerDoc = R"(
    Class to import "With Header" binary dataset snapshot files (``.mev``).

    A ``.mev`` file is produced by the resource browser of the data acquisition system
    (``index.html`` -> resource list -> "With Header" download) and is a self contained snapshot of a
    job result. A DATASET_DC file yields a :class:`ostrel_link.DcDataset`, a DATASET_AC file yields a
    :class:`ostrel_link.EisDataset`.

    A file written by an older protocol version than the library is read with the layout of
    its version, a file written by a newer one is rejected with
    :attr:`ostrel_link.ErrorCodeEnum.PROTOCOL_VERSION_MISMATCH`.

    All failures are reported as :class:`ostrel_link.ErrorObject`, no exceptions are raised.

    An import reads and decodes with the interpreter lock released: other Python threads run meanwhile, and
    Ctrl-C ends it.
)";

constexpr const char* dataDoc = "    :param data: the complete snapshot container as bytes\n";
constexpr const char* filenameDoc = "    :param filename: full path and file name of the file to be imported\n";

// Builds a method docstring from the summary, a blank line, the parameter line and the returns
// line. For example, importDoc("S", dataDoc, anyDataset) gives "\n    S\n\n    :param data: ...\n
// :returns: ...\n". The argument texts bring their own indent and newline, so none is added after
// them.
std::string importDoc(const char* summary, const char* argument, const char* result)
{
    return std::string("\n    ") + summary + "\n\n" + argument + "    :returns: " + result + "\n";
}

constexpr const char* anyDataset =
    ":class:`ostrel_link.DcDataset` or :class:`ostrel_link.EisDataset` on success, :class:`ostrel_link.ErrorObject` "
    "on failure";
// Unlike anyDataset, the typed texts say that a dataset of the other class also fails, which
// matches castImportedDataset.
constexpr const char* dcDataset = ":class:`ostrel_link.DcDataset` on success, :class:`ostrel_link.ErrorObject` on "
                                  "failure, also when the file does not contain a DC dataset";
constexpr const char* eisDataset = ":class:`ostrel_link.EisDataset` on success, :class:`ostrel_link.ErrorObject` on "
                                   "failure, also when the file does not contain an AC dataset";

} // namespace

void init_mev_importer_wrap(pybind11::module_& top)
{
    // Each importDoc(...).c_str() points into a temporary std::string that lives until the end of
    // this whole chained expression, so the pointer stays valid through the .def call that
    // receives it.
    py::class_<MevImporter>(top, "MevImporter", importerDoc)
        .def(py::init<bool>(), py::arg("ignore_protocol_version_mismatch") = false,
             "\n    Create an importer for ``.mev`` files.\n\n"
             "    :param ignore_protocol_version_mismatch: If True, files written by a newer protocol version than "
             "the library are imported anyway instead of being rejected with "
             ":attr:`ostrel_link.ErrorCodeEnum.PROTOCOL_VERSION_MISMATCH`. Files written by an older protocol "
             "version are imported either way.\n")
        .def(
            "import_from_memory",
            [](const MevImporter& self, const py::bytes& data) {
                // The importer is copied for the same reason as in importFromMemoryAs. This
                // untyped variant returns the imported dataset as it is, with no cast.
                const MevImporter importer = self;
                const std::string_view bytes(data);
                return expectedToUnion(libraryWork([&] { return importer.importFromMemory(bytes); }));
            },
            py::arg("data"), importDoc("Import a ``.mev`` snapshot held in memory.", dataDoc, anyDataset).c_str())
        .def(
            "import_from_file",
            [](const MevImporter& self, const std::filesystem::path& filename) {
                const MevImporter importer = self;
                // Like import_from_memory but for a path. A failure, including an unreadable file,
                // comes back through expectedToUnion as an ErrorObject.
                return expectedToUnion(libraryWork([&] { return importer.importFromFile(filename); }));
            },
            py::arg("filename"), importDoc("Import a ``.mev`` snapshot from a file.", filenameDoc, anyDataset).c_str())
        .def("import_from_memory_as_dc_dataset", &importFromMemoryAs<DcDataset>, py::arg("data"),
             importDoc("Import a ``.mev`` snapshot held in memory as a :class:`ostrel_link.DcDataset`.", dataDoc,
                       dcDataset)
                 .c_str())
        .def("import_from_file_as_dc_dataset", &importFromFileAs<DcDataset>, py::arg("filename"),
             importDoc("Import a ``.mev`` snapshot from a file as a :class:`ostrel_link.DcDataset`.", filenameDoc,
                       dcDataset)
                 .c_str())
        .def("import_from_memory_as_eis_dataset", &importFromMemoryAs<EisDataset>, py::arg("data"),
             importDoc("Import a ``.mev`` snapshot held in memory as an :class:`ostrel_link.EisDataset`.", dataDoc,
                       eisDataset)
                 .c_str())
        .def("import_from_file_as_eis_dataset", &importFromFileAs<EisDataset>, py::arg("filename"),
             importDoc("Import a ``.mev`` snapshot from a file as an :class:`ostrel_link.EisDataset`.", filenameDoc,
                       eisDataset)
                 .c_str())
        .def(
            "set_ignore_protocol_version_mismatch",
            [](MevImporter& self, bool ignore) { self.ignore_protocol_version_mismatch = ignore; },
            py::arg("ignore"),
            "\n    Enable or disable rejecting files written by a newer protocol version than the library.\n\n"
            "    Files written by an older protocol version are imported either way, they are read with\n"
            "    the layout of their version.\n\n"
            "    :param ignore: True to import files of a newer protocol version anyway\n")
        .def(
            "get_ignore_protocol_version_mismatch",
            [](const MevImporter& self) { return self.ignore_protocol_version_mismatch; },
            "\n    Check whether files written by a newer protocol version are imported anyway.\n\n"
            "    :returns: True if the protocol version check is disabled\n");
}
