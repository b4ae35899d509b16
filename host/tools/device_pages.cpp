/*
 * Decodes the raw bytes of INQUIRY, VPD and MODE SENSE(6) answers into text or JSON, and dumps
 * bytes in hex. The public decoders choose a layout and read it through small helpers that check
 * each offset against what came, so a short answer gives zeros or empty fields rather than a read
 * past the end. The lengths a device states are cut to the data in page_end and mode_layout, and
 * the walks over designators and mode pages rely on those limits. Text and JSON share these walks,
 * so both show the same entries.
 */
#include "host/tools/device_pages.h"

#include <cstdio>
#include <cstring>
#include <scsi/sg_lib.h>

#include "host/engine/escape.h"

namespace ddl {

namespace {

using ojson = nlohmann::ordered_json;

// Two lower-case digits a byte, high half first, with no separator: the bytes 0x0a 0xff give
// "0aff".
std::string hex(Bytes b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * b.size());
    for (unsigned char c : b) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0xf];
    }
    return out;
}

// A fixed-width ASCII field without its trailing blanks.
std::string field(Bytes data, std::size_t at, std::size_t len) {
    if (at >= data.size())
        return "";
    // A field that the data ends inside is cut, not dropped: with 20 bytes, the 16-byte field at
    // 16 gives its first 4. Trailing NULs go as blanks do, while leading blanks stay.
    std::size_t n = std::min(len, data.size() - at);
    std::string s(reinterpret_cast<const char *>(data.data() + at), n);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.pop_back();
    return s;
}

std::string pdt_words(int pdt) {
    char buf[64];
    // The name is copied into the returned string before buf goes out of scope.
    return sg_get_pdt_str(pdt, sizeof buf, buf);
}

// A code's name, or its number where libsgutils2 has none.
std::string or_number(const char *name, int v) {
    if (name)
        return name;
    char buf[32];
    std::snprintf(buf, sizeof buf, "reserved [0x%x]", static_cast<unsigned>(v));
    return buf;
}

// A byte that did not come reads as 0 here and in get(), so callers need no length check of their
// own, but a 0 may also mean that the data was short.
bool bit(Bytes d, std::size_t at, int b) {
    return at < d.size() && ((d[at] >> b) & 1);
}

unsigned get(Bytes d, std::size_t at) {
    return at < d.size() ? d[at] : 0;
}

// The standard INQUIRY data's fields, in the order of the layout.
struct Flag {
    const char *name;
    std::size_t byte;
    int bit;
};
// One table for both the JSON and the text form, as name, byte and bit, bit 0 being the lowest:
// 3PC is bit 3 of byte 5. A row added here shows in both.
constexpr Flag kFlags[] = {
    {"RMB", 1, 7},    {"LU_CONG", 1, 6}, {"NORMACA", 3, 5}, {"HISUP", 3, 4},   {"SCCS", 5, 7},
    {"ACC", 5, 6},    {"3PC", 5, 3},     {"PROTECT", 5, 0}, {"ENCSERV", 6, 6}, {"MULTIP", 6, 4},
    {"ADDR16", 6, 0}, {"WBUS16", 7, 5},  {"SYNC", 7, 4},    {"CMDQUE", 7, 1},
};

const char *tpgs_words(unsigned tpgs) {
    static const char *const kTpgs[] = {"not supported", "implicit", "explicit",
                                        "implicit and explicit"};
    // The mask lets callers pass byte 5 shifted but with its upper bits still there: 0x90 >> 4 is
    // 9, and 9 & 3 is 1, "implicit". It also keeps the index inside the table.
    return kTpgs[tpgs & 3];
}

