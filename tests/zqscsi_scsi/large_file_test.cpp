// Files larger than a 32-bit offset can address: where off_t or ino_t
// would be 32 bits, fstat fails with EOVERFLOW and a read would end with
// that error instead of the answer the file's content calls for.
#include "fault_alloc.h"
#include "passthrough/scsi_profile.h"
#include "test_util.h"
#include "zqscsi/zqscsi.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Writes head, then extends the file to size bytes with a hole.  The
// 64-bit call, so that the file is made whatever width off_t has here.
bool make_sparse(const std::string &path, const std::string &head, int64_t size) {
    zqt::write_file(path, head);
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ftruncate64(fd, static_cast<off64_t>(size)) == 0;
    close(fd);
    return ok;
}

TEST(LargeFiles, AnswerByTheirContentNotByAnOverflow) {
    constexpr int64_t kBeyond32Bits = int64_t{3} << 30; // 3 GiB, past INT32_MAX
    struct Case {
        const char *what;
        const char *head;
        int64_t size;
        int expect;
    };
    const Case cases[] = {
        {"profile just over the size limit", SCSI_PROFILE_MAGIC "\n", SCSI_PROFILE_MAX_SIZE + 1,
         EINVAL},
        {"profile past a 32-bit offset", SCSI_PROFILE_MAGIC "\n", kBeyond32Bits, EINVAL},
        {"other file past a 32-bit offset", "just text\n", kBeyond32Bits, ENOTTY},
        // Where size_t is 32 bits the size must not be narrowed before the
        // limit is compared: 4 GiB + 58 would read as 58 bytes of profile.
        {"profile of 4 GiB and a whole profile's worth",
         SCSI_PROFILE_MAGIC "\ninquiry 00 00 05 12 1f 00 00 00 \"DGC     \"\n",
         (int64_t{1} << 32) + 58, EINVAL},
    };
    zqt::TempDir dir;
    for (const Case &c : cases) {
        const std::string path = dir.file("big");
        if (!make_sparse(path, c.head, c.size))
            GTEST_SKIP() << "cannot make a sparse file of " << c.size << " bytes in " << dir.path();
        const int fds = zqt::open_fd_count();
        int len = -7;
        unsigned char *buf = nullptr;
        long leaked;
        int rc;
        {
            zqt::HeapProbe probe;
            rc = do_inquiry(path.c_str(), 0, 0, ZQ_O_RDONLY, &len, &buf);
            leaked = probe.leaked();
        }
        EXPECT_EQ(rc, c.expect) << c.what << ": " << strerror(rc);
        EXPECT_EQ(buf, nullptr) << c.what;
        EXPECT_EQ(leaked, 0) << c.what;
        char msg[256];
        EXPECT_EQ(scsi_profile_check(path.c_str(), msg, sizeof msg), -1) << c.what;
        EXPECT_EQ(std::string(msg), path + ": " SCSI_PROFILE_TOO_LARGE) << c.what;
        EXPECT_EQ(zqt::open_fd_count(), fds) << c.what;
        free(buf);
        unlink(path.c_str());
    }
}

} // namespace
