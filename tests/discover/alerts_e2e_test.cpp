// The fleet's alerting rules (examples/fleet/ddl-discover.alerts.yml) run
// by promtool over series the program itself wrote: the metrics of real
// scans, one scan's samples repeated for each minute of a phase, as
// node_exporter would serve them between two refreshes of the timer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "discover_test_util.h"
#include "prom_series.h"
#include "test_util.h"

namespace {

using ddlt::run;
using ddlt::RunResult;

const std::string kHost = DDL_DISCOVER;
const std::string kExamples = DDL_EXAMPLES_DIR;
const std::string kRules = std::string(DDL_FLEET_DIR) + "/ddl-discover.alerts.yml";

// One scan's metrics, as the timer's service writes them.
std::string metrics(const std::vector<std::string> &args) {
    zqt::TempDir dir;
    std::vector<std::string> argv = {kHost, "--prometheus", "-o", dir.file("ddl.prom")};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run(argv);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
    return zqt::read_file(dir.file("ddl.prom"));
}

class Alerts : public ::testing::Test {
  protected:
    ddlt::TraceLock lock_;
};

TEST_F(Alerts, RulesFireOnTheProgramsOwnSeries) {
    RunResult which = run({"/bin/sh", "-c", "command -v promtool"});
    const std::string promtool = which.out.substr(0, which.out.find('\n'));
    if (which.status != 0 || promtool.empty() || promtool[0] != '/') {
        if (std::getenv("CI"))
            FAIL() << "promtool is missing: scripts/install-deps installs it";
        GTEST_SKIP() << "promtool is missing: scripts/install-deps installs it";
    }
    RunResult check = run({promtool, "check", "rules", kRules});
    ASSERT_EQ(check.status, 0) << check.out << check.err;

    // Half an hour of a whole scan, then an hour in which one path of a
    // two-path unit is gone and another path fails.
    std::string whole = metrics({kExamples});
    std::vector<std::string> fewer;
    for (const char *name : {"dgc-lun0-spa", "dgc-lun0-spb", "lsi-lun0-path1", "lsi-short-83"})
        fewer.push_back(kExamples + "/" + name);
    fewer.push_back(kExamples + "/no-such-path");
    std::string degraded = metrics(fewer);

    // node_exporter's own series: up throughout, the file refreshed every
    // five minutes until the timer stops at 60 minutes.
    std::string mtimes;
    for (int minute = 0; minute < 90; ++minute)
        mtimes += (mtimes.empty() ? "" : " ") + std::to_string(std::min(minute, 55) / 5 * 300);
    std::string node =
        "      - series: 'up{instance=\"host1\",job=\"node\"}'\n        values: '1x89'\n"
        "      - series: 'node_textfile_mtime_seconds{file=\"/var/lib/prometheus/node-exporter/"
        "ddl-discover.prom\",instance=\"host1\",job=\"node\"}'\n        values: '" +
        mtimes + "'\n";

    const std::string lsi = "plugin: libwigeon\n"
                            "              cabinet: 600a0b8000123456000000004a5b6c7d\n";
    const std::string host = "              instance: host1\n              job: node\n"
                             "              severity: warning\n";
    // The LSI examples' units: LUN serial and WWID.
    const std::map<std::string, std::string> wwid = {{"SV00000001AB", "3600a0b8000123456"},
                                                     {"SV00000002CD", "3600a0b8000123457"}};
    auto unit_alert = [&](const std::string &lun, const std::string &summary,
                          const std::string &description) {
        return "          - exp_labels:\n              " + lsi + "              lun: " + lun +
               "\n              wwid: '" + wwid.at(lun) + "'\n" + host +
               "            exp_annotations:\n              summary: " + zqt::yaml_quoted(summary) +
               "\n              description: " + zqt::yaml_quoted(description) + "\n";
    };
    std::string tests =
        "rule_files: [" + zqt::yaml_quoted(kRules) +
        "]\nevaluation_interval: 1m\ntests:\n"
        "  - interval: 1m\n    input_series:\n" +
        zqt::prom_input_series({whole, degraded, degraded}) + node +
        "    alert_rule_test:\n"
        // At 20 minutes the scan is whole: only the unit that has always
        // had one path is named.
        "      - eval_time: 20m\n        alertname: DdlLogicalUnitSinglePath\n        "
        "exp_alerts:\n" +
        unit_alert("SV00000002CD", "host1: LUN SV00000002CD has one path left",
                   "Logical unit SV00000002CD of cabinet 600a0b8000123456000000004a5b6c7d is "
                   "reached through a single path: one more failure and its data is out of "
                   "reach.") +
        "      - eval_time: 20m\n        alertname: DdlScanFailed\n        exp_alerts: []\n"
        "      - eval_time: 20m\n        alertname: DdlLogicalUnitPathMissing\n"
        "        exp_alerts: []\n"
        "      - eval_time: 20m\n        alertname: DdlMetricsStale\n        exp_alerts: []\n"
        // After the path went: the unit that lost it is named twice, the
        // failing scan once the timer has seen it fail for 15 minutes.
        "      - eval_time: 50m\n        alertname: DdlLogicalUnitPathMissing\n"
        "        exp_alerts:\n" +
        unit_alert("SV00000001AB", "host1: LUN SV00000001AB has fewer paths than it had",
                   "Logical unit SV00000001AB of cabinet 600a0b8000123456000000004a5b6c7d had "
                   "more paths within the last day than the 1 it has now: a path, a port or a "
                   "cable is gone.") +
        "      - eval_time: 50m\n        alertname: DdlLogicalUnitSinglePath\n        "
        "exp_alerts:\n" +
        unit_alert("SV00000001AB", "host1: LUN SV00000001AB has one path left",
                   "Logical unit SV00000001AB of cabinet 600a0b8000123456000000004a5b6c7d is "
                   "reached through a single path: one more failure and its data is out of "
                   "reach.") +
        unit_alert("SV00000002CD", "host1: LUN SV00000002CD has one path left",
                   "Logical unit SV00000002CD of cabinet 600a0b8000123456000000004a5b6c7d is "
                   "reached through a single path: one more failure and its data is out of "
                   "reach.") +
        "      - eval_time: 40m\n        alertname: DdlScanFailed\n        exp_alerts: []\n"
        "      - eval_time: 50m\n        alertname: DdlScanFailed\n        exp_alerts:\n"
        "          - exp_labels:\n" +
        host +
        "            exp_annotations:\n"
        "              summary: 'host1: the array scan fails'\n"
        "              description: 'ddl-discover could not examine every path or load every "
        "plug-in in its last scans (ddl_paths{result=\"error\"}, ddl_plugin_loaded); its "
        "journal (journalctl -u ddl-discover-metrics) says which.'\n"
        // The timer stopped at 60 minutes: stale 15 minutes later, alerted
        // 5 minutes after that.
        "      - eval_time: 70m\n        alertname: DdlMetricsStale\n        exp_alerts: []\n"
        "      - eval_time: 85m\n        alertname: DdlMetricsStale\n        exp_alerts:\n"
        "          - exp_labels:\n"
        "              file: /var/lib/prometheus/node-exporter/ddl-discover.prom\n" +
        host +
        "            exp_annotations:\n"
        "              summary: 'host1: the array metrics are stale or missing'\n"
        "              description: 'The metrics file of ddl-discover has not been refreshed "
        "for 15 minutes, or node_exporter serves none: the timer "
        "(ddl-discover-metrics.timer) is stopped or its runs do not finish.'\n";
    zqt::TempDir dir;
    zqt::write_file(dir.file("alerts-test.yml"), tests);
    RunResult r = run({promtool, "test", "rules", dir.file("alerts-test.yml")});
    EXPECT_EQ(r.status, 0) << r.out << r.err << "\n" << tests;
}

} // namespace
