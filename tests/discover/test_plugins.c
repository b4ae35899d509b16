/* Plug-ins that misbehave, for the host's tests. */
#include "zqscsi/ddl_plugin.h"

#include <string.h>

#if defined(TEST_PLUGIN_KEYS)
static char *descriptors[] = {"VID=KEYS", "PID=TEST", "ATYPE=A/A", "ANAME=KEYS-TEST", 0};
#elif defined(TEST_PLUGIN_GLOB_VENDOR)
/* A vendor whose bytes a udev pattern or a rule's quoting would read
 * specially, padded as the INQUIRY field is; it claims nothing. */
static char *descriptors[] = {"VID=G*?[|]\"  ", "PID=", "ATYPE=A/A", "ANAME=GLOB-TEST", 0};
#else
static char *descriptors[] = {"VID=ODD", "PID=TEST", "ATYPE=A/A", "ANAME=ODD-TEST", 0};
#endif

#ifndef TEST_PLUGIN_NOISY
__attribute__((visibility("default"))) void vendor_info(char ***d) {
    *d = descriptors;
}
#endif

#ifdef TEST_PLUGIN_ODD
/* Vendor "ODD": a result outside the contract.  Vendor "NULL": claimed,
 * but no list.  Anything else: not claimed. */
__attribute__((visibility("default"))) int claim_device(ddl_device *dev, char ***attrs) {
    (void)attrs;
    if (memcmp(dev->inq_data + 8, "ODD ", 4) == 0)
        return 7;
    if (memcmp(dev->inq_data + 8, "NULL", 4) == 0)
        return DDL_CLAIMED;
    return DDL_NOT_CLAIMED;
}
#endif

#ifdef TEST_PLUGIN_SHORT_OF_FDS
#include <stdlib.h>
#include <unistd.h>

#include "zqscsi/zqscsi.h"

/* Reads the path through the host's support library only after taking
 * every free descriptor, so that the read fails for want of one; like
 * libwigeon, it reports a read that fails as a disk it does not claim. */
__attribute__((visibility("default"))) int claim_device(ddl_device *dev, char ***attrs) {
    int held[4096];
    int n = 0;
    (void)attrs;
    while (n < 4096 && (held[n] = dup(0)) >= 0)
        ++n;
    int len = 0;
    unsigned char *buf = 0;
    int rc = do_inquiry(dev->dev_path, 0, 0, 0, &len, &buf);
    while (n > 0)
        close(held[--n]);
    if (rc == 0)
        free(buf);
    return DDL_NOT_CLAIMED;
}
#endif

#ifdef TEST_PLUGIN_GLOB_VENDOR
__attribute__((visibility("default"))) int claim_device(ddl_device *dev, char ***attrs) {
    (void)dev;
    (void)attrs;
    return DDL_NOT_CLAIMED;
}
#endif

#ifdef TEST_PLUGIN_NOISY
#include <stdio.h>
#include <unistd.h>

/* Prints on standard output at every turn, through stdio and the
 * descriptor, on loading, when asked what it serves, on each claim and at
 * exit; claims nothing. */
static void say(const char *when) {
    char line[64];
    int n = snprintf(line, sizeof line, "NOISE-WRITE %s\n", when);
    printf("NOISE-STDIO %s\n", when);
    if (write(1, line, (size_t)n) < 0)
        return;
}

__attribute__((constructor)) static void noisy_load(void) {
    say("load");
}

__attribute__((destructor)) static void noisy_unload(void) {
    say("exit");
}

__attribute__((visibility("default"))) void vendor_info(char ***d) {
    say("vendor_info");
    *d = descriptors;
}

__attribute__((visibility("default"))) int claim_device(ddl_device *dev, char ***attrs) {
    (void)dev;
    (void)attrs;
    say("claim");
    fflush(stdout);
    return DDL_NOT_CLAIMED;
}
#endif

#ifdef TEST_PLUGIN_CRASH
#include <signal.h>
#include <stdlib.h>

