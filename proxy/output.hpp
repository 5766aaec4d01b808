#pragma once
// Standard output and standard error are shared by every thread: each call
// here is one unbuffered write(2) (repeated only if the kernel takes part of
// it), so lines of concurrent requests never tear.

#include <string_view>

namespace debcache {

void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

// Writes "panic: <text>\n" to standard error and ends the process with status 2,
// without running destructors under the feet of the event-loop threads.
[[noreturn]] void Panic(std::string_view text);

}  // namespace debcache
