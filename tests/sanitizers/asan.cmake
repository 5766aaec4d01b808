# Initial cache for the AddressSanitizer + UndefinedBehaviorSanitizer build
# (cmake -C). The runtimes are linked statically so that both share one
# report machinery: only then does UBSan honour log_path next to ASan, which
# the CI step relies on to find reports of child processes.
#
# UBSan's vptr check is left out: to read a vtable it has not seen before it
# first probes the memory through a pipe, and in a process that has run out
# of file descriptors (the accept-retry test makes the server do so on
# purpose) the pipe fails and every such read is reported as an invalid vptr.
set(CMAKE_CXX_FLAGS "-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer -fno-sanitize-recover=all" CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS "-fsanitize=address,undefined -static-libasan -static-libubsan" CACHE STRING "")
# The build type's flags without NDEBUG: the assertions of the thread
# contract (loop_affinity.hpp) are what these runs are for.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g" CACHE STRING "")
