/*
 * Turns SCSI sense data, statuses and CDBs into text through libsgutils2, formatting in stack
 * buffers that are copied into the returned strings.
 */
#include "host/engine/sense_words.h"

#include <cstdio>
#include <cstring>
#include <scsi/sg_lib.h>

#include "host/engine/path_report.h"

namespace ddl {

std::string sense_key_words(int key) {
    char buf[80];
    return sg_get_sense_key_str(key, sizeof buf, buf);
}

std::string asc_words(int asc, int ascq) {
    char buf[160];
    std::string s = sg_get_asc_ascq_str(asc, ascq, sizeof buf, buf);
    // Its lead-in says what the words are; the line around them says it too.
    constexpr std::string_view kLead = "Additional sense: ";
    if (s.starts_with(kLead))
        s.erase(0, kLead.size());
    return s;
}

std::string with_sense_words(const std::string &line, const uscsi_result &r) {
    char number[40];
    std::snprintf(number, sizeof number, ", ASC 0x%02x, ASCQ 0x%02x", r.asc, r.ascq);
    // The search text has to match the pass-through's wording exactly, two lower-case hex digits
    // each: 04h/1Bh is looked for as ", ASC 0x04, ASCQ 0x1b". A line without it is returned
    // unchanged.
    std::size_t at = line.find(number);
    if (r.outcome != USCSI_STATUS || !r.has_sense || at == std::string::npos)
        return line;
    std::string words = asc_words(r.asc, r.ascq);
    // Only ASCII letters change, whatever the locale; the codes are added afterwards, so their "h"
    // stays small.
    for (char &c : words)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    char codes[16];
    std::snprintf(codes, sizeof codes, " (%02Xh/%02Xh)", r.asc, r.ascq);
    return line.substr(0, at) + ", " + words + codes + line.substr(at + std::strlen(number));
}

std::string status_words(int status) {
    char buf[80];
    sg_get_scsi_status_str(status, sizeof buf, buf);
    return buf;
}

std::string command_words(const unsigned char *cdb, std::size_t len) {
    if (!cdb || len == 0)
        return "(no CDB)";
    char buf[80];
    sg_get_command_name(cdb, -1, sizeof buf, buf);
    return buf;
}

std::string failure_text(const std::string &path, int rc, const char *command) {
    const uscsi_result *last = uscsi_last_result();
    // The last result explains this failure only if it maps to the same errno; otherwise rc came
    // from elsewhere and is worded by itself.
    if (uscsi_result_errno(last) == rc) {
        char text[512];
        uscsi_result_text(last, path.c_str(), text, sizeof text);
        return with_sense_words(text, *last);
    }
    return std::string(command) + " failed: " + errno_text(rc);
}

} // namespace ddl
