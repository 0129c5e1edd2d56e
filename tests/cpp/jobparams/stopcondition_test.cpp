/*
 * Tests the stop conditions that StopConditionFactory builds: find maps a type name to a pair of
 * builders, first from a JSON value and second from an XML parameters element, each giving a
 * shared AbstractStopCondition. A condition reports getType, yields a parameter object that
 * serializeOutgoingJson writes, and writes itself into a parent element through serialize. The
 * cases round-trip both forms, fix which JSON error is thrown first, show that XML reading is
 * lenient, and check the six registered names.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <type_traits>

#include <boost/json.hpp>

#include "json_common/protocol/jsoncodec.hpp"
#include "ostrel_link_json/jobs/common/stopcondition.hpp"
#include "support/json_test_helpers.hpp"
#include "xmltext.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace stopcondition_test {

namespace json = boost::json;
using JsonTest::parse;

// Deleting a derived condition through an AbstractStopCondition pointer is only defined with a
// virtual destructor, and this assertion pins that at compile time.
static_assert(std::has_virtual_destructor_v<AbstractStopCondition>);

namespace {

// Throws on an unknown type so the test reports the name rather than dereferencing null.
const StopConditionFactory::Builders& buildersOf(std::string_view type)
{
    const auto* builders = StopConditionFactory::getInstance().find(type);
    if (builders == nullptr) {
        throw std::runtime_error("not registered: " + std::string(type));
    }
    return *builders;
}

std::shared_ptr<AbstractStopCondition> fromJson(std::string_view type, std::string_view parameters)
{
    return buildersOf(type).first(parse(parameters));
}

// The expected texts show this writer's form: keys in the record's member order and every double
// with an exponent, such as 1E-1.
std::string parameterText(const AbstractStopCondition& condition)
{
    return serializeOutgoingJson(condition.getParameterObject());
}

std::string xmlText(const AbstractStopCondition& condition)
{
    tinyxml2::XMLDocument document;
    // serialize appends a child to the element it is given, so a wrapper parent is made and its
    // first child element is the condition just written.
    auto* parent = document.NewElement("stop-conditions");
    document.InsertEndChild(parent);
    condition.serialize(parent);
    return compactText(*parent->FirstChildElement());
}

} // namespace

struct RoundTrip {
    const char* name;
    const char* json;
    const char* parameterObject;
    const char* xml;
};

class StopConditionForm : public testing::TestWithParam<RoundTrip> {};

// The type name comes from the factory entry (case name); the JSON parameters
// arrive with their keys out of order and integers for some doubles.
TEST_P(StopConditionForm, JsonAndXmlFormsRoundTrip)
{
    const auto& c = GetParam();
    // The case name also serves as the factory type name.
    const auto condition = fromJson(c.name, c.json);
    ASSERT_TRUE(condition);
    EXPECT_EQ(condition->getType(), c.name);
    EXPECT_EQ(parameterText(*condition), c.parameterObject);
    EXPECT_EQ(xmlText(*condition), c.xml);

    tinyxml2::XMLDocument document;
    // Reading back starts from the expected XML text, not from the condition just written.
    const auto* root = parseRoot(document, c.xml);
    ASSERT_EQ(std::string_view(root->FirstChildElement("type")->GetText()), c.name);
    // The XML builder receives only the parameters child; the type element is checked separately
    // above.
    const auto reread = buildersOf(c.name).second(root->FirstChildElement("parameters"));
    ASSERT_TRUE(reread);
    // The reread condition must give the same JSON and XML texts as the one built from JSON.
    EXPECT_EQ(parameterText(*reread), c.parameterObject);
    EXPECT_EQ(xmlText(*reread), c.xml);
}

// Examples: JSON 100000 becomes 1E5 in the parameter object and 1e+05 in XML, while 60 stays 60 in
// XML. -0.0 keeps its sign as -0E0 and -0, and the unknown member of max is dropped. In XML, &, <
// and > are escaped but double quotes are not.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopConditionForm,
    testing::Values(
        RoundTrip{"in_range", R"({"maximum":0.5,"minimum":0.1,"for_dimension":"voltage"})",
                  R"({"for_dimension":"voltage","minimum":1E-1,"maximum":5E-1})",
                  "<stop-condition><type>in_range</type><parameters><for_dimension>voltage</for_dimension>"
                  "<minimum>0.1</minimum><maximum>0.5</maximum></parameters></stop-condition>"},
        RoundTrip{"integrating", R"({"over_dimension":"time","for_dimension":"current","maximum":100000})",
                  R"({"for_dimension":"current","over_dimension":"time","maximum":1E5})",
                  "<stop-condition><type>integrating</type><parameters><for_dimension>current</for_dimension>"
                  "<over_dimension>time</over_dimension><maximum>1e+05</maximum></parameters></stop-condition>"},
        RoundTrip{"max", R"({"for_dimension":"time","maximum":60,"unknown":true})",
                  R"({"for_dimension":"time","maximum":6E1})",
                  "<stop-condition><type>max</type><parameters><for_dimension>time</for_dimension>"
                  "<maximum>60</maximum></parameters></stop-condition>"},
        RoundTrip{"min", R"({"for_dimension":"voltage","minimum":-2})",
                  R"({"for_dimension":"voltage","minimum":-2E0})",
                  "<stop-condition><type>min</type><parameters><for_dimension>voltage</for_dimension>"
                  "<minimum>-2</minimum></parameters></stop-condition>"},
        RoundTrip{"min_max", R"({"maximum":3,"minimum":-0.0,"for_dimension":"Spannung & \"U\" <V>"})",
                  R"({"for_dimension":"Spannung & \"U\" <V>","minimum":-0E0,"maximum":3E0})",
                  "<stop-condition><type>min_max</type><parameters>"
                  "<for_dimension>Spannung &amp; \"U\" &lt;V&gt;</for_dimension>"
                  "<minimum>-0</minimum><maximum>3</maximum></parameters></stop-condition>"},
        RoundTrip{"stability_tolerance",
                  R"({"minimum_duration":1.5e-7,"stability_tolerance":0.0001,"for_dimension":"current"})",
                  R"({"for_dimension":"current","stability_tolerance":1E-4,"minimum_duration":1.5E-7})",
                  "<stop-condition><type>stability_tolerance</type><parameters>"
                  "<for_dimension>current</for_dimension><stability_tolerance>1e-04</stability_tolerance>"
                  "<minimum_duration>1.5e-07</minimum_duration></parameters></stop-condition>"}),
    CaseName());

struct JsonFailure {
    const char* name;
    const char* type;
    const char* parameters;
    json::error expected;
};

class StopConditionJsonFailure : public testing::TestWithParam<JsonFailure> {};

// Only the first error is seen, and the cases show that members are checked in record order.
TEST_P(StopConditionJsonFailure, ThrowsTheFirstConversionError)
{
    const auto& c = GetParam();
    try {
        fromJson(c.type, c.parameters);
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), c.expected) << e.code().message();
        EXPECT_TRUE(e.code().has_location());
    }
}

// For integrating, whose member order is for_dimension, over_dimension, maximum, a missing
// over_dimension raises size_mismatch before the mistyped maximum is reached. A numeric
// for_dimension raises not_string before the missing member is reached. A number given as text or
// as null gives not_number, and a non-object gives not_object.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopConditionJsonFailure,
    testing::Values(
        JsonFailure{"missing_number", "min", R"({"for_dimension":"voltage"})", json::error::size_mismatch},
        JsonFailure{"missing_text", "max", R"({"maximum":1})", json::error::size_mismatch},
        JsonFailure{"missing_before_mistyped", "integrating", R"({"for_dimension":"current","maximum":"big"})",
                    json::error::size_mismatch},
        JsonFailure{"mistyped_before_missing", "integrating", R"({"for_dimension":5,"maximum":1})",
                    json::error::not_string},
        JsonFailure{"number_as_text", "max", R"({"for_dimension":"time","maximum":"60"})", json::error::not_number},
        JsonFailure{"number_as_null", "in_range", R"({"for_dimension":"v","minimum":null,"maximum":1})",
                    json::error::not_number},
        JsonFailure{"array", "min_max", "[]", json::error::not_object},
        JsonFailure{"null", "stability_tolerance", "null", json::error::not_object}),
    CaseName());

// Lookup is exact: another word, upper case, a trailing space and the empty string all miss.
TEST(StopConditionFactory, KnowsExactlyTheSixTypeNames)
{
    const auto& factory = StopConditionFactory::getInstance();
    // getInstance returns the same object each time.
    EXPECT_EQ(&factory, &StopConditionFactory::getInstance());
    for (const char* name : {"in_range", "integrating", "max", "min", "min_max", "stability_tolerance"}) {
        EXPECT_NE(factory.find(name), nullptr) << name;
    }
    for (const char* name : {"limit", "MIN", "min ", ""}) {
        EXPECT_EQ(factory.find(name), nullptr) << name;
    }
}

struct XmlReading {
    const char* name;
    const char* type;
    const char* parameters;
    const char* parameterObject;
};

class StopConditionXmlReading : public testing::TestWithParam<XmlReading> {};

// The XML builder throws nothing: missing or unreadable values become empty text or zero.
TEST_P(StopConditionXmlReading, NeverFailsAndKeepsGapsEmpty)
{
    const auto& c = GetParam();
    tinyxml2::XMLDocument document;
    const auto condition = buildersOf(c.type).second(parseRoot(document, c.parameters));
    ASSERT_TRUE(condition);
    EXPECT_EQ(condition->getType(), c.type);
    EXPECT_EQ(parameterText(*condition), c.parameterObject);
}

// Examples: abc and an empty number element both read as 0, and " 1.5abc" reads as 1.5 by taking
// the leading number. The first of repeated children wins, giving 2 and a. Unknown children are
// ignored, and a minimum nested inside another element is not read, which leaves 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopConditionXmlReading,
    testing::Values(
        XmlReading{"empty", "min_max", "<parameters/>", R"({"for_dimension":"","minimum":0E0,"maximum":0E0})"},
        XmlReading{"unreadable_and_textless", "in_range",
                   "<parameters><for_dimension/><minimum>abc</minimum><maximum></maximum></parameters>",
                   R"({"for_dimension":"","minimum":0E0,"maximum":0E0})"},
        XmlReading{"leading_number_taken", "max",
                   "<parameters><maximum> 1.5abc</maximum><for_dimension>time</for_dimension></parameters>",
                   R"({"for_dimension":"time","maximum":1.5E0})"},
        XmlReading{"unknown_and_repeated_children", "integrating",
                   "<parameters><x>1</x><maximum>2</maximum><maximum>3</maximum><for_dimension>a</for_dimension>"
                   "<for_dimension>b</for_dimension><over_dimension>time</over_dimension></parameters>",
                   R"({"for_dimension":"a","over_dimension":"time","maximum":2E0})"},
        XmlReading{"nested_elements_do_not_count", "min",
                   "<parameters><group><minimum>7</minimum></group><for_dimension>v</for_dimension></parameters>",
                   R"({"for_dimension":"v","minimum":0E0})"}),
    CaseName());

TEST(StopConditionXmlReading, WithoutElementGivesEmptyRecord)
{
    // A null element still builds a condition, with an empty dimension and zero numbers.
    const auto condition = buildersOf("stability_tolerance").second(nullptr);
    ASSERT_TRUE(condition);
    EXPECT_EQ(parameterText(*condition),
              R"({"for_dimension":"","stability_tolerance":0E0,"minimum_duration":0E0})");
}

TEST(StopCondition, IsBuiltFromItsRecord)
{
    using MinLimitStopCondition = StopCondition<MinLimitStopConditionParameters, &StopConditionTypes::min>;
    // A StopCondition is made directly from a record and a pointer to its type constant, without
    // the factory.
    const std::shared_ptr<AbstractStopCondition> condition =
        std::make_shared<MinLimitStopCondition>(MinLimitStopConditionParameters{"voltage", 1.0});
    // getType returns a reference to the same static text that staticNameText gives for that
    // constant, not a copy.
    EXPECT_EQ(&condition->getType(), &staticNameText<&StopConditionTypes::min>());
    EXPECT_EQ(parameterText(*condition), R"({"for_dimension":"voltage","minimum":1E0})");
}

} // namespace stopcondition_test
