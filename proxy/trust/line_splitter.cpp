/*
 * Cuts a stream at its line feeds and hands each line to a callback, keeping an unfinished one in
 * partial_ from one Feed to the next. Finish comes after the last Feed and delivers what is left.
 * An error from the callback ends the call at once.
 */
#include "proxy/trust/line_splitter.hpp"

#include <cstring>

namespace debcache {

Result<> LineSplitter::Feed(std::string_view data) {
    while (!data.empty()) {
        const void* nl = std::memchr(data.data(), '\n', data.size());
        if (!nl) {
            // A length equal to the bound passes: with a bound of 10, 6 bytes held and 4 more are
            // kept, 5 more fail.
            if (partial_.size() + data.size() > maxLine_) return tooLong();
            partial_.append(data);
            return {};
        }
        const size_t n = static_cast<const char*>(nl) - data.data();
        Result<> r;
        if (partial_.empty()) {
            r = onLine_(data.substr(0, n));
        } else {
            if (partial_.size() + n > maxLine_) return tooLong();
            partial_.append(data.substr(0, n));
            r = onLine_(partial_);
            partial_.clear();
        }
        if (!r) return r;
        // The line feed goes too, so "a\n\nb" delivers "a" and an empty line, and "b" is held.
        data.remove_prefix(n + 1);
    }
    return {};
}

Result<> LineSplitter::Finish() {
    if (partial_.empty()) return {};
    std::string last = std::move(partial_);
    partial_.clear();
    return onLine_(last);
}

Result<> LineSplitter::tooLong() const {
    // The largest unit that divides evenly is used: 1572864 is no whole number of MiB and reads
    // "1536 KiB".
    if (maxLine_ % (1 << 20) == 0) return Fail("line longer than " + std::to_string(maxLine_ >> 20) + " MiB");
    if (maxLine_ % (1 << 10) == 0) return Fail("line longer than " + std::to_string(maxLine_ >> 10) + " KiB");
    return Fail("line longer than " + std::to_string(maxLine_) + " bytes");
}

}  // namespace debcache
