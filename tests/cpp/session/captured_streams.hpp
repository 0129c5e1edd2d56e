#pragma once

#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>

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
