#pragma once
// A property that failed ends the run like a crash, so libFuzzer keeps the input.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                     \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                         \
        }                                                                                         \
    } while (false)

// Marks a harness's own code (turning fuzz bytes into inputs, writing results
// back): left without coverage, its branches are not progress and its
// instrumentation only slows each run.
#define INPUT_ONLY __attribute__((no_sanitize("coverage")))
