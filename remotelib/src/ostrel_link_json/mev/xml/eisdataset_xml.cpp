/*
 * Writes an EisDataset as a <dataset type="AC"> element and reads one back. The writer first
 * checks with unreadableShape that the header would read back. It then emits a <column-class> per
 * path, impedance, async path and potentiostat in <configuration>, and one <column> per column in
 * <data-structure>, whose "urn" names the column's class; the data table's columns follow that
 * same order. The reader groups the <column> elements by class text, hands each group to the first
 * <column-class> naming it, checks the table's dimension line against the resulting positions and
 * moves each parsed column into its entry's tracks. One <csv type="wave"> per synchronous path
 * carries the waves, matched to paths by order.
 */
#include "eisdataset_xml.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <tinyxml2.h>

#include "csvtable.hpp"
#include "datasetsections_xml.hpp"
#include "ostrel_link_json/mev/datasets/datasettracks.hpp"
#include "ostrel_link_json/mev/datasets/eisdataset.hpp"
#include "ostrel_link_json/xml/xmlnumbertext.hpp"

using tinyxml2::XMLElement;

namespace {

// A <column>'s own urn, where it is not the column's class.
constexpr const char* COLUMN_URN_ATTRIBUTE = "column-urn";

// The columns of the data table in table order, each with its class: empty for
// a meta column, otherwise the path, impedance or potentiostat it belongs to.
struct TableColumns {
    // The four vectors grow together, one element per data table column, and give the three header
    // lines and the value source of each column.
    std::vector<std::string_view> dimensions;
    std::vector<std::string_view> units;
    // Views into strings that serialize keeps alive until the table is written: metaClass, the
    // entries' uris and impedanceClasses.
    std::vector<std::string_view> classes;
    // Addresses of the tracks that the row loop reads row r from.
    std::vector<const EisDataset::Track*> tracks;
};

std::string impedanceClass(const ImpedanceDataHeader& impedance)
{
    // Example: numerator "U" and denominator "I" give the class "U/I", used as the impedance's urn
    // and as its columns' "urn".
    return impedance.numerator + "/" + impedance.denominator;
}

XMLElement& appendColumnClass(XMLElement& configuration, const char* type, const std::string& urn)
{
    XMLElement& columnClass = *configuration.InsertNewChildElement("column-class");
    columnClass.SetAttribute("type", type);
    OXml::setTextAttribute(columnClass, "urn", urn);
    return columnClass;
}

void appendPolynomial(XMLElement& columnClass, const UserPolynomial& polynomial)
{
    XMLElement& element = *columnClass.InsertNewChildElement("polynomial");
    for (const double coefficient : polynomial.coefficients) {
        // Each coefficient goes in its own element as a 17-significant-digit text; readPolynomial
        // reads them back in the same order.
        element.InsertNewChildElement("coefficient")->SetText(OXml::significant17NumberText(coefficient).c_str());
    }
}

// Appends the entry's <column> elements; `trackOf(c)` is the track of its column c.
template <class TrackOf>
void appendColumns(XMLElement& structure, TableColumns& table, const std::vector<ColumnHeader>& columns,
                   const std::string& columnClass, TrackOf trackOf)
{
    for (std::size_t c = 0; c < columns.size(); ++c) {
        XMLElement& element = *structure.InsertNewChildElement("column");
        OXml::setTextAttribute(element, "urn", columnClass);
        OXml::setTextAttribute(element, "name", columns[c].dimension);
        element.SetAttribute("type", "double");
        OXml::setTextAttribute(element, "unit", columns[c].unit);
        // The "urn" attribute holds the class, by which a reader finds the
        // column's entry; a column's own urn that is another text goes beside
        // it, so that the header reads back as it was.
        if (columns[c].urn != columnClass) {
            OXml::setTextAttribute(element, COLUMN_URN_ATTRIBUTE, columns[c].urn);
        }
        table.dimensions.push_back(columns[c].dimension);
        table.units.push_back(columns[c].unit);
        table.classes.push_back(columnClass);
        // trackOf returns a reference, whose address is kept so that each row can take value r
        // from every track in table order.
        table.tracks.push_back(&trackOf(c));
    }
}

// Why a file of the header would not read back as it is, if it would not. The
// reader needs three meta columns and polynomials of two coefficients, and
// gives the columns of a class text to the first entry that names it (those
// of the empty text to the meta columns): an entry with columns whose class
// text an earlier entry has would lose them.
std::optional<std::string> unreadableShape(const LiveDataHeaderEis& header,
                                           const std::vector<std::string>& impedanceClasses)
{
    // readAcDatasetElement refuses fewer than three meta columns, so such a header would not read
    // back.
    if (header.columns.size() < 3) {
        return fmt::format("the impedance dataset has {} meta columns, and a file needs at least 3 (frequency, "
                           "periods, time) to be read back",
                           header.columns.size());
    }
    // The empty text is held in advance by the meta columns. A path or potentiostat with an empty
    // uri and columns therefore clashes, because its columns would read back as meta columns.
    std::map<std::string_view, std::string, std::less<>> classHolders{{"", "the meta columns"}};
    const auto clash = [&](std::string_view classText, std::string entry,
                           bool hasColumns) -> std::optional<std::string> {
        // try_emplace keeps the first entry of a class text; `first` is false when an earlier
        // entry already holds it.
        const auto [holder, first] = classHolders.try_emplace(classText, entry);
        // A later entry without columns loses nothing when the reader finds its group taken.
        // Example: a sync path "p" and an async path "p" that has columns report the async path,
        // but an async path "p" without columns passes.
        if (first || !hasColumns) {
            return std::nullopt;
        }
        return fmt::format("{} has the column class \"{}\" of {}, and a file gives all columns of a class to the "
                           "entry that names it first",
                           entry, classText, holder->second);
    };
    const auto polynomial = [](const std::string& entry,
                               const UserPolynomial& polynomial) -> std::optional<std::string> {
        const std::size_t count = polynomial.coefficients.size();
        // readPolynomial refuses fewer than two coefficients, so the same bound applies here.
        if (count >= 2) {
            return std::nullopt;
        }
        return fmt::format("{} has a polynomial of {} coefficient{}, and a file needs at least 2 to be read back",
                           entry, count, count == 1 ? "" : "s");
    };
    const auto paths = [&](const std::vector<PathDataHeader>& entries,
                           const char* kind) -> std::optional<std::string> {
        for (const PathDataHeader& path : entries) {
            const std::string entry = fmt::format("the {} \"{}\"", kind, path.uri);
            if (auto why = polynomial(entry, path.polynomial)) {
                return why;
            }
            if (auto why = clash(path.uri, entry, !path.columns.empty())) {
                return why;
            }
        }
        return std::nullopt;
    };
    // Entries are checked in the order serialize writes their <column-class> elements and the
    // reader takes groups, so "first" here means first in the file.
    if (auto why = paths(header.paths, "synchronous path")) {
        return why;
    }
    for (std::size_t i = 0; i < header.impedances.size(); ++i) {
        const ImpedanceDataHeader& impedance = header.impedances[i];
        const std::string entry =
            fmt::format("the impedance \"{}\" over \"{}\"", impedance.numerator, impedance.denominator);
        // Impedances are checked by their derived class text, since that, not a uri, is what
        // serialize writes as their urn.
        if (auto why = clash(impedanceClasses[i], entry, !impedance.columns.empty())) {
            return why;
        }
    }
    if (auto why = paths(header.async_paths, "asynchronous path")) {
        return why;
    }
    for (const PotentiostatDataHeader& potentiostat : header.potentiostats) {
        const std::string entry = fmt::format("the potentiostat \"{}\"", potentiostat.uri);
        if (auto why = polynomial(entry, potentiostat.polynomial)) {
            return why;
        }
        if (auto why = clash(potentiostat.uri, entry, !potentiostat.columns.empty())) {
            return why;
        }
    }
    return std::nullopt;
}

} // namespace

