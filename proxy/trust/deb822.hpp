#pragma once
// A reader of deb822 stanzas (the format of Packages, Sources and Release
// files), fed bytes as a decompressor hands them out, line by line: the
// index is never held whole. "Field: value" lines, continuation lines that
// begin with a space or a tab, stanzas separated by blank lines, field
// names compared without regard to case.
//
// The reader keeps only the fields it was asked for, so the long
// Description of every package costs a scan and no copy.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/error.hpp"
#include "proxy/trust/line_splitter.hpp"

namespace debcache {

class Deb822Reader {
public:
    // The kept fields of one stanza, by their place in the list the reader
    // was made with. A value is the first line's text and then each
    // continuation line after a line feed, every line trimmed of the white
    // space around it.
    class Stanza {
    public:
        std::optional<std::string_view> field(size_t i) const {
            if (!present_[i]) return std::nullopt;
            return std::string_view(values_[i]);
        }

    private:
        friend class Deb822Reader;
        std::vector<std::string> values_;
        std::vector<bool> present_;
    };
    using OnStanza = std::function<Result<>(const Stanza&)>;
    // A line of a streamed field, by its place in the streamed list: the
    // first line's text, when not empty, then each continuation line,
    // trimmed, as they are read.
    using OnLine = std::function<Result<>(size_t field, std::string_view text)>;

    // A line (or a kept field's value) longer than this fails the reading.
    static constexpr size_t maxLine = 1 << 20;

    Deb822Reader(std::vector<std::string> fields, OnStanza onStanza);
    // Also hands the lines of the streamed fields to onLine, before the
    // stanza that holds them ends, and never keeps them: a list of
    // thousands of lines (a Release's SHA256) costs one line of memory.
    Deb822Reader(std::vector<std::string> fields, OnStanza onStanza, std::vector<std::string> streamed,
                 OnLine onLine);
    // Its line splitter calls back into it.
    Deb822Reader(const Deb822Reader&) = delete;
    Deb822Reader& operator=(const Deb822Reader&) = delete;

    Result<> Feed(std::string_view data);
    // One whole line, without its line feed, for a caller that splits the
    // input itself.
    Result<> FeedLine(std::string_view line);
    // The input is complete: the last stanza needs no blank line after it.
    Result<> Finish();

private:
    Result<> endStanza();

    std::vector<std::string> fields_;
    OnStanza onStanza_;
    Stanza stanza_;
    bool inStanza_ = false;
    std::vector<std::string> streamed_;
    OnLine onLine_;
    // The field that continuation lines go to, or -1: none, or one not kept.
    int current_ = -1;
    // The streamed field they go to, or -1.
    int currentStreamed_ = -1;
    LineSplitter lines_;
};

}  // namespace debcache
