// claim_device of libwigeon on arbitrary INQUIRY data and device answers.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "claim_input.h"
#include "zqscsi/host_hooks.h"
#include "zqscsi/zqscsi.h"

namespace {

const std::vector<fuzzin::Command> kCommands = {
    {fuzzin::Kind::vpd, 0x83}, // device identification
    {fuzzin::Kind::vpd, 0xd0}, // cabinet serial number
};

const char *const kKeys[6] = {DDL_ATTR_ATYPE,    DDL_ATTR_CAB_SERIAL_NO, DDL_ATTR_LUN_SERIAL_NO,
                              DDL_ATTR_REVISION, DDL_ATTR_SCSI_VERSION,  DDL_ATTR_LUN_OWNER};

fuzzin::ProfileFile *profile;

// ATYPE, CAB_SERIAL_NO, LUN_SERIAL_NO, REVISION, SCSI_VERSION, LUN_OWNER.
void check_values(const fuzzin::Values &v, const uint8_t *inq) {
    using fuzzin::expect;
    expect(v[0] == "A/P" || v[0] == "A/PF", "array type");
    expect(v[1].size() == 32 && fuzzin::is_hex(v[1], false), "cabinet serial is not 32 hex digits");
    expect(v[2] == fuzzin::field_text(inq + 36, 12), "logical-unit serial");
    expect(v[3] == fuzzin::revision_of(inq), "revision");
    expect(v[4] == fuzzin::scsi_version_of(inq), "SCSI version");
    expect(v[5] == "Y" || v[5] == "N", "owner");
}

} // namespace

namespace {
int drop_message(const char *, size_t, int) {
    return 1;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    profile = new fuzzin::ProfileFile;
    // Messages are formatted as usual and taken by a sink that drops them
    // (ddlmsg uses no file but a regular one, so /dev/null would send them
    // to the standard error stream).
    unsetenv(ZQ_DEBUG_FILE_ENV);
    zq_set_message_sink(drop_message);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzin::Decoded in = fuzzin::decode(data, size, kCommands);
    if (in.options & fuzzin::kForceMatch) {
        memcpy(in.inq + 8, "LSI     ", 8);
        memcpy(in.inq + 16, "INF-01-00       ", 16);
    }
    profile->write(in.profile);

    unsigned char *inq = static_cast<unsigned char *>(malloc(fuzzin::kInqLen));
    memcpy(inq, in.inq, fuzzin::kInqLen);
    char *path = strdup(profile->path());
    ddl_device dev{};
    strcpy(dev.dev_name, "/dev/unused");
    dev.inq_data = inq;
    dev.dev_path = path;

    fuzzin::claim_and_check(claim_device, dev, kKeys, check_values);
    free(path);
    free(inq);
    return 0;
}
