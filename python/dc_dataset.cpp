// DcDataset: the result of a DC technique by track and column.

#include <memory>
#include <string>

#include "conversions.hpp"
#include "original_job.hpp"
#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "register.hpp"

// Must run after DataSet is registered, because pybind11 looks up the DataSet base when this
// py::class_ is built and raises an import-time error if that base is not yet known.
void init_dc_dataset_wrap(pybind11::module_& top)
{
    // The shared_ptr holder matches the holder DataSet and AbstractDataset are registered with,
    // which pybind11 requires of a derived class, and it lets __copy__ and __deepcopy__ hand back
    // make_shared results. get_row_count is bound again on this class, so for DcDataset instances
    // this binding and its docstring shadow the AbstractDataset one.
    py::class_<DcDataset, DataSet, std::shared_ptr<DcDataset>>(top, "DcDataset")
        .def_readonly_static("EMPTY_TRACK", &DcDataset::EMPTY_TRACK)
        .def(py::init<>(), "\n    Class which contains DC data.\n")
        .def("get_dc_dimensions", &DcDataset::getDcDimensions,
             "\n    Get a list of all track dimension names\n\n    :returns: list with the dimension names\n")
        .def(
            "get_dc_tracks",
            [](const DcDataset& dataset) {
                // A new dict is built on every call, so the result is a snapshot: editing it does
                // not reach the dataset, and a later append does not show up in it.
                py::dict tracks;
                // Each entry of getDcTracks is taken by const reference and its value is
                // dereferenced below, so the value is a pointer or pointer-like handle to the
                // track; the dict keys come in the order getDcTracks yields them.
                for (const auto& [dimension, track] : dataset.getDcTracks()) {
                    // py::cast of the dereferenced track builds a new Python object from the
                    // track's current values, so the dict holds copies rather than views. If two
                    // entries had equal dimension strings, the later one would replace the earlier
                    // under the same key.
                    tracks[py::str(dimension)] = py::cast(*track);
                }
                // A dataset without tracks yields an empty dict rather than None.
                return tracks;
            },
            "\n    Get a dictionary with all tracks\n\n"
            "    Keys are a dimension and values are the data as a list of floats.\n\n"
            "    :returns: dictionary with all tracks\n")
        .def("get_dc_track", &DcDataset::getDcTrack, py::arg("dimension"),
             "\n    Get the data track by a dimension name\n\n"
             "    :param dimension: dimension name of the track\n"
             "    :returns: list of data points for the track :attr:`DcDataset.EMPTY_TRACK` if the dimension does "
             "not exist\n")
        .def("get_header", &DcDataset::getHeader, py::return_value_policy::reference_internal,
             "\n    Get the header object\n\n    :returns: :class:`ostrel_link.LiveDataHeader` of the dataset\n")
        .def("get_tracks", &DcDataset::getTracks,
             "\n    Get all data tracks\n\n    :returns: list with one list of floats per column\n")
        .def("get_row_count", &DcDataset::getRowCount,
             "\n    Get number of measured points\n\n    :returns: number of rows\n")
        .def("index_of", &DcDataset::indexOf, py::arg("column_header"),
             "\n    Get the index of the column by a header object\n\n"
             "    :param column_header: :class:`ostrel_link.ColumnHeader` of the column\n"
             "    :returns: index or -1 if not found\n")
        .def("index_of_dimension", &DcDataset::indexOfDimension, py::arg("dimension_name"),
             "\n    Get the index of the column by a dimension name\n\n"
             "    :param dimension_name: dimension name of the column\n"
             "    :returns: index or -1 if not found\n")
        .def("index_of_urn", &DcDataset::indexOfUrn, py::arg("urn"),
             "\n    Get the index of the column by a urn\n\n"
             "    :param urn: urn of the column\n"
             "    :returns: index or -1 if not found\n")
        .def("append", &DcDataset::append, py::arg("to_append"), py::arg("time_offset") = 0.0,
             "\n    Append a dataset by another.\n\n"
             "    :param to_append: :class:`ostrel_link.DcDataset` whose rows are appended\n"
             "    :param time_offset: additional offset for the time track of the appended rows\n"
             "    :returns: true if append was successful\n")
        // Copies, not views: an append may move the list's elements.
        .def(
            "get_included_datasets",
            [](const DcDataset& dataset) { return dataset.getIncludedDatasets(); },
            "\n    Get included datasets\n\n"
            "    :returns: list of :class:`ostrel_link.DatasetInfo`, one per dataset appended into this one\n")
        .def("__copy__", [](const DcDataset& dataset) { return std::make_shared<DcDataset>(dataset); })
        .def("__deepcopy__",
             [](const DcDataset& dataset, const py::dict&) { return std::make_shared<DcDataset>(dataset); })
        .def("recreate_original_job", &recreateOriginalDcJob,
             "\n    Recreate the original job that produced this dataset.\n\n"
             "    Automatically detects the job type from the dataset metadata and returns\n"
             "    the corresponding job object with the original parameters, metadata, stop conditions and job\n"
             "    options.\n\n"
             "    A job whose information left out a stop condition (one of a type this library has no class\n"
             "    for, or one it could not read, as the import named on standard error) is not recreated: it\n"
             "    would run without that limit.\n\n"
             "    :returns: the recreated job object, or None if the job type is unknown, parameters are missing or\n"
             "        a stop condition was left out\n");
}
