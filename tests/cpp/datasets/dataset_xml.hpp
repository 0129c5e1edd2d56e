#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "jobparams/xmltext.hpp"
#include "ostrel_link_json/mev/datasets/dataset.hpp"

namespace DatasetTest {

// The element an object writes, inserted into a document of its own and printed
// without indentation.
inline std::string writtenText(const OXml::XmlSerializable& object)
{
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* element = serializedElement(object, document);
    if (element == nullptr) {
        return {};
    }
    document.InsertEndChild(element);
    return compactText(document);
}

// What a dataset reader makes of an element text: the dataset, or null and the
// text of the error it recorded.
struct ReadResult {
    std::shared_ptr<DataSet> dataset;
    std::string error;
};

template <class Reader>
ReadResult readElement(Reader reader, const std::string& text, std::uint64_t formatVersion = 4)
{
    tinyxml2::XMLDocument document;
    EXPECT_EQ(document.Parse(text.c_str(), text.size()), tinyxml2::XML_SUCCESS) << text;
    OXml::XmlReadContext context;
    context.format_version = formatVersion;
    ReadResult result;
    if (document.RootElement() != nullptr) {
        result.dataset = reader(*document.RootElement(), context);
    }
    const ErrorObject error = context.takeError();
    EXPECT_EQ(result.dataset == nullptr, error.code != ErrorCodeEnum::NONE) << error.getMessageFormatted();
    if (error.code != ErrorCodeEnum::NONE) {
        EXPECT_EQ(error.code, ErrorCodeEnum::RESOURCE_CONTENT_INVALID);
        result.error = std::get<std::string>(error.message_parameters.at(0));
    }
    return result;
}

// The text with the first occurrence of `from` replaced; fails the test when
// there is none.
inline std::string replaced(std::string text, std::string_view from, std::string_view to)
{
    const auto position = text.find(from);
    if (position == std::string::npos) {
        ADD_FAILURE() << "no '" << from << "' in " << text;
        return text;
    }
    return text.replace(position, from.size(), to);
}

} // namespace DatasetTest
