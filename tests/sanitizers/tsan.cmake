# Initial cache for the ThreadSanitizer build (cmake -C).
set(CMAKE_CXX_FLAGS "-fsanitize=thread -fno-omit-frame-pointer" CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS "-fsanitize=thread" CACHE STRING "")
# The build type's flags without NDEBUG: the assertions of the thread
# contract (loop_affinity.hpp) are what these runs are for.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g" CACHE STRING "")
