#include "fake_uscsi.h"

#include "passthrough/transport_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fake {

std::vector<std::string> events;
std::vector<std::string> open_paths;
std::vector<int> open_flags;
std::vector<Command> commands;
std::vector<int> closes;
int open_errno = 0;
std::vector<Reply> replies;

void reset() {
    events.clear();
    open_paths.clear();
    open_flags.clear();
    commands.clear();
    closes.clear();
    open_errno = 0;
    replies.clear();
}

} // namespace fake

extern "C" int uscsi_open(const char *path, int flags) {
    fake::events.push_back("open");
    fake::open_paths.push_back(path);
    fake::open_flags.push_back(flags);
    if (fake::open_errno) {
        errno = fake::open_errno;
        return -1;
    }
    return fake::kFd;
}

namespace {

// The fake's back end: every command goes through the real uscsi_ioctl
// front, which hands it here and takes its errno from the result.
void fake_execute(int fd, const struct stat *, const struct timespec *, struct uscsi_cmd *cmd,
                  struct uscsi_result *res) {
    fake::events.push_back("ioctl");
    const unsigned char *cdb = reinterpret_cast<const unsigned char *>(cmd->uscsi_cdb);
    fake::commands.push_back({fd, *cmd, fake::Bytes(cdb, cdb + 16)});
    size_t i = fake::commands.size() - 1;
    fake::Reply r = i < fake::replies.size() ? fake::replies[i] : fake::Reply{};
    if (r.rc == -1) {
        res->outcome = USCSI_OS_ERROR;
        res->os_error = r.err;
        return;
    }
    if (!r.data.empty())
        memcpy(cmd->uscsi_bufaddr, r.data.data(), std::min(r.data.size(), cmd->uscsi_buflen));
    res->outcome = USCSI_OK;
}

const uscsi_backend kFakeBackend = {"fake", fake_execute};

// In place from the start: the tests never reach a real descriptor.
const bool installed = (uscsi_backend_override(&kFakeBackend), true);

} // namespace

extern "C" int uscsi_close(int fd) {
    fake::events.push_back("close");
    fake::closes.push_back(fd);
    errno = fake::kCloseErrno;
    return 0;
}
