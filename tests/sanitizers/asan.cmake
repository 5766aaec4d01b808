# Initial cache for the AddressSanitizer + UndefinedBehaviorSanitizer build
# (cmake -C). The runtimes are linked statically so that both share one
# report machinery: only then does UBSan honour log_path next to ASan, which
# the CI step relies on to find reports of child processes.
set(CMAKE_CXX_FLAGS "-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all" CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS "-fsanitize=address,undefined -static-libasan -static-libubsan" CACHE STRING "")
