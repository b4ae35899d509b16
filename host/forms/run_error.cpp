#include "host/forms/run_error.h"

#include <nlohmann/json.hpp>

#include "host/forms/json.h"

namespace ddl {

const char *run_error_code(RunError e) {
    switch (e) {
    case RunError::kUsage:
        return "usage";
    case RunError::kNoDevices:
        return "no_devices";
    case RunError::kNothingToExamine:
        return "nothing_to_examine";
    case RunError::kDevRoot:
        return "dev_root";
    case RunError::kSysfsRoot:
        return "sysfs_root";
    }
    return "unknown";
}

std::string format_json_error(const std::vector<Plugin> &plugins, int exit_status, RunError e,
                              const std::string &message) {
    using ojson = nlohmann::ordered_json;
    // The scan's writer gives the members and their layout (a dump with an
    // indent of 2); the two members go in after the status.
    std::vector<PathReport> none;
    ojson scan = ojson::parse(format_json(none, {}, plugins, exit_status));
    ojson doc = ojson::object();
    for (auto &[key, value] : scan.items()) {
        doc[key] = value;
        if (key == "exit_status") {
            doc["error"] = message;
            doc["error_code"] = run_error_code(e);
        }
    }
    return doc.dump(2, ' ', false, ojson::error_handler_t::replace) + "\n";
}

} // namespace ddl
