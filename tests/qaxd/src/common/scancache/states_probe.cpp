// Test tool: maps the states file (KZ_ROOT from the environment) as another process would.
//   states_probe worker <reason>  run as the worker: attach the cache statistics, do a fixed
//                                 series of cache operations, store the restart reason
//   states_probe print            run as a plain tool: print the states file
#include "qaxd_states.h"
#include "scancache_policy.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

uint32_t g_now = 1000;
scancache_time_s probe_clock() { return scancache_time_s {g_now, 0}; }

void add(scancache_type_t type, const char *name, uint32_t cost)
{
    _qaxd_file_attr_basic attr {};
    attr.size = 1;
    scancache_add("vm-1", type, name, cost, &attr, nullptr, 0, strdup(name), static_cast<uint32_t>(strlen(name)));
}

int get(scancache_type_t type, const char *name)
{
    _qaxd_file_attr_basic attr {};
    attr.size = 1;
    void *blob = nullptr;
    uint32_t len = 0;
    int r = scancache_get("vm-1", type, name, &attr, nullptr, 0, &blob, &len);
    free(blob);
    return r;
}

// The series the states-file test expects, statistics per cache type:
//   AM:    max 3, size 3, add 6, evict 2, collision 1, query 3, hit 1, miss 2
//   AM-S:  max 100000 (its entries live in AM)
//   AM-RT: max 5, query 1, miss 1 (no configuration)
//   IM:    max 100000, add 1, expire 1, query 1
void worker_series()
{
    internal_scancache_set_clock_for_test(&probe_clock);
    scancache_config_s cfg {0, 3, 5};
    scancache_cfg(&cfg);
    scancache_policy_set(1, 7, 60, 0, "", "");
    scancache_policy_set(1, 9, 60, 0, "", "");
    scancache_vm_cfg_set("vm-1", SCANCACHE_TYPE_AM, 7, 1, "");
    scancache_vm_cfg_set("vm-1", SCANCACHE_TYPE_AM_S, 7, 1, "s");
    scancache_vm_cfg_set("vm-1", SCANCACHE_TYPE_IM, 9, 1, "");
    add(SCANCACHE_TYPE_AM, "/f1", 10);
    add(SCANCACHE_TYPE_AM, "/f2", 20);
    add(SCANCACHE_TYPE_AM, "/f3", 30);
    add(SCANCACHE_TYPE_AM, "/f4", 40); // evicts /f1
    add(SCANCACHE_TYPE_AM, "/f4", 40); // collision
    int hits = get(SCANCACHE_TYPE_AM, "/f4") + get(SCANCACHE_TYPE_AM, "/f1") + get(SCANCACHE_TYPE_AM_S, "/s1");
    add(SCANCACHE_TYPE_AM_S, "/s1", 5); // evicts /f2
    hits += get(SCANCACHE_TYPE_AM_RT, "/r1");
    add(SCANCACHE_TYPE_IM, "/i1", 1);
    g_now += 61;
    hits += get(SCANCACHE_TYPE_IM, "/i1"); // expired
    if (hits != 1)
        fprintf(stderr, "unexpected hits: %d\n", hits);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    QAXDStates *states = QAXDStates::GetInstance();
    if (strcmp(argv[1], "worker") == 0 && argc == 3) {
        states->SetProcessType(QAXDStates::PROCESS_TYPE_WORKER);
        if (!states->InitStates())
            return 1;
        worker_series();
        bool ok = states->SetRestartReason(atoi(argv[2]));
        states->DeinitStates();
        return ok ? 0 : 1;
    }
    if (strcmp(argv[1], "print") == 0) {
        states->SetProcessType(QAXDStates::PROCESS_TYPE_TOOL);
        if (!states->InitSharedMem())
            return 1;
        states->PrintStates();
        states->DeinitSharedMem();
        return 0;
    }
    return 2;
}
