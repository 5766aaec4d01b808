#pragma once
// Lines out of the chunks of a stream, for the readers of indexes and
// Releases: each line (without its line feed) goes to the callback as soon
// as it is complete. Only a line split between two chunks is copied, and
// one longer than the bound fails the reading, so what a stream can make
// the reader hold is bounded.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "proxy/error.hpp"

namespace debcache {

class LineSplitter {
public:
    using OnLine = std::function<Result<>(std::string_view line)>;

    LineSplitter(size_t maxLine, OnLine onLine) : maxLine_(maxLine), onLine_(std::move(onLine)) {}

    Result<> Feed(std::string_view data);
    // The stream is complete: its last line needs no line feed.
    Result<> Finish();

private:
    Result<> tooLong() const;

    size_t maxLine_;
    OnLine onLine_;
    std::string partial_;  // a line split over two chunks
};

}  // namespace debcache
