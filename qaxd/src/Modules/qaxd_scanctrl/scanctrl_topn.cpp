// The module's top-N scanned-files cache and the reports made from it.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cjson/cJSON.h>

#include "qaxd_log.h"
#include "qaxd_lrucache.h"
#include "scanctrl_module.h"

typedef QAXDTopNScannedFilesCache<std::string, QAXDTopNScannedFilesValue> TopNScannedFiles;

namespace {
// The one cache of the module. It is null before sctrl_topn_create and after sctrl_topn_destroy,
// and each function below checks it first.
TopNScannedFiles *topNScannedFiles;
// Reports list at most this many entries, however many GetTopN returns.
const int kTopN = 10;
} // namespace

// A second call keeps the existing cache and its entries.
void sctrl_topn_create(void)
{
    if (!topNScannedFiles)
        topNScannedFiles = new TopNScannedFiles(1000, QAXD_LRU_CACHE_BY_COUNT);
}

// Deleting a null pointer does nothing, so destroy may run twice or before create.
void sctrl_topn_destroy(void)
{
    delete topNScannedFiles;
    topNScannedFiles = nullptr;
}

unsigned sctrl_topn_size(void) { return topNScannedFiles ? topNScannedFiles->Size() : 0; }

// Takes ownership of fd and closes it on every path: with close when there is no cache or fdopen
// fails, otherwise with fclose.
void sctrl_topn_write_report(int fd)
{
    if (!topNScannedFiles) {
        close(fd);
        return;
    }
    QAXD_LOG_DEBUG("[TOPN %s Cache] type=%d, size=%u", "Scanned File", topNScannedFiles->GetCacheType(),
                   topNScannedFiles->Size());
    FILE *file = fdopen(fd, "w");
    if (!file) {
        close(fd);
        return;
    }
    int n = 0;
    TopNResult<QAXDTopNScannedFilesValue> *top = nullptr;
    // The array is freed here with delete[] only when GetTopN returned true.
    if (topNScannedFiles->GetTopN(n, &top)) {
        // For n = 25, ten blocks are printed, numbered 1 to 10.
        for (int i = 0; i < n && i < kTopN; ++i) {
            (void)fprintf(file, "Top %d %s [%d]:\n", kTopN, "Scanned File", i + 1);
            (void)fprintf(file, " Name                 = %s\n", top[i].value.fileName.c_str());
            (void)fprintf(file, " Count                = %ju\n", (uintmax_t)top[i].count);
            (void)fprintf(file, " LastScanDuration(us) = %ju\n", (uintmax_t)top[i].processedTime);
            topNScannedFiles->DumpTopNMetadataToFile(file, top[i].value);
            QAXD_LOG_DEBUG("[TOP%d][%d] count=%ju, lastProcessedTimeInUs=%ju, %s", kTopN, i, (uintmax_t)top[i].count,
                           (uintmax_t)top[i].processedTime, top[i].value.fileName.c_str());
        }
        delete[] top;
    }
    (void)fclose(file);
}

// Records one scan of path: open_event counts it as an open, otherwise as a close, and micros is
// passed as its duration. The path is both the key and the stored file name.
void sctrl_topn_record(const char *path, uint64_t size, bool open_event, uint64_t micros)
{
    if (!topNScannedFiles || !path)
        return;
    QAXDTopNScannedFilesValue value;
    value.fileName = path;
    value.size = size;
    value.openCount = open_event ? 1 : 0;
    value.closeCount = open_event ? 0 : 1;
    topNScannedFiles->AddCacheNode(path, value, QAXDTopNScannedFilesValue::Dump, nullptr, micros);
}

void sctrl_topn_flush(void)
{
    if (topNScannedFiles)
        topNScannedFiles->FlushCache();
}

// Returns a malloc'd JSON array of up to kTopN objects, which the caller frees with free. With no
// cache the text is "[]". It returns null if creating the array or printing fails.
char *sctrl_topn_metrics_json(void)
{
    cJSON *array = cJSON_CreateArray();
    if (!array)
        return nullptr;
    int n = 0;
    TopNResult<QAXDTopNScannedFilesValue> *top = nullptr;
    if (topNScannedFiles && topNScannedFiles->GetTopN(n, &top)) {
        for (int i = 0; i < n && i < kTopN; ++i) {
            cJSON *item = cJSON_CreateObject();
            // NOLINTNEXTLINE(clang-analyzer-cplusplus.Move): std::sort moved the entries inside the array, not out of it
            cJSON_AddStringToObject(item, "item", top[i].value.fileName.c_str());
            cJSON_AddNumberToObject(item, "count", (double)top[i].count);
            cJSON_AddNumberToObject(item, "timeInUs", (double)top[i].processedTime);
            topNScannedFiles->GetTopNMetadataMetrics(item, top[i].value);
            cJSON_AddItemToArray(array, item);
        }
        delete[] top;
    }
    char *text = cJSON_PrintUnformatted(array);
    cJSON_Delete(array);
    if (!text)
        return nullptr;
    // cJSON's allocator may differ from the metrics destructor's free: hand over a copy.
    char *copy = strdup(text);
    cJSON_free(text);
    return copy;
}
