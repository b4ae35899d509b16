// ddl-discover mode-sense: one mode page of one path.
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

// Reads one mode page of a single path and shows it. Options come first, then the check of the
// path, then one read whose result serves whichever output was asked for: show_page for the
// decoded or JSON forms, show_read for the plain printers. The command table wraps the handler in
// to_output, so -o works without the handler knowing of it.
int mode_sense(const cli::Args &a) {
    PageForm form;
    bool hex_too;
    if (!page_form(a, form, hex_too))
        return cli::kExitUsage;
    long page = a.number("page", -1);
    // The read takes the flag as a number; the document below turns it back into true or false.
    int dbd = a.has("dbd") ? 1 : 0;
    if (!path_to_read(a))
        return cli::kExitFailed;
    const std::string &path = a.operands[0];
    // -v names the commands' path as given, as a scan's messages do.
    std::vector<std::string> messages;
    MessageScope scope(path, messages);
    // Done ahead of the choice of form and inside the message scope, so that both branches show
    // the same data and the device is asked once.
    Read read = read_mode_sense(path, dbd, static_cast<int>(page));
    if (form != PageForm::kPrinters) {
        // The request as the document repeats it: --page 0x08 --dbd gives page 8 and dbd true.
        nlohmann::ordered_json asked = {{"page", page}, {"dbd", dbd != 0}};
        return show_page(path, "mode-sense", read, form, hex_too, std::move(asked),
                         decode_mode_sense_text, decode_mode_sense_json);
    }
    return show_read(path, read, {dump_mode_sense_data, decode_mode_sense_data});
}

// A mode page code has six bits, hence the upper limit of 0x3f, which is also the code that asks
// for all pages. The rows shared with inquiry follow these two.
constexpr auto kOptions =
    cli::join_rows(std::array<cli::Option, 2>{{
                       {"page", 0, cli::Value::kPage, "PAGE", 0, 0x3f, true,
                        "the mode page (0x00 to 0x3f, or decimal; 0x3f for all)"},
                       {"dbd", 0, cli::Value::kNone, nullptr, 0, 0, false,
                        "ask the device to leave out block descriptors"},
                   }},
                   cli::kPageRows);

constexpr cli::Command kCommand = {
    "mode-sense",
    to_output<mode_sense>,
    kOptions,
    {cli::Count::kOne, "PATH", "PATH"},
    "show a mode page of PATH",
    "Mode page PAGE (0x00 to 0x3f; 0x3f for all) of PATH, raw and decoded; --dbd "
    "asks the device to leave out block descriptors.  -H shows the bytes as a hex dump, "
    "--decode the mode parameter header, each block descriptor and each page with its header "
    "(page code, subpage, PS, SPF, length) and its parameters in hex; --json gives both in a "
    "document.",
    "0 the page was read and shown; 1 PATH is neither a device nor a regular file, the read "
    "failed (--json still prints the document, with the error), or the output could not be "
    "written or made safe for the terminal; 2 usage error.",
};

} // namespace

// The table has static storage, so the reference holds for the whole run.
const cli::Command &mode_sense_command() {
    return kCommand;
}

} // namespace ddl
