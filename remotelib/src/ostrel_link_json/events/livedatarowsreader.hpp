#pragma once

#include <memory>
#include <string>
#include <vector>

// Reads LIVE_DATA_ROWS event messages straight into rows of doubles, without a
// JSON document in between: the high-rate road of live data.
//
// It reads only messages it can vouch for as a whole: an object whose "type" is
// "EVENT" and whose "event" object has the "type" "LIVE_DATA_ROWS" and "data",
// an array of arrays of numbers. For anything else (another message, a rows
// event of another form, text the general parser would read differently or
// reject, escapes, comments, the literals NaN and Infinity, nesting beyond a
// small depth, a member given twice) it answers that it did not read the text,
// and the text is left to the general parser, which then gives the same rows or
// the same error. Numbers are correctly rounded, as the general parser's, and
// an integer written "-0" reads as 0, as there.
//
// Between two texts it keeps the rows of the last one with what they need,
// and at most as much again, and a parser and a padded copy sized for that
// text, each beyond a fixed allowance: whatever came before, never more.
//
// Not thread-safe: one reader serves one thread at a time.
class LiveDataRowsReader {
public:
    using Rows = std::vector<std::vector<double>>;

    LiveDataRowsReader();
    ~LiveDataRowsReader();
    LiveDataRowsReader(const LiveDataRowsReader&) = delete;
    LiveDataRowsReader& operator=(const LiveDataRowsReader&) = delete;

    // A cheap look at the text: false for everything the reader would refuse
    // anyway for its kind or size.
    static bool mayBeRowsEvent(const std::string& text);

    // True when `text` is a LIVE_DATA_ROWS event of the form above; its rows
    // are then in rows() until the next call.
    bool read(const std::string& text);
    const Rows& rows() const noexcept;

private:
    struct State;
    std::unique_ptr<State> state;
};
