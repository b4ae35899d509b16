// A /tmp of the test program's own.  libortolan traces to a fixed path in
// /tmp, and every process on the machine that loads it (an administrator's
// scan, udev running export, another tree's tests or benchmarks) appends
// there while a file stands at that path.  The lock in trace_path.h holds
// back only the tests; a mount namespace holds back everything else.
#pragma once

#include <string>

namespace zqt {

// Moves this process into a mount namespace of its own (through a user
// namespace when not root) whose /tmp is a fresh tmpfs: the trace path and
// its lock there are this process's alone, and the processes it starts
// share them.  Each folder and symbolic link the machine's /tmp held is
// bound back at its own path (a tree checked out or built in /tmp stays
// where it was); other kinds of entry, and the trace path's own names, are
// left behind.
//
// Must run before the program starts a thread.  Returns "" once /tmp is
// private, else why it is not; the process then goes on with the
// machine's /tmp (under qemu-user as a user other than root, on a kernel
// that refuses user namespaces).  Setting ZQ_TEST_SHARED_TMP to a non-empty value asks for
// that fallback, to run it where namespaces work.
std::string make_tmp_private();

// A descriptor of the mount namespace the program started in, once its
// /tmp is its own (for a child that stands for another process of the
// machine); -1 otherwise.
int machine_mount_namespace();

} // namespace zqt
