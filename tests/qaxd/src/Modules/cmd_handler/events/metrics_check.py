#!/usr/bin/env python3
"""Checks a metrics document (request 22's XML) against a metrics record that every
listener filled from its field offsets (fakemod metrics_fill): counters 1000 + offset, flag
bytes true for even offsets, inline texts "t@offset", owned texts "p@offset" (or none).

The record layout is written out here on its own, from the record's description, so that a
copy into the wrong attribute (a swapped consumer, a skipped word) shows as a wrong value.

usage: metrics_check.py DOCUMENT.xml texts|notexts
Prints one line per mismatch and "N passed, M failed" at the end; exit status 1 on failure.
"""
import sys
import xml.etree.ElementTree as ET

FILE_EVENTS = ["fileCreated", "fileTryOpen", "fileOpened", "fileModified", "fileTryDelete", "fileDeleted",
               "fileTryChmod", "fileChmoded", "fileTryChown", "fileChowned", "fileTryRename", "fileRenamed"]
PROC_EVENTS = ["procCommon", "procCreatePre", "procCreatePost", "procClonePre", "procClonePost",
               "procTerminatePre", "procTerminatePost", "procMmapPre", "procMmapPost", "procModifyPre",
               "procModifyMemPre", "procModifyRegsPre", "procModifyProcPre"]
NET_EVENTS = ["netDnsQueryPre", "netConnectPre", "netListenPost", "netAcceptPost"]
# Consumer groups in record order (the document writes BmEngine before MetaInv).
GROUPS = ["Am", "Ac", "Im", "Sensor", "MetaInv", "BmEngine", "Pluvex"]
COUNTER4 = ["count", "totalTimeInUs", "otherNsCount", "otherNsTotalTimeInUs"]
TOTAL4 = ["totalCount", "totalTimeInUs", "otherNsTotalCount", "otherNsTotalTimeInUs"]

IM = ["evtPostClose", "evtPostRename", "evtPostDelete", "evtPostCHOWN", "evtPostCHMOD", "evtQFullDropped",
      "evtDedupDropped", "filterExtension", "filterFolder", "filterExclusion", "ctrlSendReport",
      "ctrlSendReportError", "scanSuccess", "scanRetries", "scanFailedDirs"]
INV_A = ["numOfCacheQuery", "numOfCacheMiss", "numOfCacheHit", "numOfCachePartialHit", "numOfCacheOutOfDate",
         "numOfCacheNodeWipeOut", "numOfFileTypeCacheHit", "numOfFileTypeCacheMiss", "numOfFileTypeCacheOutOfDate",
         "numOfFileTypeCacheNodeWipeOut", "numOfFileTypeHelpFuncCalled"]
INV_B = ["numOfProcessClone", "numOfProcessCreate", "numOfProcessNode", "numOfProcessQuery",
         "numOfProcessQueryMiss", "numOfProcessMemError", "numOfProcessTerminateNotRecv",
         "numOfProcessTerminateNotFound", "numOfProcessEventBypass", "numOfProcessActive",
         "numOfProcessInfoTableRebuild", "numOfHelpFuncCalled", "numOfWaitInHashCalculation"]
AC = ["inventoryBuildStatus", "inventoryScanTimeStart", "inventoryScanTimeEnd", None,
      "inventoryDriveVisited", "inventoryAdsVisited", "inventoryCloudFileVisited", "inventoryFolderVisited",
      "inventoryItemsVisited", "inventoryItemsInventoried", "inventoryBytesInventoried", "inventoryAborted",
      "inventoryHashError", "inventoryStoreItemError", "importCount", "importSuccess", "importFail",
      "inventoryReportSent", "inventoryReportError", "eventReportSent", "eventReportError", "eventReportDedup",
      "eventReportDropped", "eventReportInQueue", "evtPreCreateProcess", "evtPreCreateProcessHandled",
      "evtPreMmapProcess", "evtPreMmapProcessHandled", "evtPreCreateProcessWithCmdLine", "acProcessAllowCache",
      "acProcessAllowBuilding", "acProcessAllowImportingRuleset", "acProcessErrorHash", "acProcessErrorSid",
      "acProcessErrorFileInfo", "acProcessErrorLongPath", "acProcessAllow", "acProcessBlock",
      "acProcessAllowUnrecognizedDetectOnly", "acProcessBlockUnrecognized", "evtFilePreCreate",
      "evtFilePreCreateHandled", "evtFilePostClose", "evtFilePostChmod", "evtFileRename",
      "evtFileCloudFileIgnore", "evtFileRemoteFileIgnore", "evtFileCloudFileExecution",
      "evtFileRemoteFileExecution", "evtFileNotInterestedFile", "acFileAllowCache", "acFileAllowBuilding",
      "acFileAllowImportingRuleset", "acFileAllow", "acFileBlock", "acFileUnrecognizedLockdown",
      "acFileUnrecognizedDetectOnly", "acFileDrift", "acFileErrorHash", "acFileProcessImgPath",
      "acFileErrorFileInfo", "evtFilePreCreateFromContainer", "evtFilePostCloseFromContainer",
      "evtFilePostChmodFromContainer", "evtFilePostRenameFromContainer", "evtPreCreateProcessFromContainer",
      "evtPreMmapProcessFromContainer", "ctrlInterpreterMatched", "ctrlMsiInstallationMatched",
      "ctrlNotInFixedDriveForWL", "engStart", "engStartError", "engStop", "engStopError", "engStoreItem",
      "engStoreItemError", "engAppCtl", "engAppCtlError", "engGetInventory", "engGetInventoryError",
      "engSetRuleset", "engSetRulesetError", "engGetMetrics", "engGetMetricsError", "engSetConfig",
      "engSetConfigError", "engPurgeDb", "engPurgeDbError", "engFlushDbBuffer", "engFlushDbBufferError"]