void EisDataset::serialize(OXml::XmlWriteContext& context) const
{
    // The class texts outlive the table writing, which views them.
    std::vector<std::string> impedanceClasses;
    for (const ImpedanceDataHeader& impedance : header.impedances) {
        impedanceClasses.push_back(impedanceClass(impedance));
    }
    // On a bad shape nothing is written and the reason is recorded in the context.
    if (const auto why = unreadableShape(header, impedanceClasses)) {
        context.recordError(*why);
        return;
    }

    XMLElement& element =
        createDatasetElement(context, "AC", header.measurement_type_short, header.measurement_type);
    // Both parent elements exist before any entry is written, so that each entry appends its
    // <column-class> and its <column> elements in one pass and the table order follows the class
    // order.
    XMLElement& configuration = *element.InsertNewChildElement("configuration");
    XMLElement& structure = *element.InsertNewChildElement("data-structure");
    // The meta columns' class is the empty text, which the reader takes out first as the meta
    // group.
    const std::string metaClass;
    TableColumns table;
    appendColumns(structure, table, header.columns, metaClass, [&](std::size_t c) -> const Track& {
        return getMetaColumn(c);
    });
    using PathTrack = const Track& (EisDataset::*)(std::size_t, std::size_t) const;
    const auto appendPaths = [&](const std::vector<PathDataHeader>& paths, const char* type, PathTrack trackOf) {
        for (std::size_t k = 0; k < paths.size(); ++k) {
            XMLElement& columnClass = appendColumnClass(configuration, type, paths[k].uri);
            OXml::setTextAttribute(columnClass, "name", paths[k].name);
            appendPolynomial(columnClass, paths[k].polynomial);
            appendColumns(structure, table, paths[k].columns, paths[k].uri,
                          [&](std::size_t c) -> const Track& { return (this->*trackOf)(k, c); });
        }
    };
    // This order of paths, impedances, async paths and potentiostats must match the order that
    // unreadableShape checks.
    appendPaths(header.paths, "path", &EisDataset::getPathTrack);
    for (std::size_t i = 0; i < header.impedances.size(); ++i) {
        const ImpedanceDataHeader& impedance = header.impedances[i];
        XMLElement& columnClass = appendColumnClass(configuration, "impedance", impedanceClasses[i]);
        OXml::setTextAttribute(columnClass, "numerator", impedance.numerator);
        OXml::setTextAttribute(columnClass, "denominator", impedance.denominator);
        OXml::setTextAttribute(columnClass, "impedance_name", impedance.impedance_name);
        appendColumns(structure, table, impedance.columns, impedanceClasses[i],
                      [&](std::size_t c) -> const Track& { return getImpedanceTrack(i, c); });
    }
    appendPaths(header.async_paths, "async-path", &EisDataset::getAsyncPathTrack);
    for (std::size_t k = 0; k < header.potentiostats.size(); ++k) {
        const PotentiostatDataHeader& potentiostat = header.potentiostats[k];
        XMLElement& columnClass = appendColumnClass(configuration, "potentiostat", potentiostat.uri);
        appendPolynomial(columnClass, potentiostat.polynomial);
        appendColumns(structure, table, potentiostat.columns, potentiostat.uri,
                      [&](std::size_t c) -> const Track& { return getPotentiostatTrack(k, c); });
    }

    appendSectionsElement(context, *this, element);

    XMLElement& dataCsv = *element.InsertNewChildElement("csv");
    dataCsv.SetAttribute("type", "data");
    // rowCount × table columns is the number of values the writer reserves text for.
    CsvTextWriter data(dataCsv, rowCount * table.tracks.size());
    data.appendHeaderLine(table.dimensions);
    data.appendHeaderLine(table.units);
    // The third header line holds each column's class, which the reader compares against nothing
    // but keeps as the table's form.
    data.appendHeaderLine(table.classes);
    // A track shorter than the row count gives "nan" where it falls short.
    for (std::uint64_t r = 0; r < rowCount; ++r) {
        for (const Track* track : table.tracks) {
            data.appendValue(r < track->size() ? (*track)[r] : MISSING_VALUE);
        }
        // Each line ends after one value per table column.
        data.endLine(table.tracks.size());
    }
    data.finish();

    // Only sync paths get a wave table; the reader demands exactly as many wave tables as sync
    // paths and pairs them by order.
    for (std::size_t k = 0; k < header.paths.size(); ++k) {
        XMLElement& waveCsv = *element.InsertNewChildElement("csv");
        waveCsv.SetAttribute("type", "wave");
        OXml::setTextAttribute(waveCsv, "urn", header.paths[k].uri);
        // A path without an entry in pathsWaves writes an empty wave table.
        const auto& pathWaves = k < pathsWaves.size() ? pathsWaves[k] : EMPTY_TRACKWAVE;
        // The total sample count lets the writer reserve its text once.
        std::uint64_t samples = 0;
        for (const Track& wave : pathWaves) {
            samples += wave.size();
        }
        CsvTextWriter waves(waveCsv, samples);
        for (const Track& wave : pathWaves) {
            for (const double sample : wave) {
                waves.appendValue(sample);
            }
            // An empty wave still ends its line, which the current reader reads as an empty wave.
            waves.endLine(wave.size());
        }
        waves.finish();
    }
    context.element = &element;
}

