// The WWID: the kernel's choice among a VPD page 0x83's designators, and
// the form multipath-tools and udev's ID_SERIAL give it.  The expected
// ID_SERIAL forms are what sg_inq --export makes of the same designators.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex.h"
#include "host/engine/wwid.h"

namespace {

using Bytes = std::vector<unsigned char>;
using ddl::DesignatorKind;

// Association: 0 the logical unit, 1 the target port, 2 the target device.
enum Assoc : unsigned char { lu = 0, port = 1, device = 2 };

// One designator: code set, association and type, then the body.
Bytes designator(unsigned char code_set, Assoc assoc, unsigned char type, const Bytes &body) {
    Bytes d = {code_set, static_cast<unsigned char>((assoc << 4) | type), 0,
               static_cast<unsigned char>(body.size())};
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

Bytes hex_bytes(const std::string &h) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

Bytes naa(const std::string &h, Assoc a = lu) {
    return designator(1, a, 3, hex_bytes(h));
}
Bytes eui(const std::string &h, Assoc a = lu) {
    return designator(1, a, 2, hex_bytes(h));
}
Bytes t10(const std::string &s, Assoc a = lu) {
    return designator(2, a, 1, text(s));
}
Bytes name(const std::string &s, Assoc a = lu) {
    return designator(3, a, 8, text(s));
}

// Page 0x83 with the designators, its length field theirs.
Bytes page(const std::vector<Bytes> &designators) {
    Bytes p = {0x00, 0x83, 0, 0};
    for (const auto &d : designators)
        p.insert(p.end(), d.begin(), d.end());
    std::size_t n = p.size() - 4;
    p[2] = static_cast<unsigned char>(n >> 8);
    p[3] = static_cast<unsigned char>(n);
    return p;
}

const std::string kNaa6 = "6006016012345600a1b2c3d4e5f60010";

struct ChoiceCase {
    const char *what;
    Bytes page;
    DesignatorKind kind;
    std::string kernel_text; // as in device/wwid, without the line end
    std::string wwid;
};

std::vector<ChoiceCase> choice_cases() {
    Bytes past_end = page({t10("ACME    d1"), naa(kNaa6)});
    past_end[3] = static_cast<unsigned char>(past_end[3] - 1); // the NAA runs past the end
    Bytes long_field = page({naa("5006016012345678")});
    long_field[3] = 200; // the page says more than was sent
    Bytes short_header = page({t10("ACME d1")});
    short_header.insert(short_header.end(), {0x01, 0x03});
    short_header[3] = static_cast<unsigned char>(short_header[3] + 2);
    Bytes other_page = page({naa(kNaa6)});
    other_page[1] = 0x80;
    return {
        {"NAA registered extended", page({naa(kNaa6)}), DesignatorKind::naa, "naa." + kNaa6,
         "3" + kNaa6},
        {"NAA registered", page({naa("5006016012345678")}), DesignatorKind::naa,
         "naa.5006016012345678", "35006016012345678"},
        {"NAA locally assigned", page({naa("3000001122334455")}), DesignatorKind::naa,
         "naa.3000001122334455", "33000001122334455"},
        {"EUI-64 8 bytes", page({eui("0011223344556677")}), DesignatorKind::eui64,
         "eui.0011223344556677", "20011223344556677"},
        {"EUI-64 12 bytes", page({eui("001122334455667788990011")}), DesignatorKind::eui64,
         "eui.001122334455667788990011", "2001122334455667788990011"},
        {"EUI-64 16 bytes", page({eui("00112233445566778899aabbccddeeff")}), DesignatorKind::eui64,
         "eui.00112233445566778899aabbccddeeff", "200112233445566778899aabbccddeeff"},
        {"T10 vendor identification, blanks made one '_'", page({t10("LIO-ORG  my  disk ")}),
         DesignatorKind::t10, "t10.LIO-ORG  my  disk ", "1LIO-ORG_my_disk"},
        {"T10 with bytes the kernel escapes",
         page({t10("A\tB\x01"
                   "C/D")}),
         DesignatorKind::t10, "t10.A\\tB\\001C/D", "1A_B.C\\x2fD"},
        {"SCSI name string with its NUL padding",
         page({name(std::string("iqn.2003-01.x:lun0\0\0", 20))}), DesignatorKind::name,
         std::string("iqn.2003-01.x:lun0\0\0", 20), "8iqn.2003-01.x:lun0"},
        // The kernel looks neither at the code set nor at PIV.
        {"NAA in an ASCII code set", page({designator(2, lu, 3, hex_bytes("5006016012345678"))}),
         DesignatorKind::naa, "naa.5006016012345678", "35006016012345678"},

        // Only the logical unit's designators count.
        {"the unit's NAA among the ports' and the device's",
         page({naa("5006016111111111", port), name("naa.6006016000000000", device),
               designator(1, port, 4, {0, 0, 0, 1}), naa(kNaa6), naa("5006016222222222", port)}),
         DesignatorKind::naa, "naa." + kNaa6, "3" + kNaa6},
        {"none of the unit's", page({naa(kNaa6, port), t10("ACME d1", device)}),
         DesignatorKind::none, "", ""},

        // The kernel's order of preference.
        {"SCSI name string before NAA registered extended",
         page({naa(kNaa6), name("iqn.2003-01.x:lun0")}), DesignatorKind::name, "iqn.2003-01.x:lun0",
         "8iqn.2003-01.x:lun0"},
        {"NAA registered extended before EUI-64 16 bytes",
         page({naa(kNaa6), eui("00112233445566778899aabbccddeeff")}), DesignatorKind::naa,
         "naa." + kNaa6, "3" + kNaa6},
        {"EUI-64 12 bytes before NAA registered",
         page({naa("5006016012345678"), eui("001122334455667788990011")}), DesignatorKind::eui64,
         "eui.001122334455667788990011", "2001122334455667788990011"},
        {"NAA registered before EUI-64 8 bytes",
         page({naa("5006016012345678"), eui("0011223344556677")}), DesignatorKind::naa,
         "naa.5006016012345678", "35006016012345678"},
        {"EUI-64 8 bytes before T10", page({t10("ACME d1"), eui("0011223344556677")}),
         DesignatorKind::eui64, "eui.0011223344556677", "20011223344556677"},
        // The kernel reads NAA 4 as the extended form and never takes
        // NAA 2 (IEEE extended): udev does, as SCSI_IDENT_LUN_NAA_EXT.
        {"NAA 2 is not taken", page({naa("2000001122334455"), t10("ACME d1")}), DesignatorKind::t10,
         "t10.ACME d1", "1ACME_d1"},
        {"NAA 4 before EUI-64 8 bytes", page({naa("4000001122334455"), eui("0011223344556677")}),
         DesignatorKind::naa, "naa.4000001122334455", "34000001122334455"},
        // T10 and NAA locally assigned are equal: the later wins, but a
        // T10 one only when no shorter than the last taken.
        {"NAA local after T10", page({t10("ACME d1"), naa("3000001122334455")}),
         DesignatorKind::naa, "naa.3000001122334455", "33000001122334455"},
        {"shorter T10 after NAA local", page({naa("3000001122334455"), t10("ACME")}),
         DesignatorKind::naa, "naa.3000001122334455", "33000001122334455"},
        {"longer T10 after NAA local", page({naa("3000001122334455"), t10("ACME disk 1")}),
         DesignatorKind::t10, "t10.ACME disk 1", "1ACME_disk_1"},
        {"of equal preference the later", page({naa(kNaa6), naa("6" + kNaa6.substr(1, 29) + "ff")}),
         DesignatorKind::naa, "naa.6" + kNaa6.substr(1, 29) + "ff",
         "36" + kNaa6.substr(1, 29) + "ff"},

        // Bad lengths.
        {"an empty designator is skipped", page({t10("ACME d1"), naa("")}), DesignatorKind::t10,
         "t10.ACME d1", "1ACME_d1"},
        {"EUI-64 of 10 bytes is skipped", page({t10("ACME d1"), eui("00112233445566778899")}),
         DesignatorKind::t10, "t10.ACME d1", "1ACME_d1"},
        // An NAA of a length the kernel cannot print raises the bar and
        // leaves the text as it was.
        {"NAA of 12 bytes after T10",
         page({t10("ACME d1"), naa("600601601234560011223344"), eui("0011223344556677")}),
         DesignatorKind::t10, "t10.ACME d1", "1ACME_d1"},
        {"NAA of 12 bytes alone", page({naa("600601601234560011223344")}), DesignatorKind::none, "",
         ""},
        {"a designator running past the end", past_end, DesignatorKind::t10, "t10.ACME    d1",
         "1ACME_d1"},
        {"a header running past the end", short_header, DesignatorKind::t10, "t10.ACME d1",
         "1ACME_d1"},
        {"a page length past what was sent", long_field, DesignatorKind::naa,
         "naa.5006016012345678", "35006016012345678"},
        {"an empty page", page({}), DesignatorKind::none, "", ""},
        {"less than a header", Bytes{0x00, 0x83}, DesignatorKind::none, "", ""},
        {"another page", other_page, DesignatorKind::none, "", ""},
    };
}

TEST(Wwid, TheKernelsChoiceFromPage83) {
    for (const auto &c : choice_cases()) {
        SCOPED_TRACE(std::string(c.what) + ": " + zqt::hex(c.page));
        ddl::LunDesignator d = ddl::kernel_lun_designator(c.page.data(), c.page.size());
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.text, c.kernel_text);
        EXPECT_EQ(ddl::multipath_wwid(d), c.wwid);
        // The same WWID from the text the kernel writes to device/wwid.
        if (!c.kernel_text.empty()) {
            EXPECT_EQ(ddl::multipath_wwid_of_kernel_text(c.kernel_text + "\n"), c.wwid);
        }
    }
    EXPECT_EQ(ddl::kernel_lun_designator(nullptr, 0).kind, DesignatorKind::none);
}

TEST(Wwid, FromTheKernelsText) {
    struct Case {
        std::string sysfs, wwid;
    } cases[] = {
        {"naa.6006016012345600a1b2c3d4e5f60010\n", "36006016012345600a1b2c3d4e5f60010"},
        {"naa.5006016012345678", "35006016012345678"},
        {"eui.0011223344556677\n", "20011223344556677"},
        {"t10.LIO-ORG   disk  \n", "1LIO-ORG_disk"},
        {"t10.  A#+-.:=@_z  \n", "1A#+-.:=@_z"},
        {"t10.a\\tb\\0c", "1a_bc"},
        {"t10.A/B$C\\\"", "1A\\x2fB\\x24C\\x5c\\x22"},
        {"t10.\\200\\377", "1.."},
        {"t10.   \n", ""},
        {"iqn.2003-01.org.example:lun0\n", "8iqn.2003-01.org.example:lun0"},
        {std::string("iqn.x:y\0\0\0\n", 11), "8iqn.x:y"},
        // SCSI name strings in the binary designators' forms: the kernel
        // writes those in lower-case hex of their lengths only.
        {"naa.6006016012345600A1B2C3D4E5F60010\n", "8naa.6006016012345600A1B2C3D4E5F60010"},
        {"naa.60060160\n", "8naa.60060160"},
        {"eui.00112233445566\n", "8eui.00112233445566"},
        {"", ""},
        {"\n", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ddl::multipath_wwid_of_kernel_text(c.sysfs), c.wwid) << c.sysfs;
}

} // namespace
