// Every shared payload record of the daemon, for modules that handle several of them.
#pragma once

#include "qaxd_am_config.h"
#include "qaxd_global_config.h"
#include "qaxd_hex.h"
#include "qaxd_ioplugin.h"
#include "qaxd_ods_records.h"
#include "qaxd_rtscan_filter.h"
#include "qaxd_scan_request.h"
#include "qaxd_scan_result.h"
#include "qaxd_status_payloads.h"
#include "qaxd_vm_config.h"
#include "qaxd_vmid.h"