ojson standard_json(Bytes d) {
    ojson o = ojson::object();
    // Byte 0 holds two values, the qualifier in the top three bits and the device type in the low
    // five: 0x7f is qualifier 3, type 0x1f.
    o["peripheral_qualifier"] = get(d, 0) >> 5;
    o["peripheral_device_type"] = get(d, 0) & 0x1f;
    o["device_type"] = pdt_words(static_cast<int>(get(d, 0) & 0x1f));
    o["version"] = get(d, 2);
    o["response_data_format"] = get(d, 3) & 0x0f;
    o["additional_length"] = get(d, 4);
    o["tpgs"] = (get(d, 5) >> 4) & 3;
    ojson flags = ojson::object();
    for (const Flag &f : kFlags)
        flags[f.name] = bit(d, f.byte, f.bit);
    o["flags"] = std::move(flags);
    o["vendor"] = field(d, 8, 8);
    o["product"] = field(d, 16, 16);
    o["revision"] = field(d, 32, 4);
    return o;
}

std::string standard_text(Bytes d) {
    char line[160];
    std::string out = "standard INQUIRY:\n";
    std::snprintf(line, sizeof line,
                  "  PQual=%u  PDT=%u (%s)  Version=0x%02x  Response format=%u\n", get(d, 0) >> 5,
                  get(d, 0) & 0x1f, pdt_words(static_cast<int>(get(d, 0) & 0x1f)).c_str(),
                  get(d, 2), get(d, 3) & 0x0f);
    out += line;
    std::snprintf(line, sizeof line, "  Additional length=%u  TPGS=%u (%s)\n", get(d, 4),
                  (get(d, 5) >> 4) & 3, tpgs_words(get(d, 5) >> 4));
    out += line;
    std::string flags = " ";
    for (const Flag &f : kFlags)
        flags += std::string(" ") + f.name + "=" + (bit(d, f.byte, f.bit) ? "1" : "0");
    out += flags + "\n";
    // The text form escapes what the device sent, since it may hold control characters;
    // standard_json stores the fields unescaped.
    out += "  Vendor identification: " + escaped(field(d, 8, 8)) + "\n";
    out += "  Product identification: " + escaped(field(d, 16, 16)) + "\n";
    out += "  Product revision level: " + escaped(field(d, 32, 4)) + "\n";
    // 36 is the end of the last field shown, the revision at 32 with 4 bytes. The note tells the
    // reader that zeros and blanks above may be bytes that never came.
    if (d.size() < 36)
        out += "  (" + std::to_string(d.size()) + " bytes: shorter than the 36 the fields take)\n";
    return out;
}

ojson designator_json(const Designator &x) {
    ojson o = ojson::object();
    o["type"] = x.type;
    o["type_name"] = or_number(sg_get_desig_type_str(x.type), x.type);
    o["code_set"] = x.code_set;
    o["code_set_name"] = or_number(sg_get_desig_code_set_str(x.code_set), x.code_set);
    o["association"] = x.association;
    o["association_name"] = or_number(sg_get_desig_assoc_str(x.association), x.association);
    // The protocol is given only when the PIV bit says that it is valid; null keeps that apart
    // from protocol 0.
    o["protocol_identifier"] = x.piv ? ojson(x.protocol) : ojson(nullptr);
    o["value"] = x.value;
    return o;
}

// The end of the page as an offset from the start of d: the 4-byte header plus the big-endian
// length in bytes 2 and 3, but never past the data. A length of 0x000c gives 16, or 12 if only 12
// bytes came.
std::size_t page_end(Bytes d) {
    std::size_t len = 4 + ((get(d, 2) << 8) | get(d, 3));
    return std::min(len, d.size());
}

ojson vpd_json(Bytes d, int page) {
    ojson o = ojson::object();
    o["page"] = page;
    o["page_length"] = (get(d, 2) << 8) | get(d, 3);
    std::size_t end = page_end(d);
    // subspan(4) needs at least 4 bytes to be there, hence the size test first; a shorter answer
    // gets an empty body.
    Bytes body = d.size() > 4 ? d.subspan(4, end > 4 ? end - 4 : 0) : Bytes();
    // The page asked for picks the decoder, not the page code in the data. A page without a
    // decoder yields just its number and length.
    if (page == 0x00) {
        ojson pages = ojson::array();
        for (unsigned char c : body)
            pages.push_back(c);
        o["supported_pages"] = std::move(pages);
    } else if (page == 0x80) {
        o["serial_number"] = field(d, 4, body.size());
    } else if (page == 0x83) {
        bool truncated = false;
        ojson list = ojson::array();
        for (const Designator &x : designators(d, truncated))
            list.push_back(designator_json(x));
        o["designators"] = std::move(list);
        o["truncated"] = truncated;
    }
    return o;
}

