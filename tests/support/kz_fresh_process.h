// Checks of what a process reads or builds only once (its environment at first use, a
// singleton's first state) run in a fresh copy of the test program: GoogleTest starts the
// program again for the current test alone, which runs up to this call and then the body.
// The body's failed expectations are printed by the copy and fail the test here. Nothing the
// body changes (environment, singletons) reaches the other tests.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <string>

namespace kz_fresh_process {

// In the copy: runs the body, prints what failed, exits 1 on a failure.
template <typename Body>
[[noreturn]] void RunBodyAndExit(Body &body)
{
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter catcher(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        body();
    }
    bool failed = false;
    for (int i = 0; i < results.size(); i++) {
        const ::testing::TestPartResult &r = results.GetTestPartResult(i);
        if (r.failed()) {
            failed = true;
            fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
        }
    }
    std::exit(failed ? 1 : 0);
}

} // namespace kz_fresh_process

template <typename Body>
void KzExpectInFreshProcess(Body body)
{
    // Re-executes the program rather than forking this one; the program's own style is kept
    // for its other death tests.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(kz_fresh_process::RunBodyAndExit(body), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}