AC_NOT_WRITTEN = ["evtPreCreateProcessEx", "acProcessHashCount", "acFileHashCount",
                  "ctrlDropFileEvtReportQueueFull", "ctrlDropProcessEvtReportQueueFull"]

# Record offsets.
ODS, IM_AT, INV_AT, SENSOR_AT, SYNC_AT, ASYNC_AT, AC_AT, RT_AT, TOPN_AT = (
    56, 72, 200, 456, 464, 7984, 15504, 16256, 16744)


def counter(o):
    return str(1000 + o)


def flag(o):
    return "true" if o % 2 == 0 else "false"


def expectations(texts):
    """(element path, attribute, expected value or None for absent)."""
    out = []

    def owned(path, attr, o):
        out.append((path, attr, "p@%d" % o if texts else None))

    out.append(("Platform/AM/OdsScan", "mtOdsEnabled", flag(ODS)))
    for i, a in enumerate(["numOfThreadScanCount", "numOfQueuedTask", "numOfBypassScan"]):
        out.append(("Platform/AM/OdsScan", a, counter(ODS + 4 + 4 * i)))
    for i, a in enumerate(IM):
        out.append(("IM", a, counter(IM_AT + 8 * i)))
    owned("IM", "imengine", IM_AT + 120)
    out.append(("MetaInv", "engineVersion", "t@%d" % INV_AT))
    for i, a in enumerate(INV_A):
        out.append(("MetaInv", a, counter(INV_AT + 32 + 8 * i)))
    out.append(("MetaInv", "processTableVersion", "t@%d" % (INV_AT + 120)))
    for i, a in enumerate(INV_B):
        out.append(("MetaInv", a, counter(INV_AT + 152 + 8 * i)))
    owned("Sensor", "metricsReport", SENSOR_AT)
    for kind, base in (("Sync", SYNC_AT), ("Async", ASYNC_AT)):
        at = base
        for element, events in (("FileEvents", FILE_EVENTS), ("ProcessEvents", PROC_EVENTS),
                                ("NetworkEvents", NET_EVENTS)):
            path = "Platform/EventProvider/%s/%s" % (kind, element)
            for i, a in enumerate(TOTAL4):
                out.append((path, a, counter(at + 8 * i)))
            for k, ev in enumerate(events):
                ev_at = at + 32 + 256 * k
                for g, group in enumerate(GROUPS):
                    for i, a in enumerate(COUNTER4):
                        out.append(("%s/%s/%s" % (path, ev, group), a, counter(ev_at + 32 * g + 8 * i)))
                for i, a in enumerate(COUNTER4):
                    out.append(("%s/%s" % (path, ev), a, counter(ev_at + 32 * 7 + 8 * i)))
            at += 32 + 256 * len(events)
    for i, a in enumerate(AC):
        if a:
            out.append(("AC", a, counter(AC_AT + 8 * i)))
    for a in AC_NOT_WRITTEN:
        out.append(("AC", a, None))
    out.append(("AC", "acScanSuccess", flag(AC_AT + 720)))
    out.append(("AC", "acScanRetries", counter(AC_AT + 728)))
    out.append(("AC", "acScanFailedDirs", counter(AC_AT + 736)))
    owned("AC", "acengine", AC_AT + 744)
    rt = "AM/scanConfiguration/realtimeScan"
    out.append((rt + "/machineLearning", "marloFileScanEnabled", flag(RT_AT)))
    out.append((rt + "/machineLearning", "marloBehaviorEnabled", "false"))
    out.append((rt + "/behaviorMonitor", "mivoEnabled", flag(RT_AT + 1)))
    out.append((rt + "/behaviorMonitor", "mivoReportEnabled", flag(RT_AT + 2)))
    for a in ("suspiciousActivityDetectionEnabled", "antiExploitEnabled", "ransomwareDetectionEnabled",
              "documentRecoveryEnabled"):
        out.append((rt + "/behaviorMonitor", a, "false"))
    out.append((rt, "scanEnabled", flag(RT_AT + 3)))
    out.append((rt, "scanSchedule", "t@%d" % (RT_AT + 4)))
    for i, a in enumerate(["topNScannedFiles", "topNBusyProcess", "topNDirPath"]):
        owned("Platform/Telemetry", a, TOPN_AT + 8 * i)
    return out


def main():
    doc, mode = sys.argv[1], sys.argv[2]
    root = ET.parse(doc).getroot()
    if root.tag != "MetricsEvent":
        print("root element is %s" % root.tag)
        return 1
    passed = failed = 0
    for path, attr, want in expectations(mode == "texts"):
        element = root.find(path)
        got = None if element is None else element.get(attr)
        if element is None:
            print("missing element %s" % path)
            failed += 1
        elif got != want:
            print("%s@%s: %r, expected %r" % (path, attr, got, want))
            failed += 1
        else:
            passed += 1
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
