// The main of the test programs that touch libortolan's trace path: their
// /tmp is their own (private_tmp.h) before GoogleTest starts, so that no
// other process on the machine writes to the trace they read.  Listing
// the tests needs no /tmp of its own.
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "private_tmp.h"

int main(int argc, char **argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    if (!listing) {
        const std::string why = zqt::make_tmp_private();
        if (!why.empty())
            std::fprintf(stderr,
                         "note: the machine's /tmp, not one of this program's own (%s): the "
                         "trace tests hold the trace lock, but other processes may still "
                         "write to the trace they read\n",
                         why.c_str());
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
