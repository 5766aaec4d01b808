/*
 * Gathers the wanted fields of each stanza from a stream of bytes and hands the stanza to a
 * callback. Feed gives the bytes to the line splitter, which calls FeedLine for a line; current_
 * and currentStreamed_ remember between lines where a continuation belongs. A blank line or Finish
 * leads to endStanza, which hands over the stanza and empties it for the next. An error from a
 * callback is returned by FeedLine.
 */
#include "proxy/trust/deb822.hpp"

#include "proxy/header.hpp"

namespace debcache {
namespace {

// With the carriage return counted as blank, lines that end in CR LF read the same, empty ones
// too.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

Deb822Reader::Deb822Reader(std::vector<std::string> fields, OnStanza onStanza)
    : fields_(std::move(fields)),
      onStanza_(std::move(onStanza)),
      lines_(maxLine, [this](std::string_view l) { return FeedLine(l); }) {
    // Both lists keep the length of fields_, so an index into it is valid in them.
    stanza_.values_.resize(fields_.size());
    stanza_.present_.assign(fields_.size(), false);
}

Deb822Reader::Deb822Reader(std::vector<std::string> fields, OnStanza onStanza, std::vector<std::string> streamed,
                           OnLine onLine)
    : Deb822Reader(std::move(fields), std::move(onStanza)) {
    streamed_ = std::move(streamed);
    onLine_ = std::move(onLine);
}

Result<> Deb822Reader::Feed(std::string_view data) { return lines_.Feed(data); }

Result<> Deb822Reader::Finish() {
    // Comes first, so that a last line without a line feed can still join its stanza.
    if (auto r = lines_.Finish(); !r) return r;
    return endStanza();
}

Result<> Deb822Reader::FeedLine(std::string_view l) {
    // A line of white space alone separates stanzas as an empty one does.
    if (trim(l).empty()) return endStanza();
    if (l.front() == ' ' || l.front() == '\t') {
        std::string_view text = trim(l);
        if (!inStanza_) return Fail("continuation line outside a stanza");
        if (currentStreamed_ >= 0) return onLine_(static_cast<size_t>(currentStreamed_), text);
        if (current_ >= 0) {
            std::string& v = stanza_.values_[current_];
            // The 1 is for the line feed: a value of 1048000 bytes takes 575 more, and 576 fail.
            if (v.size() + 1 + text.size() > maxLine) return Fail("field longer than 1 MiB");
            v += '\n';
            v.append(text);
        }
        return {};
    }
    // Comments (never in an archive's indexes, but allowed by the format).
    if (l.front() == '#') return {};
    const size_t colon = l.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail("line is neither a field nor a continuation");
    // Set for fields not kept as well, so a stanza with none of the wanted fields still reaches
    // the callback.
    inStanza_ = true;
    const std::string_view name = l.substr(0, colon);
    // Cleared before the search; otherwise the continuation lines of an unwanted field would be
    // added to the field before it.
    current_ = -1;
    currentStreamed_ = -1;
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (EqualFold(fields_[i], name)) {
            current_ = static_cast<int>(i);
            break;
        }
    }
    // A name in both lists counts as streamed: this returns before the value is kept.
    for (size_t i = 0; i < streamed_.size(); ++i) {
        if (EqualFold(streamed_[i], name)) {
            currentStreamed_ = static_cast<int>(i);
            const std::string_view first = trim(l.substr(colon + 1));
            return first.empty() ? Result<>{} : onLine_(i, first);
        }
    }
    if (current_ >= 0) {
        // A field given twice in one stanza keeps its later value.
        stanza_.values_[current_].assign(trim(l.substr(colon + 1)));
        stanza_.present_[current_] = true;
    }
    return {};
}

Result<> Deb822Reader::endStanza() {
    // Of several blank lines in a row, the first alone ends a stanza.
    if (!inStanza_) return {};
    inStanza_ = false;
    current_ = -1;
    currentStreamed_ = -1;
    // The result is held back so that the stanza is emptied even on an error. The callback must
    // copy what it wants to keep.
    Result<> r = onStanza_(stanza_);
    for (size_t i = 0; i < fields_.size(); ++i) {
        stanza_.present_[i] = false;
        stanza_.values_[i].clear();
    }
    return r;
}

}  // namespace debcache
