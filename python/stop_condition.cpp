// The stop conditions of the DC jobs: one class per kind, built from its
// parameter record and then immutable. Objects are shared between Python and
// every job that received them.

#include "described_binding.hpp"
#include "ostrel_link_json/jobs/common/stopcondition.hpp"
#include "register.hpp"

namespace {

// The constructor docstrings of the six kinds, together.
namespace Docstrings {

// Passed as initDoc for MinLimitStopCondition; like every docstring here it opens with a newline
// and a four-space indent, which the other bindings' docstrings share, and its :param entries name
// the constructor arguments that defineFieldWiseInit takes from MinLimitStopConditionParameters in
// member order.
constexpr const char* minLimit = R"(
    Minimum limit stop condition

    :param for_dimension: dimension to apply the limit to (e.g., "time", "voltage", "current")
    :param minimum: minimum value for the specified dimension

    .. collapse:: WebSocket JSON Example

       .. code-block:: json

          {
            "type": "min",
            "parameters": {
              "for_dimension": "voltage",
              "minimum": 1E0
            }
          }
)";

// Same layout as minLimit, with maximum in place of minimum; the two parameters must stay in the
// order of MaxLimitStopConditionParameters, since the constructor takes the record's members in
// that order.
constexpr const char* maxLimit = R"(
    Maximum limit stop condition

    :param for_dimension: dimension to apply the limit to (e.g., "time", "voltage", "current")
    :param maximum: maximum value for the specified dimension

    .. collapse:: WebSocket JSON Example

       .. code-block:: json

          {
            "type": "max",
            "parameters": {
              "for_dimension": "voltage",
              "maximum": 3E0
            }
          }
)";

// Three parameters, so the constructor takes three arguments in the order of
// MinMaxLimitStopConditionParameters.
constexpr const char* minMaxLimit = R"(
    Minimum and maximum limit stop condition

    :param for_dimension: dimension to apply the limits to (e.g. "voltage", "current")
    :param minimum: minimum value for the specified dimension
    :param maximum: maximum value for the specified dimension

    .. collapse:: WebSocket JSON Example

       .. code-block:: json

          {
            "type": "min_max",
            "parameters": {
              "for_dimension": "voltage",
              "minimum": -2E0,
              "maximum": 3E0
            }
          }
)";

// The only docstring with two dimension parameters; for_dimension and over_dimension are separate
// members of IntegratingLimitStopConditionParameters and keep their order as arguments.
constexpr const char* integratingLimit = R"(
    Integrating limit stop condition

    The job is canceled when the integrated absolute value of one dimension over another dimension exceeds the maximum threshold.

    :param for_dimension: dimension to integrate (e.g., "current", "voltage")
    :param over_dimension: dimension to integrate over (e.g., "time")
    :param maximum: maximum integrated value for the specified dimension

    .. collapse:: WebSocket JSON Example

       .. code-block:: json

          {
            "type": "integrating",
            "parameters": {
              "for_dimension": "voltage",
              "over_dimension": "time",
              "maximum": 10E0
            }
          }
)";

// The minimum_duration parameter documents a member of
// StabilityToleranceLimitStopConditionParameters; both the docstring and the JSON example list it
// after stability_tolerance, as the constructor expects.
constexpr const char* stabilityToleranceLimit = R"(
    Stability tolerance limit stop condition

    This limit can be used to stop when a stability criterion is met and something has settled, for example.

    :param for_dimension: dimension to integrate (e.g., "current", "voltage")
    :param stability_tolerance: absolute tolerance value for a change in dimension per second below which the job stops
    :param minimum_duration: time after that the stability tolerance is checked

    .. collapse:: WebSocket JSON Example

       .. code-block:: json

          {
            "type": "stability_tolerance",
            "parameters": {
              "for_dimension": "voltage",
              "stability_tolerance": 1E-4,
              "minimum_duration": 3E0
            }
          }
)";

// The docstring states the range as inclusive at both ends; what the job actually compares lives
// in the condition's own code, not in this binding.
constexpr const char* inRange = R"(
    In range stop condition

    The job is canceled when the value of the specified dimension is within the given range (value >= minimum && value <= maximum).

    :param for_dimension: dimension to apply the limit to (e.g., "time", "voltage", "current")
    :param minimum: lower bound of the range
    :param maximum: upper bound of the range

    .. collapse:: WebSocket JSON Example

       .. code-block:: json

          {
            "type": "in_range",
            "parameters": {
              "for_dimension": "voltage",
              "minimum": 0.1,
              "maximum": 0.5
            }
          }
)";

} // namespace Docstrings

// A kind of stop condition: its constructor takes the record's members in order
// and makes the one shared object.
template <class Record, const char* const* Type>
void defineStopCondition(py::module_& stop, const char* name, const char* initDoc)
{
    using Condition = StopCondition<Record, Type>;
    using namespace DescribedBinding;
    // Each kind derives from AbstractStopCondition and is held by std::shared_ptr, so one object
    // handed to several jobs stays one C++ instance in all of them; pybind11 needs the base
    // registered before this line runs, which init_stop_condition_wrap does.
    py::class_<Condition, AbstractStopCondition, std::shared_ptr<Condition>> cls(stop, name);
    // The lambda receives a filled Record and returns the shared Condition, which is the only
    // constructor the class gets; initDoc becomes that constructor's docstring.
    defineFieldWiseInit<Record>(
        cls, FieldWise<Record>::init([](const Record& record) { return std::make_shared<Condition>(record); }),
        initDoc);
}

} // namespace

// Registers the abstract base first and then six concrete kinds on the module passed in; moving a
// kind above the base would break its registration, since pybind11 looks the base up by type.
void init_stop_condition_wrap(pybind11::module_& stop)
{
    // No constructor is bound, so calling AbstractStopCondition() from Python raises TypeError; it
    // serves as the common type the concrete kinds convert to.
    py::class_<AbstractStopCondition, std::shared_ptr<AbstractStopCondition>> abstractStopCondition(
        stop, "AbstractStopCondition");
    // Set through doc() after the class exists, because this py::class_ constructor call takes no
    // docstring.
    abstractStopCondition.doc() = "\n        Abstract base class for stop conditions.\n";

    // Each call pairs a parameter record with the address of its tag in StopConditionTypes; since
    // that address is a template argument, every pairing yields a distinct StopCondition type, so
    // adding a kind needs a record, a tag, a docstring and one more such call.
    defineStopCondition<MinLimitStopConditionParameters, &StopConditionTypes::min>(
        stop, "MinLimitStopCondition", Docstrings::minLimit);
    defineStopCondition<MaxLimitStopConditionParameters, &StopConditionTypes::max>(
        stop, "MaxLimitStopCondition", Docstrings::maxLimit);
    defineStopCondition<MinMaxLimitStopConditionParameters, &StopConditionTypes::min_max>(
        stop, "MinMaxLimitStopCondition", Docstrings::minMaxLimit);
    defineStopCondition<IntegratingLimitStopConditionParameters, &StopConditionTypes::integrating>(
        stop, "IntegratingLimitStopCondition", Docstrings::integratingLimit);
    defineStopCondition<StabilityToleranceLimitStopConditionParameters, &StopConditionTypes::stability_tolerance>(
        stop, "StabilityToleranceLimitStopCondition", Docstrings::stabilityToleranceLimit);
    defineStopCondition<InRangeStopConditionParameters, &StopConditionTypes::in_range>(
        stop, "InRangeStopCondition", Docstrings::inRange);
}
