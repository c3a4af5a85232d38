// System settings: the driver's tunables in the settings slots of the configuration,
// the compiler's own parameters, and the slots forced after the document was read.
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "cfg_attr.h"
#include "cfg_diag.h"
#include "cfg_state.h"

#include "cfg_settings.h"

namespace {

// MSEC, NUM and NUM64 go through strtoul/strtoull with no unit conversion, so MSEC is only a tag
// on the row. NUM64 and THROTTLE each fill slot n and slot n+1, which is why the table skips the
// next slot number after them (56 then 58, 31 then 33).
enum Parser { MSEC, NUM, NUM64, IP, BOOL, CHECK, THROTTLE };

// Binds one setting name to the first settings slot it writes and to the parser that turns its
// value text into slot contents.
struct Row {
    int slot;
    const char *name;
    Parser parser;
};

// The settings table: names compared in any case, the first match wins.
const Row kSettings[] = {
    {0, "TIMEOUTFRAGMENT", MSEC},
    {1, "TIMEOUTCLOSED", MSEC},
    {2, "TIMEOUTSYNSENT", MSEC},
    {3, "TIMEOUTSYNRCVD", MSEC},
    {4, "TIMEOUTFINWAIT", MSEC},
    {5, "TIMEOUTCLOSEWAIT", MSEC},
    {6, "TIMEOUTCLOSING", MSEC},
    {7, "TIMEOUTESTAB", MSEC},
    {8, "TIMEOUTLASTACK", MSEC},
    {9, "TIMEOUTUDP", MSEC},
    {10, "TIMEOUTICMP", MSEC},
    {11, "TIMEOUTDISCONNECT", MSEC},
    {12, "TIMEOUTERROR", MSEC},
    {13, "TIMEOUTBOOTSTART", MSEC},
    {14, "TIMEOUTCOLDSTART", MSEC},
    {15, "vulnerabilityShieldPassiveMode", BOOL},
    {16, "networkDriverGlobalDetectOnlyMode", BOOL},
    {17, "TIMEOUTCONNCLEANUP", MSEC},
    {18, "MAXIPFRAG", NUM},
    {19, "IPFRAGSENDTIMEEXCEEDED", BOOL},
    {20, "BLOCKIPV6", BOOL},
    {21, "PASSNULLIP", BOOL},
    {22, "BLOCKSAMESRCDSTIP", BOOL},
    {25, "pcapMode", NUM},
    {26, "IDSCtrl", NUM},
    {27, "TIMEOUTENDPOINTHISTORY", MSEC},
    {28, "logsPerSec", NUM},
    {31, "maxConnectionsTcp", THROTTLE},
    {33, "maxConnectionsUdp", THROTTLE},
    {35, "maxConnectionsIcmp", THROTTLE},
    {37, "maxConnectionsPeriodicCleanup", NUM},
    {38, "maxConnectionsPacketizedCleanup", NUM},
    {39, "tcpNsQueueMax", NUM},
    {40, "tcpMssLimit", NUM},
    {41, "logNodeMax", NUM},
    {41, "nodeMax", NUM},
    {43, "tcpSilentRst", BOOL},
    {44, "debugMode", BOOL},
    {45, "debugPacketMax", NUM},
    {46, "traceSeverity", NUM},
    {47, "pduStateful", BOOL},
    {48, "pduStatefulFirst", BOOL},
    {50, "pduSnapLength", NUM},
    {51, "standby", BOOL},
    {52, "lightweightNormalization", BOOL},
    {53, "standbyPulseInterval", NUM},
    {54, "standbyPulseTimeout", NUM},
    {55, "standbyStablePulse", NUM},
    {56, "standbySecret1", NUM64},
    {58, "standbySecret2", NUM64},
    {60, "standbyDestIp", IP},
    {61, "standbyAdapter", NUM},
    {62, "profileMode", BOOL},
    {63, "timeoutAckStorm", MSEC},
    {64, "connectionEventsTcp", BOOL},
    {65, "connectionEventsUdp", BOOL},
    {66, "connectionEventsIcmp", BOOL},
    {67, "bypassWaasConnections", BOOL},
    {68, "reassemblyOverlapFragAct", BOOL},
    {69, "reassemblyFragStreaming", BOOL},
    {70, "checkEvasiveRetransmit", CHECK},
    {71, "checkTcpChecksum", CHECK},
    {72, "fragMinOffset", NUM},
    {73, "fragMinSize", NUM},
    {74, "SSLSessionSize", NUM},
    {75, "SSLSessionTime", MSEC},
    {76, "filterIPv4Tunnels", NUM},
    {77, "filterIPv6Tunnels", NUM},
    {78, "strictTeredoPortCheck", BOOL},
    {79, "dropTeredoAnomalies", BOOL},
    {80, "maxTunnelDepth", NUM},
    {81, "dropTunnelDepthExceeded", BOOL},
    {82, "TeredoConnTimeout", MSEC},
    {83, "dropIPv6Type0", BOOL},
    {84, "dropIPZeroPayload", BOOL},
    {85, "dropIPv6SiteLocal", BOOL},
    {86, "dropIPv6Reserved", BOOL},
    {87, "dropIPv6Bogons", BOOL},
    {88, "drop6to4Bogons", BOOL},
    {89, "dropIPv6MinMTU", BOOL},
    {90, "firewallEnabled", BOOL},
    {91, "deepPackectInspectionEnabled", BOOL},
    {92, "allowEncryptedDataCollection", BOOL},
    {93, "plxBlockMode", NUM},
    {94, "dropUnknownSSLProtocol", BOOL},
    {95, "tcpPAWSWindow", NUM},
    {96, "checkTcpPAWSZero", CHECK},
    {97, "checkPAWS", CHECK},
    {98, "checkFragmentedPackets", CHECK},
    {99, "checkTCPZeroFlags", CHECK},
    {100, "checkTCPCongestionFlags", CHECK},
    {101, "checkTCPUrgentFlags", CHECK},
    {102, "checkTCPSYNFINFlags", CHECK},
    {103, "checkTCPSYNRSTFlags", CHECK},
    {104, "checkTCPRSTFINFlags", CHECK},
    {105, "checkTCPSYNWithData", CHECK},
    {106, "checkTCPSplitHandshake", CHECK},
    {107, "checkRSTnoconnection", CHECK},
    {108, "checkFINnoconnection", CHECK},
    {109, "checkOUTnoconnection", CHECK},
    {110, "failureHandlingHardLimitsExceeded", CHECK},
    {111, "failureHandlingSoftLimitsExceeded", CHECK},
    {112, "failureHandlingSystemErrors", CHECK},
    {113, "sslRawInspectionDepth", NUM},
    {114, "checkInvaidPacket", CHECK},
    {115, "bypassUnconcernedMac", BOOL},
    {116, "checkFailOpenSystemFailure", CHECK},
    {117, "checkFailOpenSanityFailure", CHECK},
    {118, "virtualInterfaceFWEnabled", BOOL},
    {119, "virtualInterfaceDPIEnabled", BOOL},
    {120, "exclusiveInterfaces", NUM},
    {121, "PLXJammedRetransmitEventEnabled", BOOL},
    {122, "checkIpv6HeaderLength", CHECK},
    {123, "firewallProvideProcessInformation", BOOL},
    {124, "firewallProvideContainerInformation", BOOL},
    {125, "sslDropUnknownRecord", BOOL},
    {126, "sslUnknownRecordLimit", NUM},
    {127, "forbidPacketDataCollection", BOOL},
    {128, "ConnectionMetricsEnabled", BOOL},
    {129, "ConnectionMetricsLimit", NUM},
    {130, "SslBypassNonTLS", BOOL},
    {131, "SslInboundUmKeyEnabled", BOOL},
    {132, "SslOutboundUmKeyEnabled", BOOL},
    {133, "SslUmKeyBufferMaximum", NUM},
    {134, "SslUmKeyTimeout", NUM},
    {135, "AppIsolationEnabled", BOOL},
    {136, "SslUmKeyFwdScanLimit", NUM},
    {137, "SslUmKeyBwdScanLimit", NUM},
    {138, "SslUmKeyBufferMaximumTls13", NUM},
    {139, "SslUmKeyBwdBufferEnabled", BOOL},
    {140, "SslUmKeyBwdBufferEnabledTls13", BOOL},
    {141, "ConnectionReferenceCountEnabled", BOOL},
    {142, "ConnectionMetricsNonStateful", BOOL},
    {143, "SslUmKeyOutboundRecordThrottle", NUM},
    {144, "SslUmKeyOutboundRecordTimeout", NUM},
    {145, "SslUmKeyAppCtrlRecordTimeout", NUM},
    {146, "sslUnknownRecordLimitFTP", NUM},
    {147, "dpiFwdScanLimit", NUM},
    {148, "dpiBwdScanLimit", NUM},
    {149, "dpiWideRangePortsScanLimitEnabled", BOOL},
    {150, "nuroEnabled", BOOL},
};
// Guards the row count so that rows cannot be added or dropped without this line being updated.
// Slot 41 has two rows, so logNodeMax and nodeMax both write the same slot and the later one in
// the document wins.
static_assert(sizeof kSettings / sizeof kSettings[0] == 141, "141 rows");

// Defaults of slots 0 to 150; the others stay zero.
const uint32_t kDefaults[151] = {
    60000,       1000,     20000,       60000,  120000,  120000,
    1000,        10800000, 30000,       10000, // 0-9
    60000,       10000,    10000,       20000,  20000,   0,
    0,           10000,    1000,        1, // 10-19
    0,           1,        1,           0,      0,       1,
    0,           3600000,  100,         4096, // 20-29
    16182,       500000,   1000000,     500000, 1000000, 10000,
    20000,       1000,     10,          100, // 30-39
    0,           10000,    0,           0,      0,       8,
    1,           0,        0,           60, // 40-49
    1500,        0,        0,           10000,  8,       2,
    0,           0,        0,           0, // 50-59
    0,           0,        0,           1000,   0,       0,
    0,           0,        0xffffffffu, 0, // 60-69
    0,           0,        60,          120,    2500,    86400000,
    1,           1,        1,           1, // 70-79
    1,           1,        60000,       1,      0,       0,
    1,           1,        1,           1, // 80-89
    0,           0,        1,           0,      1,       static_cast<uint32_t>(-999),
    0xffffffffu, 0,        0,           3, // 90-99
    0,           0,        3,           3,      3,       3,
    3,           0,        0,           0, // 100-109
    3,           3,        3,           20,     3,       0,
    3,           3,        0,           1, // 110-119
    0,           0,        0,           0,      0,       0,
    10,          0,        0,           10000, // 120-129
    0,           0,        0,           0,      200000,  0,
    8192,        8192,     0,           0, // 130-139
    1,           0,        0,           10,     1800,    0,
    50,          65536,    65536,       0, // 140-149
    0,                                     // 150
};

// strcasecmp ignores ASCII case, so "TRUE", "True" and "true" all match. It serves both the
// setting names and the true/false words.
bool equals_any_case(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

// Writes the parsed value into the row's slot or slots. A bad value is reported through errf or
// notef, but the document keeps being parsed.
void apply(pinfo *p, const Row &row, const char *value)
{
    uint32_t *s = p->settings;
    int n = row.slot;
    switch (row.parser) {
    case MSEC:
    // strtoul with base 0 takes decimal, 0x hex and leading-zero octal, and stops at the first bad
    // character. "0x10" gives 16, "010" gives 8, and "abc" silently gives 0. The result is cut to
    // 32 bits.
    case NUM: s[n] = static_cast<uint32_t>(strtoul(value, nullptr, 0)); break;
    case NUM64: {
        // The low half goes into slot n and the high half into slot n+1. For example, 0x100000002
        // stores 2 in s[n] and 1 in s[n+1].
        unsigned long long v = strtoull(value, nullptr, 0);
        s[n] = static_cast<uint32_t>(v);
        s[n + 1] = static_cast<uint32_t>(v >> 32);
        break;
    }
    // inet_addr returns the address in network byte order. An unparsable string yields INADDR_NONE
    // (all bits set), which is stored with no report.
    case IP: s[n] = inet_addr(value); break;
    case BOOL:
        if (equals_any_case(value, "false")) {
            s[n] = 0;
        } else if (equals_any_case(value, "true")) {
            s[n] = 1;
        } else {
            // Any word other than true or false is reported and the slot is cleared, so the
            // default is lost.
            errf(p, "invalid syntax for bool true/false setting");
            s[n] = 0;
        }
        break;
    // true stores 3 and false stores 0. A number from 0 to 3 is stored as given, and -1 keeps the
    // slot's current value, which is the default or an earlier setting. Any other number is
    // reported and the slot is left alone. Non-numeric text makes strtol return 0, so "yes"
    // quietly stores 0.
    case CHECK: {
        if (equals_any_case(value, "false")) {
            s[n] = 0;
        } else if (equals_any_case(value, "true")) {
            s[n] = 3;
        } else {
            long v = strtol(value, nullptr, 0);
            if (v == -1) {
                // unchanged
            } else if (v >= 0 && v <= 3) {
                s[n] = static_cast<uint32_t>(v);
            } else {
                errf(p, "invalid check setting value");
            }
        }
        break;
    }
    // Slot n+1 takes the value and slot n takes 80% of it. For v=100000, soft is 80000 and d is
    // (100000-80000)/20 = 1000, which raises slot 38 (maxConnectionsPacketizedCleanup) from its
    // default of 10 to 1000.
    case THROTTLE: {
        // Computed in 64 bits: a 32-bit v * 8 would wrap above 536870911.
        auto v = static_cast<uint32_t>(strtoul(value, nullptr, 0));
        // The signed view also sends values from 2^31 upward to the report. After the report the
        // slots below are still written.
        if (static_cast<int32_t>(v) < 10)
            errf(p, "invalid throttle setting");
        auto soft = static_cast<uint32_t>(static_cast<uint64_t>(v) * 8 / 10);
        s[n] = soft;
        s[n + 1] = v;
        // soft is never above v, so the subtraction cannot wrap. Slot 38 only grows here: an
        // explicit maxConnectionsPacketizedCleanup later in the document overwrites it, while one
        // earlier in the document can be raised by this line.
        uint32_t d = (v - soft) / 20;
        if (d > s[38])
            s[38] = d;
        break;
    }
    }
}

// Stores one value into each listed slot. Callers use it to switch whole groups of check slots at
// once.
void set_slots(uint32_t *s, std::initializer_list<int> slots, uint32_t value)
{
    for (int n : slots)
        s[n] = value;
}

} // namespace

// The buffer must hold KZX_NSETTINGS entries, and KZX_NSETTINGS must be at least 151 for the
// memset length to be sensible. This call overwrites every slot, so it has to run before any
// SystemSetting element is parsed.
void settings_defaults(uint32_t *settings)
{
    memcpy(settings, kDefaults, sizeof kDefaults);
    memset(settings + 151, 0, (KZX_NSETTINGS - 151) * sizeof(uint32_t));
}

// attrs is expat's null-terminated list of name and value pairs. Rows of kSettings are tried
// first; only names that match no row reach the special names below, which set pinfo fields or
// force groups of slots.
void parse_system_setting(pinfo *p, const char *, const XML_Char **attrs)
{
    // This catches an element with no attributes at all. A name without a value, or a value
    // without a name, is caught by the check after the loop.
    if (!attrs[0]) {
        errf(p, "invalid system setting");
        return;
    }
    const char *name = nullptr, *value = nullptr;
    // A repeated name or value attribute is matched case-insensitively, so "Name" and "name" both
    // count, and the later one overwrites the earlier.
    for (int i = 0; attrs[i]; i += 2) {
        if (equals_any_case(attrs[i], "name"))
            name = attrs[i + 1];
        else if (equals_any_case(attrs[i], "value"))
            value = attrs[i + 1];
        else
            notef(p, "unrecognised attribute");
    }
    if (!name || !value) {
        errf(p, "invalid system setting");
        return;
    }
    // A linear scan in table order; the first row that matches case-insensitively is applied and
    // ends the call.
    for (const Row &row : kSettings) {
        if (equals_any_case(name, row.name)) {
            apply(p, row, value);
            return;
        }
    }
    uint32_t *s = p->settings;
    if (equals_any_case(name, "managerPort")) {
        // The raw text is kept for later use and is not parsed here. The flag records that the
        // document gave the setting at all.
        p->manager_ports = value;
        p->have_manager_ports = true;
    } else if (equals_any_case(name, "agentPort")) {
        p->agent_ports = value;
        p->have_agent_ports = true;
    } else if (equals_any_case(name, "securityPosture")) {
        // Each case overwrites the slots as they stand now, so a later explicit check setting in
        // the document overrides the posture again. Posture 1 sets seven check slots to 3 and slot
        // 113 to 0. Posture 2 clears four of them and sets slot 113 to 1. Postures 100 and 101 set
        // twelve check slots to 2 and 0 respectively. Any other number is only recorded.
        p->security_posture = intattr(value);
        if (p->security_posture == 1) {
            set_slots(s, {70, 71, 97, 101, 107, 108, 109}, 3);
            s[113] = 0;
        } else if (p->security_posture == 2) {
            set_slots(s, {71, 101, 107, 108}, 0);
            s[113] = 1;
        } else if (p->security_posture == 100 || p->security_posture == 101) {
            uint32_t v = p->security_posture == 100 ? 2 : 0;
            set_slots(s, {71, 97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 114}, v);
        }
    } else if (equals_any_case(name, "failureHandlingMode")) {
        p->failure_mode = intattr(value);
        // A mode of 4 leaves slots 110 to 112 as they are. Any other number, even one outside 0 to
        // 3, is copied into all three; override_system_settings may later force them to 3.
        if (p->failure_mode != 4)
            set_slots(s, {110, 111, 112}, static_cast<uint32_t>(p->failure_mode));
    } else if (equals_any_case(name, "logRules")) {
        p->log_rules = intattr(value);
    } else if (equals_any_case(name, "ignoreStatus0")) {
        p->ignore_status[0] = intattr(value);
    } else if (equals_any_case(name, "ignoreStatus1")) {
        p->ignore_status[1] = intattr(value);
    } else if (equals_any_case(name, "ignoreStatus2")) {
        p->ignore_status[2] = intattr(value);
    } else if (equals_any_case(name, "pduStatefulPeriod")) {
        // The value is divided by 1000 in integer arithmetic, so "2500" stores 2 and "999" stores
        // 0.
        s[49] = static_cast<uint32_t>(strtoul(value, nullptr, 0) / 1000);
    } else if (equals_any_case(name, "forceAllowDhcpDns")) {
        p->force_allow_dhcp_dns = intattr(value);
    } else if (equals_any_case(name, "forceAllowIcmpT3C4")) {
        p->force_allow_icmp_t3c4 = intattr(value);
    } else {
        // An unknown name is only a note, not an error, so the compile carries on.
        notef(p, "unrecognised system setting %s=%s", name, value);
    }
}

// Runs after the whole document has been read and overwrites whatever the document set for these
// slots.
void override_system_settings(pinfo *p)
{
    uint32_t *s = p->settings;
    // Without pfrules, slot 90 (firewallEnabled) is cleared along with BLOCKIPV6, both tunnel
    // filters and four IPv6 drop slots, whatever the document said.
    if (p->pfrules.n > 0) {
        s[90] = 1;
    } else {
        s[90] = 0;
        set_slots(s, {20, 76, 77, 85, 86, 87, 88}, 0);
    }
    // Slot 91 follows ctrules.v, so it is 1 exactly when that member is nonzero or non-null.
    s[91] = p->ctrules.v ? 1 : 0;
    // Slots 110 to 112 are forced to 3 unless both fail-open slots have their two low bits set.
    // For example, 116=3 and 117=1 forces them, while 116=3 and 117=7 leaves them as set.
    if (!((s[116] & 3) == 3 && (s[117] & 3) == 3))
        set_slots(s, {110, 111, 112}, 3);
}
