// The impedance dataset, its part objects and headers, and the live-data rows
// and wave fragments of impedance jobs.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "conversions.hpp"
#include "original_job.hpp"
#include "json_common/jobs/livedataheader.hpp"
#include "ostrel_link_json/jobs/ac/live_data/livedataroweis_json.hpp"
#include "ostrel_link_json/jobs/ac/live_data/livedatawaveseis_json.hpp"
#include "ostrel_link_json/mev/datasets/eisdataset.hpp"
#include "register.hpp"

namespace {

using ImpedanceData = EisDataset::ImpedanceData;
using PathData = EisDataset::PathData;
using PotentiostatData = EisDataset::PotentiostatData;
using DimensionPair = EisDataset::DimensionPair;
using DatasetHolder = std::shared_ptr<const EisDataset>;

// Maps each part type to the dataset's static invalid object of that kind. Only the three
// specializations below exist, so any other type has no definition and fails to link. PartRef::get
// returns these for a ref without a dataset, and the ref builders compare addresses against the
// same objects to spot a failed lookup.
template <class Part>
const Part& invalidPart();
template <>
const ImpedanceData& invalidPart<ImpedanceData>()
{
    return EisDataset::INVALID_IMPEDANCE_DATA;
}
template <>
const PathData& invalidPart<PathData>()
{
    return EisDataset::INVALID_PATH;
}
template <>
const PotentiostatData& invalidPart<PotentiostatData>()
{
    return EisDataset::INVALID_POTENTIOSTAT;
}

// A part object as Python holds it. An append rebuilds every part object of its
// dataset and may move the tracks they point at, so this keeps no pointer to
// one: it keeps the dataset alive and finds its part again, by key, on every
// call. Without a dataset it is the invalid object of its kind.
template <class Part>
class PartRef {
public:
    using Finder = std::function<const Part*(const EisDataset&)>;

    // A default ref has no dataset, so get returns the invalid object instead of calling the empty
    // finder. The INVALID_* static properties and every failed lookup produce refs of this kind.
    PartRef() = default;
    // The finder must look the part up again in the dataset it is given and return nullptr when
    // the part is gone. The description is used only to word the error that get raises in that
    // case.
    PartRef(DatasetHolder dataset, Finder find, std::string description)
        : dataset(std::move(dataset)), find(std::move(find)), description(std::move(description))
    {
    }

    // Resolves the part on every call and does not reuse an address taken earlier. A ref made
    // before an append either finds the rebuilt part under the same key or raises.
    const Part& get() const
    {
        if (!dataset) {
            return invalidPart<Part>();
        }
        if (const Part* part = find(*dataset)) {
            return *part;
        }
        // pybind11 turns std::runtime_error into a Python RuntimeError, so a stale ref fails at
        // the call that uses it rather than when it is created.
        throw std::runtime_error(description + " is no longer part of its dataset: an append replaced it");
    }