// Reads the <coefficient> texts of the first `childName` child in order. It returns an empty,
// invalid polynomial when the child is missing, when a coefficient is not a number or when there
// are fewer than two. Example: coefficients "0" and "1" give {0, 1}, which is valid, while a
// single coefficient is invalid.
std::pair<UserPolynomial, bool> readPolynomial(const XMLElement& parent, const char* childName)
{
    const XMLElement* element = parent.FirstChildElement(childName);
    if (element == nullptr) {
        return {UserPolynomial{}, false};
    }
    UserPolynomial polynomial{{}};
    for (const XMLElement* coefficient = element->FirstChildElement("coefficient"); coefficient != nullptr;
         coefficient = coefficient->NextSiblingElement("coefficient")) {
        double value = 0.0;
        if (!OXml::readNumberText(coefficient->GetText(), value)) {
            return {UserPolynomial{}, false};
        }
        polynomial.coefficients.push_back(value);
    }
    if (polynomial.coefficients.size() < 2) {
        return {UserPolynomial{}, false};
    }
    return {std::move(polynomial), true};
}

namespace {

// The <column> elements of one class, with their positions in the data table.
struct ColumnGroup {
    std::vector<ColumnHeader> columns;
    std::vector<std::size_t> positions;
};

using ColumnGroups = std::map<std::string, ColumnGroup, std::less<>>;

// Each column belongs to one entry: the first class of its urn takes the
// group, a later class of the same urn finds it empty. So no column is held
// twice, however many classes name it.
ColumnGroup takeGroup(ColumnGroups& groups, std::string_view urn)
{
    const auto found = groups.find(urn);
    if (found == groups.end()) {
        return {};
    }
    // The group is moved out and erased, so a later takeGroup of the same urn returns an empty
    // group.
    ColumnGroup group = std::move(found->second);
    groups.erase(found);
    return group;
}

// The column each position of the data table goes to, null where no class
// claims the column.
using TableAssignment = std::vector<const ColumnHeader*>;

void assign(TableAssignment& assignment, const std::vector<ColumnHeader>& columns,
            const std::vector<std::size_t>& positions)
{
    for (std::size_t i = 0; i < columns.size(); ++i) {
        // positions[i] is the table position of columns[i]. Each position comes from the counter
        // over the <column> elements, so it lies below the assignment's size.
        assignment[positions[i]] = &columns[i];
    }
}

// Why the table's own dimension line disagrees with the columns assigned to
// its positions, if it does: taking the values by position would then hand
// them to other columns than those they were written for.
std::optional<std::string> tableMismatch(std::string_view dimensionLine, const TableAssignment& assignment)
{
    std::size_t position = 0;
    std::string expected;
    std::string written;
    // Splits on ';' including the field after the last one. "a;b" yields "a" at 0 and "b" at 1,
    // and the loop stops once start passes the end; an empty line yields one empty field.
    for (std::size_t start = 0; start <= dimensionLine.size(); ++position) {
        const std::size_t end = std::min(dimensionLine.find(';', start), dimensionLine.size());
        const std::string_view field = dimensionLine.substr(start, end - start);
        start = end + 1;
        // Fields at positions that no class claims, or beyond the declared columns, are not
        // compared.
        if (position >= assignment.size() || assignment[position] == nullptr) {
            continue;
        }
        expected.clear();
        // Both sides are put into header form before comparing, so a declared dimension containing
        // ';' matches the ',' that the writer put in the line.
        appendCsvHeaderField(expected, assignment[position]->dimension);
        // Older writers put the characters that XML has no form for into the
        // line as they are; the header form of the field reads them alike.
        written.clear();
        appendCsvHeaderField(written, field);
        if (written != expected) {
            return fmt::format("the AC data table's column #{} is \"{}\" where <data-structure> declares \"{}\"",
                               position, field, assignment[position]->dimension);
        }
    }
    // The fields ran out first. Any claimed position left over is a declared column with no place
    // in the table.
    for (; position < assignment.size(); ++position) {
        if (assignment[position] != nullptr) {
            return fmt::format("the AC data table has no column #{} for the \"{}\" that <data-structure> declares",
                               position, assignment[position]->dimension);
        }
    }
    return std::nullopt;
}

// The number of waves the rows refer to: one more than the largest wave id, as
// the dataset resolves a row's id, or one per row without a "wave_id" column.
std::uint64_t wavesTheRowsReferTo(const ColumnGroup& meta, const std::vector<CsvColumn>& parsed, std::uint64_t rows)
{
    // Only the meta columns are searched, for one whose dimension is "wave_id".
    const auto idColumn = std::ranges::find(meta.columns, "wave_id", &ColumnHeader::dimension);
    if (idColumn == meta.columns.end()) {
        return rows;
    }
    // Starting at -1 makes an empty id column refer to 0 waves. A NaN id never wins, since
    // std::max keeps its first argument when the comparison is false. Example: ids 0, 2.4 and 1
    // round to a largest id of 2, giving 3 waves.
    double largestId = -1.0;
    for (const double id : parsed[meta.positions[idColumn - meta.columns.begin()]]) {
        largestId = std::max(largestId, std::round(id));
    }
    // A count at or beyond 2^64 saturates instead of overflowing the cast.
    constexpr double countLimit = 0x1p64;
    return largestId + 1.0 < countLimit ? static_cast<std::uint64_t>(largestId + 1.0)
                                        : std::numeric_limits<std::uint64_t>::max();
}

} // namespace

