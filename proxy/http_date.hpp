#pragma once
// Times as the proxy writes them: the Date header of every response and the
// stamp in front of its notes on standard error.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace debcache {

// The current time as an IMF-fixdate ("Sun, 20 Dec 2026 00:51:00 GMT").
// The text lives in a per-thread buffer that stays valid until this thread's
// next call, so copy it before handing it to another thread.
std::string_view HttpDateNow();

// t as an IMF-fixdate, always in GMT with English names whatever the locale.
std::string FormatHttpDate(std::time_t t);

// An IMF-fixdate back to its time; nullopt for any other text. The obsolete
// forms that RFC 9110 still asks recipients to read are read too (RFC 850's
// "Sunday, 06-Nov-94 08:49:37 GMT" and asctime's "Sun Nov  6 08:49:37 1994").
std::optional<std::time_t> ParseHttpDate(std::string_view text);

// The local time as "2026/12/20 00:51:00 " (with the trailing space), the
// prefix of a line on standard error.
std::string LocalTimestamp();

}  // namespace debcache
