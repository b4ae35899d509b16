// ddl-discover inquiry: the standard INQUIRY data or a vital-product-data
// page of one path.
#include <string>
#include <vector>

#include "host/command_steps.h"
#include "host/commands.h"
#include "host/engine/messages.h"
#include "host/read_view.h"
#include "host/shared_options.h"
#include "zqscsi/zqscsi.h"

namespace ddl {

namespace {

// Reads the standard INQUIRY data or one vital-product-data page of a single path and shows it.
// The handler settles the output form and the page first, then checks the path, and only then
// sends the command, so a usage error never touches a device. The result goes to show_page with a
// text and a JSON decoder, or to show_read with printers. The table at the end ties the handler,
// wrapped for -o, to its options and help.
int inquiry(const cli::Args &a) {
    PageForm form;
    bool hex_too;
    if (!page_form(a, form, hex_too))
        return cli::kExitUsage;
    // -1 lies outside the option's range of 0 to 0xff, so it can mean that no page was asked for,
    // while --vpd 0 still asks for page 0x00.
    long page = a.number("vpd", -1);
    if (!path_to_read(a))
        return cli::kExitFailed;
    const std::string &path = a.operands[0];
    // -v names the commands' path as given, as a scan's messages do.
    std::vector<std::string> messages;
    MessageScope scope(path, messages);
    if (form != PageForm::kPrinters) {
        int code = static_cast<int>(page);
        // The 1 asks for a vital-product-data page: --vpd 0x83 reads with (path, 1, 0x83), and no
        // --vpd reads the standard data.
        Read read = page < 0 ? read_inquiry(path) : read_inquiry(path, 1, static_cast<int>(page));
        // What was asked, for the document: --vpd 0x83 gives evpd true and page 131, no --vpd
        // gives evpd false and page null.
        nlohmann::ordered_json asked = {
            {"evpd", page >= 0},
            {"page", page >= 0 ? nlohmann::ordered_json(page) : nlohmann::ordered_json(nullptr)}};
        return show_page(
            path, "inquiry", read, form, hex_too, std::move(asked),
            [code](Bytes b) { return decode_inquiry_text(b, code >= 0, code); },
            [code](Bytes b) { return decode_inquiry_json(b, code >= 0, code); });
    }
    // Only the standard data have a decoding printer here; a page is dumped raw.
    if (page < 0)
        return show_read(path, read_inquiry(path), {dump_inquiry_data, decode_inquiry_data});
    return show_read(path, read_inquiry(path, 1, static_cast<int>(page)), {dump_inquiry_data});
}

constexpr auto kOptions = cli::join_rows(
    std::array<cli::Option, 1>{{
        {"vpd", 0, cli::Value::kPage, "PAGE", 0, 0xff, false,
         "the vital-product-data page PAGE (0x00 to 0xff, or decimal), raw, instead of the "
         "standard data"},
    }},
    cli::kPageRows);

// The handler takes operands[0] without looking at the size, so this row must keep asking for
// exactly one PATH.
constexpr cli::Command kCommand = {
    "inquiry",
    to_output<inquiry>,
    kOptions,
    {cli::Count::kOne, "PATH", "PATH"},
    "show the INQUIRY data or a vital-product-data page of PATH",
    "The standard INQUIRY data of PATH, raw and decoded; with --vpd PAGE the "
    "vital-product-data page, raw.  -H shows the bytes as a hex dump, --decode the fields in "
    "words: the standard data (device type, version, flags, vendor, product, revision), the "
    "list of pages of VPD page 0x00, the serial number of 0x80, and every designator of 0x83 "
    "(type, code set, association, transport, value); --json gives both in a document.",
    "0 the data were read and shown; 1 PATH is neither a device nor a regular file, the read "
    "failed (--json still prints the document, with the error), or the output could not be "
    "written or made safe for the terminal; 2 usage error.",
};

} // namespace

const cli::Command &inquiry_command() {
    return kCommand;
}

} // namespace ddl