std::string vpd_text(Bytes d, int page) {
    char line[160];
    std::size_t end = page_end(d);
    std::snprintf(line, sizeof line, "VPD page 0x%02x, page length %u:\n",
                  static_cast<unsigned>(page), (get(d, 2) << 8) | get(d, 3));
    std::string out = line;
    if (page == 0x00) {
        out += "  Supported VPD pages:\n";
        // Indexing d directly is in bounds because end is at most d.size().
        for (std::size_t i = 4; i < end; ++i) {
            std::snprintf(line, sizeof line, "    0x%02x\n", d[i]);
            out += line;
        }
    } else if (page == 0x80) {
        out += "  Unit serial number: " + escaped(field(d, 4, end > 4 ? end - 4 : 0)) + "\n";
    } else if (page == 0x83) {
        bool truncated = false;
        std::vector<Designator> list = designators(d, truncated);
        int n = 0;
        for (const Designator &x : list) {
            std::snprintf(line, sizeof line, "  Designation descriptor %d:\n", ++n);
            out += line;
            out += "    designator type: " + or_number(sg_get_desig_type_str(x.type), x.type) +
                   ",  code set: " + or_number(sg_get_desig_code_set_str(x.code_set), x.code_set) +
                   "\n";
            out += "    association: " +
                   or_number(sg_get_desig_assoc_str(x.association), x.association) + "\n";
            if (x.piv) {
                char proto[64];
                out += std::string("    transport: ") +
                       sg_get_trans_proto_str(x.protocol, sizeof proto, proto) + "\n";
            }
            out += "    value: " + escaped(x.value) + "\n";
        }
        if (truncated)
            out += "  (a descriptor runs past the page's end: the list stops there)\n";
    } else {
        out += "  (no decoder for this page: see the hex dump, -H)\n";
    }
    return out;
}

// MODE SENSE(6): the 4-byte header, block descriptors of 8 bytes, pages.
struct ModeLayout {
    std::size_t data_len; // the bytes the header's length covers, cut to what came
    std::size_t bd_len;
};
ModeLayout mode_layout(Bytes d) {
    // The length in byte 0 does not count that byte itself, hence the 1 added: 0x0b means 12 bytes
    // in all. With no data both members are 0.
    std::size_t len = std::min<std::size_t>(get(d, 0) + 1u, d.size());
    return {len, get(d, 3)};
}

struct ModePage {
    std::size_t at;
    int code, subpage;
    bool ps, spf;
    std::size_t len, header; // parameter bytes, and the page header's
    bool truncated;
};

std::vector<ModePage> mode_pages(Bytes d) {
    ModeLayout l = mode_layout(d);
    std::vector<ModePage> pages;
    // Pages start after the header and the block descriptors: with one descriptor of 8 bytes, at
    // offset 12. If the stated descriptor length runs past the data, the loop does not start and
    // the list is empty.
    std::size_t at = 4 + l.bd_len;
    while (at + 2 <= l.data_len) {
        ModePage p{};
        p.at = at;
        p.ps = bit(d, at, 7);
        p.spf = bit(d, at, 6);
        p.code = d[at] & 0x3f;
        // SPF chooses the header's form: with it, a subpage code and a two-byte length in 4 bytes,
        // else a one-byte length in 2. The loop has checked only 2 bytes, so the longer form needs
        // its own check before bytes 2 and 3 are read.
        if (p.spf) {
            if (at + 4 > l.data_len)
                break;
            p.subpage = d[at + 1];
            p.len = (static_cast<std::size_t>(d[at + 2]) << 8) | d[at + 3];
            p.header = 4;
        } else {
            p.len = d[at + 1];
            p.header = 2;
        }
        // A page that runs past the data is kept with the bytes that came. The header is known to
        // fit, so the subtraction cannot go below zero, and at then lands on data_len, which ends
        // the loop. Callers can therefore take subspan(at + header, len) unchecked.
        p.truncated = at + p.header + p.len > l.data_len;
        if (p.truncated)
            p.len = l.data_len - at - p.header;
        pages.push_back(p);
        at += p.header + p.len;
    }
    return pages;
}

} // namespace