/* Dies of the signal DDL_TEST_CRASH_SIGNAL names (a number; SIGSEGV by
 * default, from a real fault) where DDL_TEST_CRASH says: "load" (in its
 * constructor) or "claim" (in claim_device). */
static int *volatile nowhere; /* null, and the compiler cannot know it */

static void crash_if(const char *when) {
    const char *at = getenv("DDL_TEST_CRASH");
    if (!at || strcmp(at, when) != 0)
        return;
    const char *sig = getenv("DDL_TEST_CRASH_SIGNAL");
    if (sig && atoi(sig) != SIGSEGV) {
        raise(atoi(sig));
        return;
    }
    *nowhere = 1;
}

__attribute__((constructor)) static void crash_load(void) {
    crash_if("load");
}

__attribute__((visibility("default"))) int claim_device(ddl_device *dev, char ***attrs) {
    (void)dev;
    (void)attrs;
    crash_if("claim");
    return DDL_NOT_CLAIMED;
}
#endif

#ifdef TEST_PLUGIN_BARRIER
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

/* Holds each claim until DDL_TEST_BARRIER claims are in flight at once,
 * then lets that group go together; claims nothing.  A group that does
 * not fill within a minute breaks the barrier: that claim and every one
 * after it fail (DDL_CLAIM_ERROR) at once, so that a scheduler that keeps
 * workers idle fails its test instead of hanging it. */
static pthread_mutex_t barrier_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t barrier_cv = PTHREAD_COND_INITIALIZER;
static unsigned barrier_in, barrier_generation;
static int barrier_broken;

__attribute__((visibility("default"))) int claim_device(ddl_device *dev, char ***attrs) {
    (void)dev;
    (void)attrs;
    const char *n_text = getenv("DDL_TEST_BARRIER");
    unsigned n = n_text ? (unsigned)atoi(n_text) : 1;
    pthread_mutex_lock(&barrier_lock);
    unsigned generation = barrier_generation;
    if (++barrier_in >= n) {
        barrier_in = 0;
        ++barrier_generation;
        pthread_cond_broadcast(&barrier_cv);
    }
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 60;
    while (!barrier_broken && generation == barrier_generation)
        if (pthread_cond_timedwait(&barrier_cv, &barrier_lock, &until) == ETIMEDOUT) {
            barrier_broken = 1;
            pthread_cond_broadcast(&barrier_cv);
        }
    int rc = barrier_broken ? DDL_CLAIM_ERROR : DDL_NOT_CLAIMED;
    pthread_mutex_unlock(&barrier_lock);
    return rc;
}
#endif

#ifdef TEST_PLUGIN_KEYS
#include "zqscsi/zqscsi.h"

/* Claims vendor "KEYS" with attribute keys whose udev names collide: a
 * LUN-OWNER=Y listed before the real LUN_OWNER=N, and values that need
 * udev's escapes. */
__attribute__((visibility("default"))) int claim_device(ddl_device *dev, char ***attrs) {
    if (memcmp(dev->inq_data + 8, "KEYS", 4) != 0)
        return DDL_NOT_CLAIMED;
    static const char *const kv[][2] = {{"LUN-OWNER", "Y"},
                                        {"CAB_SERIAL_NO", "CAB 1/a"},
                                        {"LUN_SERIAL_NO", "LUN\\7"},
                                        {"LUN_OWNER", "N"}};
    char *pair[4] = {0};
    char **list = 0;
    int rc = DDL_CLAIM_ERROR;
    int ok = 1;
    for (int i = 0; i < 4; ++i)
        ok = ok && nv_set_value(&pair[i], kv[i][0], kv[i][1]) == 0;
    if (ok && nv_create_list(&list, pair[0], pair[1], pair[2], pair[3], (char *)0) >= 0) {
        *attrs = list;
        rc = DDL_CLAIMED;
    }
    for (int i = 0; i < 4; ++i)
        if (pair[i])
            nv_free(pair[i]);
    return rc;
}
#endif
