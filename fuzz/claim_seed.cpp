// Seed making for fuzz/make-seeds.
//   claim_seed ortolan|wigeon OPTIONS PROFILE OUT
//       the claim target's input that answers as PROFILE does
//   claim_seed answer CDB PROFILE OUT
//       PROFILE's answer to the 6-byte CDB (12 hexadecimal digits)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "claim_input.h"
#include "passthrough/scsi_profile.h"

// Exit status is 2 for bad usage or an unknown mode, and 1 when a file cannot be used or the
// profile refuses the CDB.
int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: claim_seed ortolan|wigeon|answer OPTIONS|CDB PROFILE OUT\n");
        return 2;
    }
    std::ifstream in(argv[3], std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that did not open has failed without reaching its end; an empty one passes and gives
    // an empty profile.
    if (!in.good() && !in.eof()) {
        perror(argv[3]);
        return 1;
    }
    using fuzzin::Kind;
    std::vector<fuzzin::Command> commands;
    std::vector<uint8_t> seed;
    if (strcmp(argv[1], "answer") == 0) {
        unsigned char cdb[6] = {};
        // Stops at the first incomplete pair, leaving the other bytes zero: "12018" gives 12 01 00
        // 00 00 00.
        for (int i = 0; i < 6 && argv[2][2 * i] && argv[2][2 * i + 1]; ++i) {
            const char two[3] = {argv[2][2 * i], argv[2][2 * i + 1], '\0'};
            cdb[i] = static_cast<unsigned char>(strtoul(two, nullptr, 16));
        }
        unsigned char buf[255] = {};
        scsi_profile_reply reply{};
        // Leaves before OUT is opened, so a refused command neither creates nor empties it.
        if (scsi_profile_answer(text.data(), text.size(), 1, cdb, 6, buf, sizeof buf, &reply) != 0)
            return 1;
        seed.assign(buf, buf + reply.transferred);
    } else {
        // These lists must match kCommands of the target in content and order, because the seed
        // does not say which command an answer is for.
        if (strcmp(argv[1], "ortolan") == 0)
            commands = {
                {Kind::mode, 0x26}, {Kind::mode, 0x2b}, {Kind::vpd, 0x83}, {Kind::vpd, 0x80}};
        else if (strcmp(argv[1], "wigeon") == 0)
            commands = {{Kind::vpd, 0x83}, {Kind::vpd, 0xd0}};
        else
            return 2;
        // Base 0 takes decimal, octal or 0x forms, and only the low byte is kept: 0x05 sets
        // kForceMatch and kInquiryRecord.
        seed = fuzzin::encode_from_profile(text, commands,
                                           static_cast<uint8_t>(strtoul(argv[2], nullptr, 0)));
    }
    std::ofstream out(argv[4], std::ios::binary);
    out.write(reinterpret_cast<const char *>(seed.data()),
              static_cast<std::streamsize>(seed.size()));
    return out.good() ? 0 : 1;
}