std::shared_ptr<DataSet> readAcDatasetElement(const XMLElement& element, OXml::XmlReadContext& context)
{
    const auto fail = [&](std::string_view message) {
        context.recordError(message);
        return std::shared_ptr<DataSet>();
    };
    const XMLElement* configuration = element.FirstChildElement("configuration");
    const XMLElement* structure = element.FirstChildElement("data-structure");
    if (configuration == nullptr || structure == nullptr) {
        return fail("AC <dataset> is missing its <configuration> or <data-structure> element");
    }

    ColumnGroups groups;
    std::size_t declaredColumns = 0;
    for (const XMLElement* column = structure->FirstChildElement("column"); column != nullptr;
         column = column->NextSiblingElement("column")) {
        // Columns are grouped by their "urn", the class text. Positions count every <column> in
        // document order, which is the table's column order.
        std::string urn = textAttributeOrEmpty(*column, "urn");
        ColumnGroup& group = groups[urn];
        // A file without the column's own urn (every file of an earlier
        // writer) gives it its class.
        std::string ownUrn = OXml::textAttributeOf(*column, COLUMN_URN_ATTRIBUTE).value_or(urn);
        group.columns.emplace_back(textAttributeOrEmpty(*column, "name"), textAttributeOrEmpty(*column, "unit"),
                                   std::move(ownUrn));
        group.positions.push_back(declaredColumns++);
    }
    // The meta columns are no class's, whatever a <column-class> names.
    ColumnGroup meta = takeGroup(groups, "");

    const std::uint64_t version = context.format_version;
    // Versions 1 and 2 hold legacy wave tables with a fixed wave size per sync path; later
    // versions hold one wave per line of any length.
    const bool legacyWaves = version <= 2;
    LiveDataHeaderEis header;
    std::vector<std::vector<std::size_t>> impedancePositions;
    std::vector<std::vector<std::size_t>> pathPositions;
    std::vector<std::vector<std::size_t>> asyncPathPositions;
    std::vector<std::vector<std::size_t>> potentiostatPositions;
    std::vector<std::uint64_t> legacyWaveSizes;
    for (const XMLElement* columnClass = configuration->FirstChildElement("column-class"); columnClass != nullptr;
         columnClass = columnClass->NextSiblingElement("column-class")) {
        const std::string_view type = attributeOrEmpty(*columnClass, "type");
        const std::string urn = textAttributeOrEmpty(*columnClass, "urn");
        if (type == "path" || type == "async-path") {
            const bool synchronous = type == "path";
            auto [polynomial, valid] = readPolynomial(*columnClass, "polynomial");
            if (!valid) {
                return fail(fmt::format("<column-class type=\"{}\" urn=\"{}\"> has no valid <polynomial>",
                                        synchronous ? "path" : "async_path", urn));
            }
            // A class whose urn no <column> names, or whose urn an earlier class already took,
            // gets an empty group.
            ColumnGroup group = takeGroup(groups, urn);
            (synchronous ? header.paths : header.async_paths)
                .emplace_back(urn, textAttributeOrEmpty(*columnClass, "name"), std::move(group.columns),
                              std::move(polynomial));
            (synchronous ? pathPositions : asyncPathPositions).push_back(std::move(group.positions));
            if (synchronous && legacyWaves) {
                // The value 256 stays when the attribute is absent or unreadable, since
                // QueryInt64Attribute leaves its target unchanged on failure. A zero or negative
                // size becomes 0.
                std::int64_t waveSize = 256;
                columnClass->QueryInt64Attribute("wave-size", &waveSize);
                legacyWaveSizes.push_back(waveSize > 0 ? static_cast<std::uint64_t>(waveSize) : 0);
            }
        } else if (type == "impedance") {
            auto numerator = OXml::textAttributeOf(*columnClass, "numerator");
            auto denominator = OXml::textAttributeOf(*columnClass, "denominator");
            if (!numerator || !denominator) {
                return fail(fmt::format("<column-class type=\"impedance\" urn=\"{}\"> is missing its 'numerator' or "
                                        "'denominator' attribute",
                                        urn));
            }
            ColumnGroup group = takeGroup(groups, urn);
            header.impedances.emplace_back(std::move(*numerator), std::move(*denominator), std::move(group.columns),
                                           textAttributeOrEmpty(*columnClass, "impedance_name"));
            impedancePositions.push_back(std::move(group.positions));
        } else if (type == "potentiostat") {
            // Version 4 and later name the child <polynomial>; earlier versions name it
            // <potentiostatic_polynomial>.
            const char* polynomialName = version >= 4 ? "polynomial" : "potentiostatic_polynomial";
            auto [polynomial, valid] = readPolynomial(*columnClass, polynomialName);
            if (!valid) {
                return fail(fmt::format("<column-class type=\"potentiostat\" urn=\"{}\"> has no valid <{}>", urn,
                                        polynomialName));
            }
            ColumnGroup group = takeGroup(groups, urn);
            // A class of any other type is skipped. Its group stays in `groups`, so its columns'
            // positions are never assigned and their values are dropped.
            header.potentiostats.emplace_back(urn, std::move(group.columns), std::move(polynomial));
            potentiostatPositions.push_back(std::move(group.positions));
        }
    }

    const XMLElement* sectionsElement = element.FirstChildElement("sections");
    if (sectionsElement == nullptr) {
        return fail("AC <dataset> is missing its <sections> element");
    }
    std::vector<DatasetInfo> sections = readSectionsElement(*sectionsElement, context);
    // As in the DC reader, the context's error, not the empty vector, marks a failure.
    if (context.error) {
        return nullptr;
    }
    const std::uint64_t rows = totalRows(sections);

    const XMLElement* dataCsv = nullptr;
    std::vector<const XMLElement*> waveCsvs;
    for (const XMLElement* csv = element.FirstChildElement("csv"); csv != nullptr;
         csv = csv->NextSiblingElement("csv")) {
        const std::string_view type = attributeOrEmpty(*csv, "type");
        if (type == "data") {
            // A later data table replaces an earlier one, so the last one in the element counts.
            dataCsv = csv;
        } else if (type == "wave") {
            // Wave tables are kept in document order; their "urn" is not consulted.
            waveCsvs.push_back(csv);
        }
    }
    if (dataCsv == nullptr) {
        return fail("AC <dataset> has no <csv type=\"data\"> element");
    }
    std::vector<CsvColumn> parsed;
    {
        const CsvElementText text(*dataCsv);
        std::string_view dimensionLine;
        // With an empty text nothing is parsed and `parsed` stays empty, which the meta check
        // below then refuses.
        if (!text.view().empty()) {
            auto table = parseCsvDataTable(text.view(), declaredColumns, rows);
            if (!table) {
                return fail(fmt::format("the AC data table does not match the declared {} columns x {} rows",
                                        declaredColumns, rows));
            }
            parsed = std::move(table->columns);
            dimensionLine = table->dimensionLine;
        }
        // Both the declared meta columns and the parsed columns must cover at least three meta
        // columns, or the meta tracks could not be taken.
        if (parsed.size() < meta.columns.size() || meta.columns.size() < 3) {
            return fail(fmt::format("AC <dataset> does not contain the expected meta data columns (frequency, "
                                    "periods, time): found {} declared and {} parsed",
                                    meta.columns.size(), parsed.size()));
        }
        // One slot per declared column, each null until a group claims it.
        TableAssignment assignment(declaredColumns);
        assign(assignment, meta.columns, meta.positions);
        // Generic lambda, because the four entry kinds are different header types that all have
        // `columns`.
        const auto assignEntries = [&](const auto& entries, const std::vector<std::vector<std::size_t>>& positions) {
            for (std::size_t k = 0; k < entries.size(); ++k) {
                assign(assignment, entries[k].columns, positions[k]);
            }
        };
        assignEntries(header.paths, pathPositions);
        assignEntries(header.impedances, impedancePositions);
        assignEntries(header.async_paths, asyncPathPositions);
        assignEntries(header.potentiostats, potentiostatPositions);
        if (const auto mismatch = tableMismatch(dimensionLine, assignment)) {
            return fail(*mismatch);
        }
    }

    // Paths and wave tables pair up by index, so their counts must match.
    if (waveCsvs.size() != header.paths.size()) {
        return fail(fmt::format("AC <dataset> declares {} sync paths but carries {} wave tables", header.paths.size(),
                                waveCsvs.size()));
    }
    // Only the current format uses this count, to tell trailing empty lines apart from empty
    // waves.
    const std::uint64_t referencedWaves = wavesTheRowsReferTo(meta, parsed, rows);
    EisDataset::WaveTable pathsWaves;
    for (std::size_t j = 0; j < waveCsvs.size(); ++j) {
        const CsvElementText text(*waveCsvs[j]);
        // A wave size of 0 reads nothing: the first path holds an empty wave per
        // row, from which the dataset makes its wave columns, and a later path
        // holds none, which reads the same for every row without an entry per
        // row and path that the file does not pay for.
        auto waves = legacyWaves ? parseLegacyWaveTable(text.view(), j == 0 || legacyWaveSizes[j] != 0 ? rows : 0,
                                                        legacyWaveSizes[j])
                                 : parseWaveTable(text.view(), referencedWaves);
        // The message depends on the format, because the legacy check is against a fixed row and
        // sample count.
        if (!waves) {
            return fail(legacyWaves ? fmt::format("the legacy wave table of sync path {} does not match {} rows of {} "
                                                  "samples",
                                                  j, rows, legacyWaveSizes[j])
                                    : fmt::format("the wave table of sync path {} is malformed for file format "
                                                  "version {}",
                                                  j, version));
        }
        pathsWaves.push_back(std::move(*waves));
    }

    // Each position belongs to at most one group, since takeGroup erases a group once taken, so no
    // parsed column is moved twice. Columns of unclaimed groups stay in `parsed` and are dropped.
    const auto take = [&](const std::vector<std::size_t>& positions) {
        EisDataset::TrackList tracks;
        tracks.reserve(positions.size());
        for (const std::size_t position : positions) {
            tracks.push_back(std::move(parsed[position]));
        }
        return tracks;
    };
    const auto tableOf = [&](const std::vector<std::vector<std::size_t>>& entries) {
        EisDataset::TrackTable table;
        for (const auto& positions : entries) {
            table.push_back(take(positions));
        }
        return table;
    };
    // meta.positions is used here, before meta.columns is moved into the header below.
    EisDataset::TrackList metaTracks = take(meta.positions);
    EisDataset::TrackTable impedances = tableOf(impedancePositions);
    EisDataset::TrackTable paths = tableOf(pathPositions);
    EisDataset::TrackTable asyncPaths = tableOf(asyncPathPositions);
    EisDataset::TrackTable potentiostats = tableOf(potentiostatPositions);

    header.measurement_type = textAttributeOrEmpty(element, "job-type");
    header.measurement_type_short = textAttributeOrEmpty(element, "job-type-short");
    header.columns = std::move(meta.columns);
    auto dataset = std::make_shared<EisDataset>(std::move(header), std::move(impedances), std::move(paths),
                                                std::move(pathsWaves), std::move(asyncPaths),
                                                std::move(potentiostats), std::move(metaTracks),
                                                sections.empty() ? JobInfo() : sections.front().jobInfo);
    // As with DC, a single section stands for no included datasets, so only two or more become the
    // included list.
    if (sections.size() > 1) {
        dataset->getIncludedDatasets() = std::move(sections);
    }
    return dataset;
}
