// claim_device of libortolan on arbitrary INQUIRY data and device answers.
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "claim_input.h"
#include "plugins/clariion/clariion.h"

namespace {

const std::vector<fuzzin::Command> kCommands = {
    {fuzzin::Kind::mode, 0x26}, // SP Report
    {fuzzin::Kind::mode, 0x2b}, // Unit Configuration
    {fuzzin::Kind::vpd, 0x83},  // device identification
    {fuzzin::Kind::vpd, 0x80},  // unit serial number
};

const char *const kKeys[6] = {DDL_ATTR_CAB_SERIAL_NO, DDL_ATTR_LUN_SERIAL_NO,
                              DDL_ATTR_REVISION,      DDL_ATTR_SCSI_VERSION,
                              DDL_ATTR_LUN_OWNER,     DDL_ATTR_PORT_SERIAL_NO};

fuzzin::ProfileFile *profile;

// CAB_SERIAL_NO, LUN_SERIAL_NO, REVISION, SCSI_VERSION, LUN_OWNER,
// PORT_SERIAL_NO.
void check_values(const fuzzin::Values &v, const uint8_t *inq) {
    using fuzzin::expect;
    expect(v[0].size() <= 32, "cabinet serial longer than 32 characters");
    expect(v[1].size() == 16 || v[1].size() == 15 ||
               (v[1].size() == 32 && fuzzin::is_hex(v[1], true)),
           "logical-unit serial is neither the 16 bytes as text nor hexadecimal");
    expect(v[2] == fuzzin::revision_of(inq), "revision");
    expect(v[3] == fuzzin::scsi_version_of(inq), "SCSI version");
    expect(v[4] == "Y" || v[4] == "N", "owner");
    // The cabinet serial up to its first blank, then the SP's letter (which
    // is a NUL, ending the text, for SP number 0xbf).
    const std::string prefix = v[0].substr(0, v[0].find(' '));
    expect(v[5].compare(0, prefix.size(), prefix) == 0 &&
               (v[5].size() == prefix.size() + 1 || v[5].size() == prefix.size()),
           "port serial is not the cabinet serial's first word and a letter");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    profile = new fuzzin::ProfileFile;
    // The trace counts as open on /dev/null: every trace line is still
    // composed and written, but the shared trace file is never opened,
    // whatever other programs put at its path meanwhile.  ZQ_FUZZ_TRACE
    // names a file to keep the lines in instead, to look at one input.
    const char *keep = getenv("ZQ_FUZZ_TRACE");
    DbgFd = keep ? open(keep, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                 : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (DbgFd < 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzin::Decoded in = fuzzin::decode(data, size, kCommands);
    if (in.options & fuzzin::kForceMatch)
        memcpy(in.inq + 8, "DGC     ", 8);
    profile->write(in.profile);

    // Exactly the 48 bytes the contract promises, so that a read past them
    // is caught.
    unsigned char *inq = static_cast<unsigned char *>(malloc(fuzzin::kInqLen));
    memcpy(inq, in.inq, fuzzin::kInqLen);
    ddl_device dev{};
    if (in.options & fuzzin::kUnterminatedName)
        memset(dev.dev_name, 'd', sizeof dev.dev_name);
    else
        strcpy(dev.dev_name, profile->path());
    dev.inq_data = inq;
    dev.dev_path = dev.dev_name;

    fuzzin::claim_and_check(claim_device, dev, kKeys, check_values);
    free(inq);
    return 0;
}
