#pragma once
// Standard output carries the rule lines and the access log; standard error
// the server's notes and panics.
//
// Standard output is written by a thread of its own (LogWriter): a reader
// that stops reading, or goes away, never holds up the event loops. Texts
// come out whole, in the order of the calls that wrote them. Standard error
// is written at once, one write(2) per call (repeated only if the kernel
// takes part of it), so lines of concurrent notes never tear.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace debcache {

void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

// Texts for standard output that never reached it: the queue was full while
// the reader did not read, or the reader had gone.
uint64_t StdoutLinesDropped();

// Waits until what was written to standard output so far is out, at most
// timeout. Returns whether it is.
bool FlushStdout(std::chrono::milliseconds timeout);

// Writes "panic: <text>\n" to standard error and ends the process with status 2,
// without running destructors under the feet of the event-loop threads.
[[noreturn]] void Panic(std::string_view text);

}  // namespace debcache
