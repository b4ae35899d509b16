#include "fake_uscsi.h"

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

extern "C" int uscsi_ioctl(int fd, int request, struct uscsi_cmd *cmd) {
    fake::events.push_back(request == USCSICMD ? "ioctl" : "ioctl?");
    const unsigned char *cdb = reinterpret_cast<const unsigned char *>(cmd->uscsi_cdb);
    fake::commands.push_back({fd, *cmd, fake::Bytes(cdb, cdb + 16)});
    size_t i = fake::commands.size() - 1;
    fake::Reply r = i < fake::replies.size() ? fake::replies[i] : fake::Reply{};
    if (r.rc == -1) {
        errno = r.err;
        return -1;
    }
    if (!r.data.empty())
        memcpy(cmd->uscsi_bufaddr, r.data.data(), std::min(r.data.size(), cmd->uscsi_buflen));
    return r.rc;
}

extern "C" int uscsi_close(int fd) {
    fake::events.push_back("close");
    fake::closes.push_back(fd);
    errno = fake::kCloseErrno;
    return 0;
}