std::string hex_dump(Bytes data) {
    // " 00     00 01 ... 07  08 ... 0f    ASCII", the offset wider past 256 bytes.
    const int width = data.size() > 256 ? 4 : 2;
    std::string out;
    char b[32];
    for (std::size_t at = 0; at < data.size(); at += 16) {
        std::snprintf(b, sizeof b, " %0*zx    ", width, at);
        std::string line = b;
        std::string ascii;
        for (std::size_t i = 0; i < 16; ++i) {
            if (i == 8)
                line += ' ';
            if (at + i < data.size()) {
                unsigned char c = data[at + i];
                std::snprintf(b, sizeof b, " %02x", c);
                line += b;
                ascii += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
            } else {
                // Absent bytes of the last line take the three columns of a printed one, so that
                // its ASCII part stands under the others.
                line += "   ";
            }
        }
        line += "    " + ascii;
        // This also takes off blanks that belong to the data when they end the ASCII part; their
        // 20s still show in the hex part.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line + "\n";
    }
    return out;
}

std::vector<Designator> designators(Bytes page, bool &truncated) {
    // Reset first, so a caller's old value does not matter. It becomes true when a descriptor or
    // the page itself is longer than what came; the descriptors read until then are still
    // returned.
    truncated = false;
    std::vector<Designator> out;
    std::size_t end = page_end(page);
    for (std::size_t at = 4; at + 4 <= end;) {
        std::size_t len = page[at + 3];
        // The descriptor's 4-byte header is known to fit; this checks its value before any of it
        // is read. With end 16, a descriptor at 4 may hold at most 8 bytes.
        if (at + 4 + len > end) {
            truncated = true;
            break;
        }
        Designator x;
        x.protocol = page[at] >> 4;
        x.code_set = page[at] & 0x0f;
        x.piv = (page[at + 1] >> 7) & 1;
        x.association = (page[at + 1] >> 4) & 3;
        x.type = page[at + 1] & 0x0f;
        Bytes v = page.subspan(at + 4, len);
        // Code sets 2 and 3 are ASCII and UTF-8, shown as text without trailing blanks. Binary and
        // the remaining codes are shown in hex, with 0x before them so that the two are told
        // apart.
        if (x.code_set == 2 || x.code_set == 3)
            x.value = field(page, at + 4, len);
        else
            x.value = "0x" + hex(v);
        out.push_back(std::move(x));
        // A step is at least 4 bytes, even for an empty value, so the walk ends.
        at += 4 + len;
    }
    // A page longer than what came may lack its last descriptors.
    if (4 + ((get(page, 2) << 8) | get(page, 3)) > page.size())
        truncated = true;
    return out;
}

std::string decode_inquiry_text(Bytes data, bool evpd, int page) {
    return evpd ? vpd_text(data, page) : standard_text(data);
}

nlohmann::ordered_json decode_inquiry_json(Bytes data, bool evpd, int page) {
    return evpd ? vpd_json(data, page) : standard_json(data);
}

