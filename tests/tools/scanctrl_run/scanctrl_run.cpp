// scanctrl_run: scans files through the real scan-control module, as the daemon would.
// It lays out a private agent root (KZ_ROOT), loads the event dispatcher, scan control,
// fake bridge and executor modules and the test inventory through the module manager,
// applies a global and a VM configuration from the options, scans each file with the
// chosen event and prints one JSON line per file.
//
//   scanctrl_run [-e 47d00c|ffffc0d] [-a FIRST,SECOND] [-x EXCLUDED_EXTS] [-o OPTION_BITS]
//                [-p PROFILE] [-t EVENT_TYPE] [-s NAME=TEXT]... FILE...
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kz_test_env.h"
#include "qaxd_log.h"
#include "qaxd_module_mgr.h"
#include "scanctrl_module_util.h"

namespace {

std::string Json(const char *text)
{
    std::string out = "\"";
    for (const char *p = text ? text : ""; *p; ++p) {
        unsigned char c = (unsigned char)*p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

void Usage()
{
    fprintf(stderr, "usage: scanctrl_run [-e 47d00c|ffffc0d] [-a FIRST,SECOND] [-x EXTS] [-o BITS] [-p PROFILE] "
                    "[-t EVENT] [-s NAME=TEXT]... FILE...\n");
}

} // namespace

int main(int argc, char **argv)
{
    // Defaults are event 0x47d00c, deny first and bypass second, profile 2 and event type 1. The
    // built-in signature is always written alongside any given with -s.
    uint32_t event = 0x47d00c;
    int first = QAXD_ACTION_DENY, second = QAXD_ACTION_BYPASS;
    std::string excluded;
    uint32_t option = 0;
    int profile = 2, event_type = 1;
    std::vector<novk_writer::Sig> sigs = {{"Test.Sig", "EVILSIGNATURE"}};
    int c;
    while ((c = getopt(argc, argv, "e:a:x:o:p:t:s:h")) != -1) {
        switch (c) {
        // -e is parsed as hex. Any value other than 0ffffc0d falls back to 0x47d00c when scanning.
        case 'e': event = (uint32_t)strtoul(optarg, nullptr, 16); break;
        case 'a':
            if (sscanf(optarg, "%d,%d", &first, &second) != 2) {
                Usage();
                return 2;
            }
            break;
        case 'x': excluded = optarg; break;
        case 'o': option = (uint32_t)strtoul(optarg, nullptr, 0); break;
        case 'p': profile = atoi(optarg); break;
        case 't': event_type = atoi(optarg); break;
        // Splits at the first '='. Pattern text shorter than four bytes is rejected, while NAME
        // may be empty.
        case 's': {
            const char *eq = strchr(optarg, '=');
            if (!eq || strlen(eq + 1) < 4) {
                Usage();
                return 2;
            }
            sigs.push_back({std::string(optarg, (size_t)(eq - optarg)), eq + 1});
            break;
        }
        // -h prints the usage and exits 0; an unknown option exits 2.
        default: Usage(); return c == 'h' ? 0 : 2;
        }
    }
    if (optind >= argc) {
        Usage();
        return 2;
    }
    qaxd_log_mask = 0x7;
    // Set-up order: the environment first, then the pattern is written, then the global and VM
    // configurations are sent, all before the first scan.
    SctrlEnv::Get();
    WriteEnginePattern(sigs);
    qaxd_log_mask = 0x7;
    SendGlobal(Global(1));
    qaxd_am_config *policy = qaxd_event_new_am_config();
    policy->active_action_enable = 0;
    // memset writes the value into every byte of each array, so the -a actions are taken as byte
    // values.
    memset(policy->type_action_1st, first, sizeof(policy->type_action_1st));
    memset(policy->type_action_2nd, second, sizeof(policy->type_action_2nd));
    // The exclusion list is attached only when -x was given, as a strdup copy owned by the policy.
    if (!excluded.empty())
        policy->extlist_ProcessExclude = strdup(excluded.c_str());
    SendVm(VmConfig("0000-0000-0000", {policy}, 0));
    qaxd_log_mask = 0x7;
    for (int i = optind; i < argc; ++i) {
        ScanReq req {argv[i]};
        req.option = option;
        req.profile = (uint16_t)profile;
        req.event_type = (uint16_t)event_type;
        // With a scan result, the line carries its status, actions, detections and quarantine id,
        // and the result is freed here. Without one, the scan rc and action from ScanOut are
        // printed instead.
        ScanOut out = Scan(req, event == 0x0ffffc0d ? 0x0ffffc0d : 0x47d00c);
        std::string line = "{\"file\":" + Json(argv[i]) + ",\"rc\":" + std::to_string(out.rc);
        if (out.result) {
            qaxd_scan_result *r = out.result;
            line += ",\"status\":" + std::to_string(r->virus_found) + ",\"act_1st\":" + std::to_string(r->act_1st) +
                    ",\"act_2nd\":" + std::to_string(r->act_2nd) +
                    ",\"act_1st_rc\":" + std::to_string(r->act_1st_error_code) + ",\"detections\":[";
            bool comma = false;
            // Walks the detection list, writing a comma before every entry but the first.
            for (qaxd_scan_virus_info *v = r->virus_info.head; v; v = v->next) {
                line += std::string(comma ? "," : "") + "{\"name\":" + Json(v->virus_name) +
                        ",\"layer\":" + Json(v->inner_path) + ",\"kind\":" + std::to_string(v->status) + "}";
                comma = true;
            }
            line += "],\"quarantine_id\":" + Json(r->quarantine_info);
            qaxd_event_free_scan_result(r);
        } else {
            line += ",\"status\":" + std::to_string(out.scan_rc) + ",\"action\":" + std::to_string(out.action);
        }
        printf("%s}\n", line.c_str());
    }
    fflush(stdout);
    // Modules are stopped and released only after all output is flushed. Logging is then silenced
    // and the default log handler restored before exit.
    ModuleMgr::GetInstance()->StopAllModules();
    ModuleMgr::GetInstance()->ReleaseAllModules();
    qaxd_log_mask = 0;
    g_log_set_default_handler(g_log_default_handler, nullptr);
    return 0;
}
