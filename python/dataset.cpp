// The dataset base classes and the column description of DC live data.

#include <memory>
#include <vector>

#include "conversions.hpp"
#include "enum_layer.hpp"
#include "json_common/jobs/livedataheader.hpp"
#include "ostrel_link_json/mev/datasets/dataset.hpp"
#include "register.hpp"

namespace {

// Registered with the Python class so that both types map to it; there is no
// constructor, so it is never instantiated.
class PyAbstractDataset : public AbstractDataset {};

constexpr const char* getJobInfoDoc = "\n    Get info to the job\n\n    :returns: object with the job info\n";

} // namespace

void init_dataset_wrap(pybind11::module_& top)
{
    addEnum<DatasetType>(top, "DatasetType", "\n    Enum which indicates the type of the dataset.\n",
                         {ENUM_MEMBER(DatasetType, DC), ENUM_MEMBER(DatasetType, AC)});

    py::class_<DatasetInfo>(top, "DatasetInfo")
        .def(py::init<>())
        .def_readwrite("type", &DatasetInfo::type, "dataset type identifier")
        .def_readwrite("job_type", &DatasetInfo::job_type, "dataset type name")
        .def_readwrite("job_type_short", &DatasetInfo::job_type_short, "shortened dataset type name")
        .def_readwrite("num_rows", &DatasetInfo::num_rows, "number of rows in the dataset")
        .def_readwrite("first_time_value", &DatasetInfo::first_time_value, "first timestamp in the dataset")
        .def_readwrite("jobInfo", &DatasetInfo::jobInfo, "information about the job that created this dataset");

    py::class_<AbstractDataset, PyAbstractDataset, std::shared_ptr<AbstractDataset>>(top, "AbstractDataset")
        .def("get_job_info", &AbstractDataset::getJobInfo, py::return_value_policy::reference_internal,
             getJobInfoDoc)
        .def("get_row_count", &AbstractDataset::getRowCount)
        .def("get_info", &AbstractDataset::getInfo,
             "\n    Get summary information about the dataset\n\n    :returns: object with the dataset info\n");

    py::class_<DataSet, AbstractDataset, OXml::XmlSerializable, std::shared_ptr<DataSet>>(top, "DataSet")
        .def("get_job_info", &DataSet::getJobInfo, py::return_value_policy::reference_internal, getJobInfoDoc);

    // Column headers go out as copies: the column list of a dataset's header
    // grows or is replaced by an append, which would leave a view pointing into
    // freed storage. Python cannot change a column header, so a copy reads the same.
    py::class_<LiveDataHeader>(top, "LiveDataHeader")
        .def("get_type", [](const LiveDataHeader& header) { return header.measurement_type; })
        .def("get_short_type", [](const LiveDataHeader& header) { return header.measurement_type_short; })
        .def(
            "get_columns", [](const LiveDataHeader& header) { return header.columns; },
            "\n    Get the :class:`ostrel_link.ColumnHeader` list of the job.\n\n"
            "    The list with :class:`ostrel_link.ColumnHeader` objects describe the tracks that were measured in "
            "the job.\n\n"
            "    :returns: list with the headers of the job\n")
        .def("get_number_of_columns", [](const LiveDataHeader& header) { return header.columns.size(); })
        .def(
            "__eq__", [](const LiveDataHeader& a, const LiveDataHeader& b) { return a.columns == b.columns; },
            py::is_operator());

    py::class_<ColumnHeader>(top, "ColumnHeader")
        .def(
            "get_unit", [](const ColumnHeader& column) { return column.unit; },
            "\n    Get the unit of the column.\n\n    :returns: unit name\n")
        .def(
            "get_dimension", [](const ColumnHeader& column) { return column.dimension; },
            "\n    Get the dimension name of the column.\n\n    :returns: dimension name\n")
        .def(
            "get_urn", [](const ColumnHeader& column) { return column.urn; },
            "\n    Get the urn of the column.\n\n    :returns: urn\n")
        .def(
            "__eq__", [](const ColumnHeader& a, const ColumnHeader& b) { return a == b; }, py::is_operator());
}