    // Lets an impedance ref built from a path share the same dataset holder. The nested ref then
    // keeps the dataset alive, and it is invalid exactly when the path ref has no dataset.
    const DatasetHolder& owner() const noexcept { return dataset; }

private:
    // Empty for an invalid ref. Otherwise it is shared ownership that keeps the dataset alive for
    // as long as Python holds this ref or any copy of it.
    DatasetHolder dataset;
    Finder find;
    std::string description;
};

using ImpedanceRef = PartRef<ImpedanceData>;
using PathRef = PartRef<PathData>;
using PotentiostatRef = PartRef<PotentiostatData>;

// Looks the key up with the map's own find and returns the address of the mapped value, or nullptr
// on a miss. The address is tied to that map entry, which is why PartRef calls this again instead
// of storing it.
template <class Map, class Key>
const typename Map::mapped_type* entryOf(const Map& map, const Key& key)
{
    const auto found = map.find(key);
    return found != map.end() ? &found->second : nullptr;
}

// Formats a dimension pair like a Python tuple for error messages; for example the key ("voltage",
// "current") becomes ('voltage', 'current').
std::string quoted(const DimensionPair& key)
{
    return "('" + key.first + "', '" + key.second + "')";
}

// A lookup that found nothing hands back the static INVALID_PATH, recognised here by address
// rather than by value, and becomes an empty ref. Any other path gets a ref that finds it again by
// its dimension name.
PathRef pathRef(const DatasetHolder& dataset, const PathData& path)
{
    if (&path == &EisDataset::INVALID_PATH) {
        return {};
    }
    // The lambda captures a copy of this name, since the path object it is read from may be
    // rebuilt by an append.
    const std::string& dimension = path.getDimension();
    return PathRef(
        dataset, [dimension](const EisDataset& d) { return entryOf(d.getPathsData(), dimension); },
        "the path '" + dimension + "'");
}

// Same pattern as pathRef, keyed by the potentiostat identifier. The invalid sentinel gives an
// empty ref; anything else gives a ref that looks the identifier up in the dataset's potentiostat
// map on each call.
PotentiostatRef potentiostatRef(const DatasetHolder& dataset, const PotentiostatData& potentiostat)
{
    if (&potentiostat == &EisDataset::INVALID_POTENTIOSTAT) {
        return {};
    }
    const std::string& identifier = potentiostat.getIdentifier();
    return PotentiostatRef(
        dataset, [identifier](const EisDataset& d) { return entryOf(d.getPotentiostatsData(), identifier); },
        "the potentiostat '" + identifier + "'");
}

// Rebuilds the impedance's map key from its own numerator and denominator dimensions. A ref finds
// the entry again only while the map key equals this pair.
DimensionPair keyOf(const ImpedanceData& impedance)
{
    return {impedance.getNumeratorDimension(), impedance.getDenominatorDimension()};
}

// An impedance of the dataset's own map.
ImpedanceRef impedanceRef(const DatasetHolder& dataset, const ImpedanceData& impedance)
{
    // The address check catches the sentinel from a failed lookup, such as getImpedanceDataByName
    // or getImpedanceData with unknown dimensions, so Python receives an empty ref.
    if (&impedance == &EisDataset::INVALID_IMPEDANCE_DATA) {
        return {};
    }
    DimensionPair key = keyOf(impedance);
    std::string description = "the impedance " + quoted(key);
    return ImpedanceRef(
        dataset, [key = std::move(key)](const EisDataset& d) { return entryOf(d.getImpedancesData(), key); },
        std::move(description));
}

// An impedance of a path's map.
ImpedanceRef impedanceRef(const PathRef& path, const ImpedanceData& impedance)
{
    // Same sentinel check as the dataset form, for impedances looked up through a path.
    if (&impedance == &EisDataset::INVALID_IMPEDANCE_DATA) {
        return {};
    }
    DimensionPair key = keyOf(impedance);
    // The description is worded now and calls path.get(). Building this ref from a path that an
    // append already replaced therefore raises at once, and an empty path contributes the invalid
    // path's dimension.
    std::string description = "the impedance " + quoted(key) + " of the path '" + path.get().getDimension() + "'";
    // The finder ignores its dataset argument and resolves in two steps through the captured path
    // ref: first the path by its dimension, then the impedance by its key in that path's own map.
    // A stale path therefore raises the path's error, not the impedance's.
    return ImpedanceRef(
        path.owner(),
        [path, key = std::move(key)](const EisDataset&) { return entryOf(path.get().getImpedancesData(), key); },
        std::move(description));
}

// Builds a new dict from track name to track. Each value is dereferenced from the stored pointer
// and converted with py::cast, which copies a const lvalue, so the dict does not follow later
// appends.
py::dict tracksOf(const EisDataset::TrackMap& tracks)
{
    py::dict result;
    for (const auto& [name, track] : tracks) {
        result[py::str(name)] = py::cast(*track);
    }
    return result;
}

// Turns an impedance map into a dict keyed by (numerator, denominator) tuples. makeRef decides
// whether each value resolves through the dataset or through a path, and it is called once per
// entry, in map order.
template <class MakeRef>
py::dict impedancesOf(const EisDataset::ImpedanceMap& impedances, MakeRef makeRef)
{
    py::dict result;
    for (const auto& [key, impedance] : impedances) {
        result[py::make_tuple(key.first, key.second)] = py::cast(makeRef(impedance));
    }
    return result;
}

// Collects the address of each element, in order. The addresses point into list and stay valid
// only while that vector is neither resized nor destroyed. The header getters pair this with
// reference_internal, so each returned element keeps its owning header alive.
template <class T>
std::vector<const T*> elementsOf(const std::vector<T>& list)
{
    std::vector<const T*> elements;
    elements.reserve(list.size());
    for (const T& element : list) {
        elements.push_back(&element);
    }
    return elements;
}

// The track accessors that the three part classes share.
template <class Part>
void defineTrackAccess(py::class_<PartRef<Part>, std::shared_ptr<PartRef<Part>>>& partClass)
{
    using Ref = PartRef<Part>;
    // Each accessor calls get on every use. The names and tracks are read from the part as it is
    // now, and a stale ref raises instead of returning old data.
    partClass
        .def(
            "get_track_names", [](const Ref& self) { return self.get().getTrackNames(); },
            "\n    Get a list with all available track names\n\n    :returns: list with the track names\n")
        .def(
            "get_tracks", [](const Ref& self) { return tracksOf(self.get().getTracks()); },
            "\n    Get a dictionary with all tracks\n\n"
            "    Keys are a dimension and values are the data as a list of floats.\n\n"
            "    :returns: dictionary with all tracks\n");
}

// get_track and __getitem__ share one body. The lambda returns a reference into the part, and
// pybind11's default policy copies a returned lvalue reference, so the Python result does not
// point into the dataset.
template <class Part>
void defineTrackLookup(py::class_<PartRef<Part>, std::shared_ptr<PartRef<Part>>>& partClass)
{
    using Ref = PartRef<Part>;
    partClass
        .def(
            "get_track",
            [](const Ref& self, std::string_view trackName) -> const EisDataset::Track& {
                return self.get().getTrack(trackName);
            },
            py::arg("track_name"),
            "\n    Get a track by a track name\n\n"
            "    :param track_name: name of the track\n"
            "    :returns: list with the track data or :attr:`EisDataset.EMPTY_TRACK` if the track name does not "
            "exist\n")
        .def(
            "__getitem__",
            [](const Ref& self, std::string_view trackName) -> const EisDataset::Track& {
                return self.get().getTrack(trackName);
            },
            "\n    Get a track by a track name\n\n"
            "    :returns: list with the track data\n");
}

// Resolves both refs and compares the parts with their own operator==, not their keys. A stale ref
// on either side raises RuntimeError instead of returning False.
template <class Part>
void defineEquality(py::class_<PartRef<Part>, std::shared_ptr<PartRef<Part>>>& partClass)
{
    partClass.def("__eq__", [](const PartRef<Part>& a, const PartRef<Part>& b) { return a.get() == b.get(); });
}

// Shared tail of the header getter docstrings, spliced in by headerGetterDoc.
constexpr const char* headersDoc = "\n\n    These are the extracted headers from the live data header object.\n\n"
                                   "    :returns: object with the headers\n";

// Builds a docstring from a summary line. For example, "Get the impedance headers" gives the
// summary followed by headersDoc, while extracted=false drops the extracted-headers sentence and
// keeps only the returns line. Callers pass .c_str() of the temporary result, which lives until
// the end of the whole registering statement.
std::string headerGetterDoc(const char* summary, bool extracted = true)
{
    return std::string("\n    ") + summary +
           (extracted ? headersDoc : "\n\n    :returns: object with the headers\n");
}

// Registers the header classes of impedance live data; none of them gets a Python constructor, so
// Python only sees headers handed out by C++ code. Getters that return a member by value produce a
// copy, while get_polynomial and the list getters hand out references tied to the header.
void defineHeaders(py::module_& top)
{
    // The headers are never changed after they are read, so their members keep
    // their place for as long as the header lives, and views into them are safe.
    // Column headers go out as copies, as everywhere.
    py::class_<PathDataHeader>(top, "PathDataHeader")
        .def("get_uri", [](const PathDataHeader& header) { return header.uri; })
        .def(
            "get_name", [](const PathDataHeader& header) { return header.name; },
            "\n    Get the dimension name of the path, for example ``voltage``\n\n"
            "    This is the key used by :meth:`EisDataset.get_paths_data`. The order of "
            ":meth:`LiveDataHeaderEis.get_paths_data_headers` is the order of :meth:`LiveDataRowEis.get_paths_waves`, "
            "of :meth:`LiveDataWavesEis.get_waves` and of the ``path_index`` of :meth:`EisDataset.get_wave_for_row`, "
            "so this name tells which of those entries belongs to which path.\n\n"
            "    :returns: dimension name\n")
        .def(
            "get_columns", [](const PathDataHeader& header) { return header.columns; },
            "\n    Get the paths headers\n\n"
            "    These are the extracted headers from the live data header object.\n\n"
            "    :returns: object with the headers\n")
        .def(
            "get_polynomial", [](const PathDataHeader& header) -> const UserPolynomial& { return header.polynomial; },
            py::return_value_policy::reference_internal)
        .def("__eq__", [](const PathDataHeader& a, const PathDataHeader& b) { return a == b; });

    // Every getter here returns by value, so the numerator and denominator paths, the name and the
    // columns all arrive in Python as copies of the header's members.
    py::class_<ImpedanceDataHeader>(top, "ImpedanceDataHeader")
        .def("get_numerator_path", [](const ImpedanceDataHeader& header) { return header.numerator; })
        .def("get_denominator_path", [](const ImpedanceDataHeader& header) { return header.denominator; })
        .def(
            "get_impedance_name", [](const ImpedanceDataHeader& header) { return header.impedance_name; },
            "\n    Get the human readable name of this impedance\n\n"
            "    The name the impedance was configured with. Impedances configured without one are named after "
            "their two signal paths as \"numerator/denominator\", so this is never empty for a header that knows "
            "its paths - including headers read from files recorded before impedances had names.\n\n"
            "    :returns: name of the impedance\n")
        .def("get_columns", [](const ImpedanceDataHeader& header) { return header.columns; })
        .def("__eq__", [](const ImpedanceDataHeader& a, const ImpedanceDataHeader& b) { return a == b; });

    // Follows PathDataHeader: the uri is the key of EisDataset.get_potentiostats_data and the
    // columns are copied. The polynomial is returned by reference with reference_internal, so it
    // keeps this header alive.
    py::class_<PotentiostatDataHeader>(top, "PotentiostatDataHeader")
        .def(
            "get_uri", [](const PotentiostatDataHeader& header) { return header.uri; },
            "\n    Get the uri of the potentiostat\n\n"
            "    This is the key used by :meth:`EisDataset.get_potentiostats_data`.\n\n"
            "    :returns: uri of the potentiostat\n")
        .def(
            "get_columns", [](const PotentiostatDataHeader& header) { return header.columns; },
            "\n    Get the potentiostat headers\n\n"
            "    These are the extracted headers from the live data header object.\n\n"
            "    :returns: object with the headers\n")
        .def(
            "get_polynomial",
            [](const PotentiostatDataHeader& header) -> const UserPolynomial& { return header.polynomial; },
            py::return_value_policy::reference_internal)
        .def("__eq__", [](const PotentiostatDataHeader& a, const PotentiostatDataHeader& b) { return a == b; });

    // Declares LiveDataHeader as the Python base, which pybind11 needs already registered when
    // this line runs. The four list getters return pointers into the header's vectors, and
    // reference_internal makes each element keep the header alive; the meta data header is a copy.
    // py::is_operator lets __eq__ return NotImplemented for an operand of another type instead of
    // raising TypeError.
    py::class_<LiveDataHeaderEis, LiveDataHeader>(top, "LiveDataHeaderEis")
        .def(
            "get_impedances_headers", [](const LiveDataHeaderEis& header) { return elementsOf(header.impedances); },
            py::return_value_policy::reference_internal, headerGetterDoc("Get the impedance headers").c_str())
        .def(
            "get_paths_data_headers", [](const LiveDataHeaderEis& header) { return elementsOf(header.paths); },
            py::return_value_policy::reference_internal, headerGetterDoc("Get the paths data headers").c_str())
        .def(
            "get_async_paths_data_headers",
            [](const LiveDataHeaderEis& header) { return elementsOf(header.async_paths); },
            py::return_value_policy::reference_internal, headerGetterDoc("Get the async headers", false).c_str())
        .def(
            "get_potentiostats_data_headers",
            [](const LiveDataHeaderEis& header) { return elementsOf(header.potentiostats); },
            py::return_value_policy::reference_internal,
            headerGetterDoc("Get the potentiostats data headers").c_str())
        .def(
            "get_meta_data_header", [](const LiveDataHeaderEis& header) { return header.columns; },
            headerGetterDoc("Get the meta data headers").c_str())
        .def(
            "__eq__", [](const LiveDataHeaderEis& a, const LiveDataHeaderEis& b) { return a == b; },
            py::is_operator());
}

// Registers ImpedanceData, PathData and PotentiostatData over the ref types, each held by a
// shared_ptr. Every method resolves its part through get, so invalid refs and stale refs behave
// the same way in all three classes.
void definePartObjects(py::module_& top)
{
    // Shared sentence of the two complex-number docstrings. Each docstring is concatenated into a
    // temporary std::string, and its c_str is used within the same statement.
    const char* complexDoc = "Calculates the impedance as complex number from the phase and absolute value.";

    py::class_<ImpedanceRef, std::shared_ptr<ImpedanceRef>> impedance(top, "ImpedanceData");
    defineTrackAccess(impedance);
    defineTrackLookup(impedance);
    // Both calculated results are fetched through get on each call and returned by value.
    impedance
        .def(
            "get_calculated_complex_impedance_track",
            [](const ImpedanceRef& self) { return self.get().getCalculatedComplexImpedanceTrack(); },
            (std::string("\n    Get the impedance as a list of complex numbers\n\n    ") + complexDoc +
             "\n\n    :returns: list with the complex impedance of every row\n")
                .c_str())
        .def(
            "get_calculated_spectra", [](const ImpedanceRef& self) { return self.get().getCalculatedSpectra(); },
            (std::string("\n    Get the spectra as a dictionary with the frequency as key and the complex number as "
                         "value\n\n    ") +
             complexDoc + "\n\n    :returns: dictionary from frequency to complex impedance\n")
                .c_str())
        .def(
            "get_numerator_dimension", [](const ImpedanceRef& self) { return self.get().getNumeratorDimension(); },
            "\n    Get the name of the numerator dimension of the path\n\n    :returns: dimension name\n")
        .def(
            "get_denominator_dimension",
            [](const ImpedanceRef& self) { return self.get().getDenominatorDimension(); },
            "\n    Get the name of the denominator dimension of the path\n\n    :returns: dimension name\n")
        .def(
            "get_impedance_name", [](const ImpedanceRef& self) { return self.get().getImpedanceName(); },
            "\n    Get the human readable name of this impedance\n\n"
            "    The name the impedance was configured with, or \"numerator/denominator\" of its signal paths when "
            "it was configured without one. Note that this is the *path* quotient, not the dimension names this "
            "object is keyed by.\n\n"
            "    :returns: name of the impedance\n");
    defineEquality(impedance);

    // PathData gets the shared track accessors plus get_dc_track, its waves, and the impedances
    // that use this path. Those impedance refs resolve through the path ref, as built by the path
    // form of impedanceRef.
    py::class_<PathRef, std::shared_ptr<PathRef>> path(top, "PathData");
    defineTrackAccess(path);
    path.def(
        "get_dc_track", [](const PathRef& self) -> const EisDataset::Track& { return self.get().getDcTrack(); },
        "\n    Get a track with the dc data\n\n"
        "    :returns: list with the track data or :attr:`EisDataset.EMPTY_TRACK` if the track name does not "
        "exist\n");
    defineTrackLookup(path);
    // The wave table is returned by reference and copied out under the default policy, so each
    // call copies every wave of the path.
    path.def(
            "get_waves", [](const PathRef& self) -> const EisDataset::WaveList& { return self.get().getWaves(); },
            "\n    Get the waves of the path\n\n"
            "    The waves are stored deduplicated: the first dimension is the wave id, **not** the row index. "
            "Several rows of the spectrum can share the same wave, so this list is usually shorter than "
            ":meth:`EisDataset.get_row_count`. Use :meth:`EisDataset.get_wave_for_row` to get the wave of a row "
            "directly, or :meth:`EisDataset.get_wave_id_for_row` for the index into this list.\n\n"
            "    The number of samples is not fixed, it changes with the measured frequency and may differ from wave "
            "to wave.\n\n"
            "    :returns: list of waves indexed by wave id\n")
        .def(
            "get_impedances_data",
            [](const PathRef& self) {
                // makeRef captures self by reference, which is valid only during this call.
                // impedanceRef copies the path ref into each finder, so the returned refs outlive
                // the call.
                return impedancesOf(self.get().getImpedancesData(),
                                    [&](const ImpedanceData& entry) { return impedanceRef(self, entry); });
            },
            "\n    Get a dictionary with all :class:`ostrel_link.ImpedanceData` objects which use this path\n\n"
            "    Keys are a pair of numerator and denominator dimension and values ar the "
            ":class:`ostrel_link.ImpedanceData` objects.\n\n"
            "    :returns: dictionary with the impedances\n")
        .def(
            "get_impedance_data",
            [](const PathRef& self, std::string_view dimension) {
                // A dimension this path does not pair with yields the invalid sentinel, which
                // impedanceRef turns into an empty ref. pybind11 tries overloads in definition
                // order, and the argument count alone separates this one from the one without a
                // dimension.
                return impedanceRef(self, self.get().getImpedanceData(dimension));
            },
            py::arg("dimension"),
            "\n    Get a :class:`ostrel_link.ImpedanceData` object which uses this PathInfo and the passed dimension\n\n"
            "    :param dimension: dimension for which :class:`ostrel_link.ImpedanceData` objects are searched for\n"
            "    :returns: :class:`ostrel_link.ImpedanceData` object or :attr:`EisDataset.INVALID_IMPEDANCE_DATA` if "
            "it does not exist\n")
        .def(
            "get_impedance_data",
            [](const PathRef& self) { return impedanceRef(self, self.get().getImpedanceData()); },
            "\n    Get the first :class:`ostrel_link.ImpedanceData` object\n\n"
            "    :returns: :class:`ostrel_link.ImpedanceData` object or :attr:`EisDataset.INVALID_IMPEDANCE_DATA` if "
            "it does not exist\n")
        .def(
            "get_dimension", [](const PathRef& self) { return self.get().getDimension(); },
            "\n    Get the name of the dimension of the path\n\n    :returns: dimension name\n");
    defineEquality(path);

    // PotentiostatData gets the shared track accessors and lookup plus its identifier, which is
    // also its key in the dataset's potentiostat map.
    py::class_<PotentiostatRef, std::shared_ptr<PotentiostatRef>> potentiostat(top, "PotentiostatData");
    defineTrackAccess(potentiostat);
    defineTrackLookup(potentiostat);
    potentiostat.def(
        "get_identifier", [](const PotentiostatRef& self) { return self.get().getIdentifier(); },
        "\n    Get the name of the potentiostat\n\n    :returns: name of the potentiostat\n");
    defineEquality(potentiostat);
}

// Methods that hand out part objects take the dataset's holder, which the part
// objects keep.
using Self = std::shared_ptr<EisDataset>;

// Registers EisDataset with DataSet as its Python base and a shared_ptr holder. Methods that
// return part refs take that holder as Self, which converts to the const holder a ref stores, so
// every part object shares ownership of the dataset it came from.
void defineEisDataset(py::module_& top)
{
    // INVALID_* are read-only class properties that build a new empty ref on each access rather
    // than exposing the static sentinels, so an identity test against them never matches a
    // returned ref. After append, part objects made earlier find their part again by key or raise
    // RuntimeError on use. __copy__ and __deepcopy__ both copy-construct into a new holder, and
    // __deepcopy__ ignores its memo dict.
    py::class_<EisDataset, DataSet, std::shared_ptr<EisDataset>>(top, "EisDataset")
        .def(py::init<>(), "\n    Class which contains EIS data.\n")
        .def_readonly_static("EMPTY_TRACK", &EisDataset::EMPTY_TRACK)
        .def_readonly_static("EMPTY_COMPLEX_TRACK", &EisDataset::EMPTY_COMPLEX_TRACK)
        .def_readonly_static("EMPTY_SPECTRA", &EisDataset::EMPTY_SPECTRA)
        .def_readonly_static("EMPTY_TRACKWAVE", &EisDataset::EMPTY_TRACKWAVE)
        .def_property_readonly_static("INVALID_PATH", [](const py::object&) { return PathRef(); })
        .def_property_readonly_static("INVALID_IMPEDANCE_DATA", [](const py::object&) { return ImpedanceRef(); })
        .def_property_readonly_static("INVALID_POTENTIOSTAT", [](const py::object&) { return PotentiostatRef(); })
        .def("get_row_count", &EisDataset::getRowCount,
             "\n    Get number of measured impedance points\n\n    :returns: number of rows\n")
        .def("get_frequencies", &EisDataset::getFrequencies,
             "\n    Get measured impedance points\n\n    :returns: list with the frequency of every row\n")
        .def("get_periods", &EisDataset::getPeriods,
             "\n    Get number of measured periods per impedance point\n\n"
             "    :returns: list with the number of periods of every row\n")
        .def("get_times", &EisDataset::getTimes,
             "\n    Get relative start time per impedance point\n\n    :returns: list with the time of every row\n")
        // Copies, as everywhere: an append may replace the header.
        .def(
            "get_meta_data_header", [](const EisDataset& dataset) { return dataset.getMetaDataHeader(); },
            "\n    Get the columns of the meta data\n\n"
            "    Look the index for :meth:`get_meta_column` up here by the dimension name "
            "(:class:`ostrel_link.TrackNames`) instead of hardcoding it. Besides frequency, periods and time a "
            "dataset with waves has the ``wave_id`` and ``wave_size`` columns - also when it was read from a file "
            "written before those columns existed: they are filled in as the file is read.\n\n"
            "    :returns: list of :class:`ostrel_link.ColumnHeader`\n")
        .def("get_meta_column", &EisDataset::getMetaColumn, py::arg("index"),
             "\n    Get a meta column by its index\n\n"
             "    The columns are ordered like :meth:`get_meta_data_header`, look the index up by the dimension name "
             "(:class:`ostrel_link.TrackNames`) instead of hardcoding it.\n\n"
             "    :param index: position of the meta column\n"
             "    :returns: list with the column's values or :attr:`EisDataset.EMPTY_TRACK`\n")
        .def("get_wave_ids", &EisDataset::getWaveIds,
             "\n    Get the wave id of every row\n\n"
             "    The wave id is the index into the wave table of a path, see :meth:`PathData.get_waves`. Several "
             "rows can share one wave and therefore one id, and -1 means the point carries no wave. A file written "
             "before the wave columns existed has this track too: one wave per row, ids counting up.\n\n"
             "    :returns: list with the wave id of every row\n")
        .def("get_wave_sizes", &EisDataset::getWaveSizes,
             "\n    Get the number of samples of the wave of every row\n\n"
             "    The sample count is not fixed, it changes with the measured frequency.\n\n"
             "    :returns: list with the wave size of every row\n")
        .def("get_wave_id_for_row", &EisDataset::getWaveIdForRow, py::arg("row"),
             "\n    Get the wave id a row belongs to\n\n"
             "    Without a wave id column - a dataset built by hand rather than measured or read - the row index "
             "itself is returned, which is the mapping of the layout that had no such column.\n\n"
             "    :param row: index of the row\n"
             "    :returns: wave id, -1 if the row has no wave\n")
        .def("get_wave_for_row",
             py::overload_cast<std::size_t, std::uint64_t>(&EisDataset::getWaveForRow, py::const_),
             py::arg("path_index"), py::arg("row"),
             "\n    Get the wave a row was measured with\n\n"
             "    Resolves the wave id of the row and returns the matching wave of the path. Rows sharing a wave "
             "return the same values. The path index is **not** the position in :meth:`get_paths_data`, which is "
             "sorted by dimension name. Pass the dimension name instead if the index is not at hand.\n\n"
             "    :param path_index: index of the sync path, in the order of "
             ":meth:`LiveDataHeaderEis.get_paths_data_headers`\n"
             "    :param row: index of the row\n"
             "    :returns: list with the wave or :attr:`EisDataset.EMPTY_TRACK`\n")
        .def("get_wave_for_row",
             py::overload_cast<std::string_view, std::uint64_t>(&EisDataset::getWaveForRow, py::const_),
             py::arg("dimension"), py::arg("row"),
             "\n    Get the wave a row was measured with, by the dimension name of the path\n\n"
             "    Same as the path index overload, but takes the dimension name used by :meth:`get_paths_data` and "
             ":meth:`get_path_data`.\n\n"
             "    :param dimension: dimension name of the sync path\n"
             "    :param row: index of the row\n"
             "    :returns: list with the wave or :attr:`EisDataset.EMPTY_TRACK`\n")
        .def("get_impedances_dimensions", &EisDataset::getImpedancesDimensions,
             "\n    Get a list with numerator and denominator dimensions of the impedances\n\n"
             "    :returns: list of (numerator dimension, denominator dimension) tuples\n")
        .def("get_impedances_names", &EisDataset::getImpedancesNames,
             "\n    Get a list with the names of the impedances\n\n"
             "    In the same order as :meth:`get_impedances_dimensions`.\n\n"
             "    :returns: list with the impedance names\n")
        .def(
            "get_impedance_data_by_name",
            [](const Self& self, std::string_view name) {
                // A name that no impedance has yields the invalid sentinel, and so an empty ref.
                return impedanceRef(self, self->getImpedanceDataByName(name));
            },
            py::arg("impedance_name"),
            "\n    Get a :class:`ostrel_link.ImpedanceData` object by the name the impedance was configured with\n\n"
            "    The readable way to pick one spectrum out of a setup with several KIRO cards, instead of "
            "remembering which signal path quotient belongs to which cell. An impedance configured without a name "
            "goes by its path quotient \"numerator/denominator\", so this also works on older data.\n\n"
            "    :param impedance_name: name of the impedance\n"
            "    :returns: :class:`ostrel_link.ImpedanceData` object or :attr:`EisDataset.INVALID_IMPEDANCE_DATA`\n")
        .def(
            "get_impedances_data",
            [](const Self& self) {
                // Same as PathData.get_impedances_data, but over the dataset's own map, so each
                // ref resolves directly in the dataset by its dimension pair.
                return impedancesOf(self->getImpedancesData(),
                                    [&](const ImpedanceData& entry) { return impedanceRef(self, entry); });
            },
            "\n    Get a dictionary with all :class:`ostrel_link.ImpedanceData` objects\n\n"
            "    Keys are a pair of numerator and denominator dimension and values ar the "
            ":class:`ostrel_link.ImpedanceData` objects.\n\n"
            "    :returns: dictionary with the impedances\n")
        .def(
            "get_impedance_data",
            [](const Self& self, std::string_view numerator, std::string_view denominator) {
                // The get_impedance_data overloads take two, one and zero string arguments;
                // pybind11 tries them in definition order, and the argument count picks the one
                // that runs.
                return impedanceRef(self, self->getImpedanceData(numerator, denominator));
            },
            py::arg("numerator_dimension"), py::arg("denominator_dimension"),
            "\n    Get a :class:`ostrel_link.ImpedanceData` object which uses the passed dimension for numerator and "
            "denominator\n\n"
            "    :param numerator_dimension: dimension of the numerator\n"
            "    :param denominator_dimension: dimension of the denominator\n"
            "    :returns: :class:`ostrel_link.ImpedanceData` object or :attr:`EisDataset.INVALID_IMPEDANCE_DATA`\n")
        .def(
            "get_impedance_data",
            [](const Self& self, std::string_view dimension) {
                // Looks up by one dimension, which may be the numerator or the denominator; a miss
                // gives the invalid sentinel and so an empty ref.
                return impedanceRef(self, self->getImpedanceData(dimension));
            },
            py::arg("dimension"),
            "\n    Get a :class:`ostrel_link.ImpedanceData` object which uses the passed dimension\n\n"
            "    :param dimension: dimension that the numerator or the denominator uses\n"
            "    :returns: :class:`ostrel_link.ImpedanceData` object or :attr:`EisDataset.INVALID_IMPEDANCE_DATA`\n")
        .def(
            "get_impedance_data", [](const Self& self) { return impedanceRef(self, self->getImpedanceData()); },
            "\n    Get the first :class:`ostrel_link.ImpedanceData` object\n\n"
            "    :returns: :class:`ostrel_link.ImpedanceData` object or :attr:`EisDataset.INVALID_IMPEDANCE_DATA`\n")
        .def("get_paths_dimensions", &EisDataset::getPathsDimensions,
             "\n    Get a list with all available dimensions\n\n    :returns: list with the dimension names\n")
        .def(
            "get_paths_data",
            [](const Self& self) {
                // Builds the dict in the map's iteration order, one path ref per entry keyed by
                // its dimension. Each ref outlives this call through the shared holder.
                py::dict paths;
                for (const auto& [dimension, path] : self->getPathsData()) {
                    paths[py::str(dimension)] = py::cast(pathRef(self, path));
                }
                return paths;
            },
            "\n    Get a dictionary with all :class:`PathData` objects\n\n"
            "    Keys are a dimension names and values the objects.\n\n"
            "    :returns: dictionary with the paths\n")
        .def(
            "get_path_data",
            [](const Self& self, std::string_view identifier) {
                // An unknown identifier gives INVALID_PATH, and so an empty PathData.
                return pathRef(self, self->getPathData(identifier));
            },
            py::arg("identifier"),
            "\n    Get a :class:`PathData` object by identifier\n\n"
            "    :param identifier: dimension name of the path\n"
            "    :returns: :class:`PathData` object or :attr:`EisDataset.INVALID_PATH`\n")
        .def("get_potentiostats_identifiers", &EisDataset::getPotentiostatsIdentifiers,
             "\n    Get a list with all available potentiostat names\n\n    :returns: list with the names\n")
        .def(
            "get_potentiostats_data",
            [](const Self& self) {
                // Like get_paths_data, keyed by the potentiostat identifier.
                py::dict potentiostats;
                for (const auto& [identifier, potentiostat] : self->getPotentiostatsData()) {
                    potentiostats[py::str(identifier)] = py::cast(potentiostatRef(self, potentiostat));
                }
                return potentiostats;
            },
            "\n    Get a dictionary with all :class:`PotentiostatData` objects\n\n"
            "    Keys are a potentiostats names and values the objects.\n\n"
            "    :returns: dictionary with the potentiostats\n")
        .def(
            "get_potentiostat_data",
            [](const Self& self) { return potentiostatRef(self, self->getPotentiostatData()); },
            "\n    Get the first :class:`PotentiostatData` object\n\n"
            "    :returns: :class:`PotentiostatData` object or :attr:`EisDataset.INVALID_POTENTIOSTAT`\n")
        .def(
            "get_potentiostat_data",
            [](const Self& self, std::string_view identifier) {
                // An unknown identifier gives INVALID_POTENTIOSTAT, and so an empty
                // PotentiostatData.
                return potentiostatRef(self, self->getPotentiostatData(identifier));
            },
            py::arg("identifier"),
            "\n    Get a :class:`PotentiostatData` by a potentiostat name\n\n"
            "    :param identifier: name of the potentiostat\n"
            "    :returns: :class:`PotentiostatData` object or :attr:`EisDataset.INVALID_POTENTIOSTAT`\n")
        .def("append", &EisDataset::append, py::arg("to_append"), py::arg("time_offset") = 0.0,
             "\n    Append a dataset by another\n\n"
             "    AFTER THAT OPERATION ALL HELPER OBJECTS ARE INVALID\n\n"
             "    :param to_append: dataset to be appended to this one\n"
             "    :param time_offset: additional offset for the time track of the appended rows\n"
             "    :returns: True if the dataset was appended\n")
        .def("recreate_original_job", &recreateOriginalEisJob,
             "\n    Recreate the original job that produced this dataset.\n\n"
             "    Automatically detects the job type from the dataset metadata and returns\n"
             "    the corresponding job object with the original parameters, metadata and job options.\n\n"
             "    :returns: the recreated job object, or None if the job type is unknown or parameters are missing\n")
        .def("__copy__", [](const EisDataset& dataset) { return std::make_shared<EisDataset>(dataset); })
        .def("__deepcopy__",
             [](const EisDataset& dataset, const py::dict&) { return std::make_shared<EisDataset>(dataset); });
}

// Registers the live-data row and wave-fragment classes. Neither gets a Python constructor, so
// instances only come from C++ code.
void defineLiveData(py::module_& top)
{
    // Turns a pointer to one of the row's nested-vector members into a getter, so the five list
    // getters share one shape. For example, rowList(&LiveDataRowEis::paths) yields a lambda
    // returning row.paths.
    const auto rowList = [](std::vector<std::vector<double>> LiveDataRowEis::*member) {
        return [member](const LiveDataRowEis& row) -> const std::vector<std::vector<double>>& { return row.*member; };
    };
    py::class_<LiveDataRowEis>(top, "LiveDataRowEis")
        .def("get_impedances", rowList(&LiveDataRowEis::impedances), py::return_value_policy::reference_internal)
        .def("get_paths", rowList(&LiveDataRowEis::paths), py::return_value_policy::reference_internal)
        .def("get_paths_waves", rowList(&LiveDataRowEis::paths_waves), py::return_value_policy::reference_internal,
             "\n    Get the waves of this row, one entry per sync path\n\n"
             "    Waves are transmitted deduplicated. A row only carries the wave data if it is the first row using "
             "its ``wave_id``, every following row referencing the same wave id gets an empty list here. Keep the "
             "last non empty wave per wave id if the waves of all rows are needed.\n\n"
             "    :returns: list with one wave per sync path\n")
        .def("get_async_paths", rowList(&LiveDataRowEis::async_paths), py::return_value_policy::reference_internal)
        .def("get_potentiostats", rowList(&LiveDataRowEis::potentiostats),
             py::return_value_policy::reference_internal)
        .def(
            "get_meta", [](const LiveDataRowEis& row) -> const std::vector<double>& { return row.meta; },
            py::return_value_policy::reference_internal,
            "\n    Get the meta values of this row\n\n"
            "    The values are ordered like the columns of :meth:`LiveDataHeaderEis.get_meta_data_header`, look the "
            "index of a value up by its dimension name (:class:`ostrel_link.TrackNames`) instead of hardcoding it. "
            "Devices supporting multisine add the ``wave_id`` and ``wave_size`` columns, older ones only send "
            "frequency, periods and time.\n\n"
            "    :returns: list with the meta values\n");

    // For example, a fragment at offset 256 whose waves hold 128 samples each covers samples 256
    // to 383 of a wave whose full size is, say, 1024. get_waves has no explicit policy, so the
    // default copies the vectors out.
    py::class_<LiveDataWavesEis>(
        top, "LiveDataWavesEis",
        "\n    A fragment of the waves currently being recorded.\n\n"
        "    This is a preview event for displaying the running measurement, it is sent independently of the data "
        "rows and is not needed to build the result dataset. The fragment covers the samples ``get_offset()`` up "
        "to ``get_offset() + len(get_waves()[i])`` of a wave that is ``get_full_wave_size()`` samples long in "
        "total.\n")
        .def(
            "get_waves",
            [](const LiveDataWavesEis& waves) -> const std::vector<std::vector<double>>& { return waves.paths_waves; },
            "\n    Get the wave fragment, one entry per sync path\n\n"
            "    The paths are ordered like :meth:`LiveDataHeaderEis.get_paths_data_headers`.\n\n"
            "    :returns: list with one fragment per sync path\n")
        .def(
            "get_offset", [](const LiveDataWavesEis& waves) { return waves.offset; },
            "\n    Get the position of this fragment inside the complete wave\n\n"
            "    :returns: index of the first sample of the fragment\n")
        .def(
            "get_full_wave_size", [](const LiveDataWavesEis& waves) { return waves.full_wave_size; },
            "\n    Get the number of samples of the complete wave this fragment belongs to\n\n"
            "    The value is not fixed, it changes with the measured frequency and differs between the waves of one "
            "measurement.\n\n"
            "    :returns: number of samples\n");
}

} // namespace

// Registers in dependency order: the header and part classes come before EisDataset, so its method
// signatures show their Python names. LiveDataHeader and DataSet, used here as bases, must already
// be registered when this runs.
void init_eis_dataset_wrap(pybind11::module_& top)
{
    defineHeaders(top);
    definePartObjects(top);
    defineEisDataset(top);
    defineLiveData(top);
}
