// A host that exports support routines of its own (here: stand-ins that
// fail and count) must not take over libortolan's calls: the plug-in binds
// them to its own copy.
#include <cerrno>
#include <cstdarg>
#include <gtest/gtest.h>

#include "harness.h"
#include "test_util.h"
#include "zqscsi/zqscsi.h"

namespace {
int host_calls = 0;
}

extern "C" {
int do_inquiry(const char *, int, int, int, int *, unsigned char **) {
    return ++host_calls, EIO;
}
int do_mode_sense_raw(const char *, int, int, int, int *, unsigned char **) {
    return ++host_calls, EIO;
}
int nv_set_value(char **, const char *, const char *) {
    return ++host_calls, -1;
}
int nv_create_list(char ***, ...) {
    return ++host_calls, -1;
}
void nv_free(void *) {
    ++host_calls;
}
void strcpy_nb(const void *, char *dst, int) {
    ++host_calls, dst[0] = '\0';
}
int bascii_copy(char *, const unsigned char *, int, int) {
    return ++host_calls, -1;
}
}

using namespace ortolan_test;

TEST(Interposition, PluginCallsItsOwnSupportRoutines) {
    Plugin &p = plugin();
    TracePath trace;
    trace.make_file();
    p.CloseDbgTempFile();
    zqt::TempDir dir;
    const std::string dev = dir.file("dgc.prof");
    zqt::write_file(dev, Disk{}.profile());
    Host host(dev);

    Outcome o = run_claim(p, host.dev);
    EXPECT_EQ(o.rc, DDL_CLAIMED);
    EXPECT_EQ(o.attrs,
              attrs("APM00012345678", "600601F0A1B2C3D4", "0428", "4", "Y", "APM00012345678B"));
    EXPECT_EQ(o.leaked, 0);
    EXPECT_EQ(host_calls, 0);
    EXPECT_NE(trace.text().find("(Claimed)\n"), std::string::npos);
    p.CloseDbgTempFile();
}