std::string decode_mode_sense_text(Bytes d) {
    char line[160];
    ModeLayout l = mode_layout(d);
    std::string out = "mode parameter header (6):\n";
    std::snprintf(line, sizeof line,
                  "  Mode data length=%u  Medium type=0x%02x  WP=%d  DpoFua=%d  "
                  "Block descriptor length=%u\n",
                  get(d, 0), get(d, 1), bit(d, 2, 7), bit(d, 2, 4), get(d, 3));
    out += line;
    // Both limits are needed: the first keeps to the stated descriptor length, so that page bytes
    // are not read as a descriptor, the second to the data that came. A remainder of fewer than 8
    // bytes is not shown.
    for (std::size_t at = 4; at + 8 <= 4 + l.bd_len && at + 8 <= l.data_len; at += 8) {
        unsigned blocks = (get(d, at + 1) << 16) | (get(d, at + 2) << 8) | get(d, at + 3);
        // Three bytes, high one first: 00 02 00 is 512. Byte 4 of the descriptor lies between the
        // two numbers and is not shown.
        unsigned block_len = (get(d, at + 5) << 16) | (get(d, at + 6) << 8) | get(d, at + 7);
        std::snprintf(line, sizeof line,
                      "  block descriptor: density code=0x%02x  blocks=%u  block length=%u\n",
                      get(d, at), blocks, block_len);
        out += line;
    }
    for (const ModePage &p : mode_pages(d)) {
        if (p.spf)
            std::snprintf(line, sizeof line,
                          "page 0x%02x, subpage 0x%02x: PS=%d SPF=1, page length %zu%s\n", p.code,
                          p.subpage, p.ps, p.len, p.truncated ? " (cut short)" : "");
        else
            std::snprintf(line, sizeof line, "page 0x%02x: PS=%d SPF=0, page length %zu%s\n",
                          p.code, p.ps, p.len, p.truncated ? " (cut short)" : "");
        out += line;
        // Only the parameter bytes are dumped, so offset 0 is the first byte after the page's
        // header, not the start of the answer.
        std::string dump = hex_dump(d.subspan(p.at + p.header, p.len));
        // Indented under the page's line.
        std::size_t from = 0;
        while (from < dump.size()) {
            std::size_t nl = dump.find('\n', from);
            std::size_t to = nl == std::string::npos ? dump.size() : nl + 1;
            out += "  " + dump.substr(from, to - from);
            from = to;
        }
    }
    return out;
}

nlohmann::ordered_json decode_mode_sense_json(Bytes d) {
    ModeLayout l = mode_layout(d);
    ojson o = ojson::object();
    ojson h = ojson::object();
    h["mode_data_length"] = get(d, 0);
    h["medium_type"] = get(d, 1);
    h["write_protect"] = bit(d, 2, 7);
    h["dpofua"] = bit(d, 2, 4);
    h["block_descriptor_length"] = get(d, 3);
    o["header"] = std::move(h);
    ojson bds = ojson::array();
    // The same bounds as in decode_mode_sense_text; the two must change together, or text and JSON
    // list different descriptors.
    for (std::size_t at = 4; at + 8 <= 4 + l.bd_len && at + 8 <= l.data_len; at += 8) {
        ojson b = ojson::object();
        b["density_code"] = get(d, at);
        b["blocks"] = (get(d, at + 1) << 16) | (get(d, at + 2) << 8) | get(d, at + 3);
        b["block_length"] = (get(d, at + 5) << 16) | (get(d, at + 6) << 8) | get(d, at + 7);
        bds.push_back(std::move(b));
    }
    o["block_descriptors"] = std::move(bds);
    ojson pages = ojson::array();
    for (const ModePage &p : mode_pages(d)) {
        ojson m = ojson::object();
        m["page"] = p.code;
        // Null marks a page in the short form, so that it is not taken for subpage 0 of the long
        // one.
        m["subpage"] = p.spf ? ojson(p.subpage) : ojson(nullptr);
        m["ps"] = p.ps;
        m["spf"] = p.spf;
        // For a page cut short this is the number of bytes that came, not the length the device
        // stated, so it always matches parameters, which has two digits for each.
        m["page_length"] = p.len;
        m["truncated"] = p.truncated;
        m["parameters"] = hex(d.subspan(p.at + p.header, p.len));
        pages.push_back(std::move(m));
    }
    o["pages"] = std::move(pages);
    return o;
}

} // namespace ddl
