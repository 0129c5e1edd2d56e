#pragma once

#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>

#include "json_common/protocol/jsoncodec.hpp"

// What is written to std::cerr and std::cout while it lives.
class CapturedStreams {
public:
    CapturedStreams() : oldErr(std::cerr.rdbuf(err.rdbuf())), oldOut(std::cout.rdbuf(out.rdbuf())) {}
    ~CapturedStreams()
    {
        std::cerr.rdbuf(oldErr);
        std::cout.rdbuf(oldOut);
    }

    std::ostringstream err;
    std::ostringstream out;

private:
    std::streambuf* oldErr;
    std::streambuf* oldOut;
};

// The line the session writes to std::cerr for an incoming text that does not parse.
inline std::string parseErrorLine(const std::string& text)
{
    boost::system::error_code ec;
    parseIncomingJson(text, ec);
    return "issue parsing incomming json " + ec.what() + "\n";
}
