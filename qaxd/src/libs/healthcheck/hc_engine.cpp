#include "hc_engine.h"
#include "qaxd_io.h"
#include "qaxd_log.h"
#include "qaxd_safe_file.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const int HCEngine::MaxRetryCount = 1;

namespace {

// Layout of the health-state file: u32 count (always written as 2), one state byte per
// category slot, u32 fail-open mask; native byte order, no padding: 10 bytes.
const size_t kStateFileSize = 4 + HC_CATEGORY_SLOTS + 4;

// All len bytes, or false.
bool read_all(int fd, void *buf, size_t len)
{
    size_t got = 0;
    return qaxd_read_all(fd, buf, len, &got) && got == len;
}

} // namespace

HCEngine *HCEngine::GetInstance()
{
    // Built once, thread-safe; destroyed at process exit.
    static HCEngine engine;
    return &engine;
}

HCEngine::HCEngine()
    : m_thread(), m_threadStarted(false), m_doing(false), m_DoHCThreadTerminate(false),
      m_runRequested(false), m_states {HC_STATE_UNKNOWN, HC_STATE_UNKNOWN}, m_failOpenMask(0),
      m_common(0, HC_STATE_UNKNOWN)
{
    pthread_mutex_init(&m_stateMutex, nullptr);
    pthread_mutex_init(&m_fileMutex, nullptr);
    pthread_mutex_init(&m_lifeMutex, nullptr);
    ReadPersistantStates();

    m_categories[m_common.GetCategoryID()] = &m_common;
    for (auto &entry : m_categories) {
        if (entry.first >= HC_CATEGORY_SLOTS)
            continue;
        pthread_mutex_lock(&m_stateMutex);
        uint8_t state = m_states[entry.first];
        // Only states this engine writes are taken back; anything else starts unknown.
        if (state > HC_STATE_DISCONNECTED) {
            m_states[entry.first] = HC_STATE_UNKNOWN;
            state = HC_STATE_UNKNOWN;
        }
        pthread_mutex_unlock(&m_stateMutex);
        entry.second->SetState(state);
    }

    pthread_mutex_init(&m_busyMutex, nullptr);
    pthread_mutex_init(&m_waitMutex, nullptr);
    pthread_cond_init(&m_cond, nullptr);
}

HCEngine::~HCEngine()
{
    WritePersistantStates();
    FiniHCEngine();
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_waitMutex);
    pthread_mutex_destroy(&m_busyMutex);
    m_categories.clear();
    pthread_mutex_destroy(&m_lifeMutex);
    pthread_mutex_destroy(&m_fileMutex);
    pthread_mutex_destroy(&m_stateMutex);
}

HCCategoryBase *HCEngine::FindCategory(uint32_t category)
{
    // The map is filled in the constructor and never changed afterwards.
    auto it = m_categories.find(category);
    return it == m_categories.end() ? nullptr : it->second;
}

void HCEngine::InitHCSrvData(uint32_t category, uint32_t service, hc_srv_data_t *data, hc_thread_start_t check,
                             hc_should_run_t should_run)
{
    if (!data)
        return;
    data->thread_start = check;
    data->service = service;
    data->type = category;
    data->healthy = false;
    data->errorString = nullptr;
    data->should_run_hc = should_run;
}

bool HCEngine::RegisterSrv(hc_srv_data_t *data)
{
    if (!data)
        return false;
    HCCategoryBase *cat = FindCategory(data->type);
    if (!cat)
        return false;
    HCCategoryBase::DumpSrv(data);
    return cat->RegisterSrv(data);
}

void HCEngine::UnregisterSrv(hc_srv_data_t *data)
{
    if (!data)
        return;
    HCCategoryBase *cat = FindCategory(data->type);
    if (cat)
        cat->UnregisterSrv(data);
}

bool HCEngine::IsDoHCThreadDoing()
{
    pthread_mutex_lock(&m_busyMutex);
    bool doing = m_doing;
    pthread_mutex_unlock(&m_busyMutex);
    return doing;
}

void HCEngine::SetDoHCThreadDoing(bool doing)
{
    pthread_mutex_lock(&m_busyMutex);
    m_doing = doing;
    pthread_mutex_unlock(&m_busyMutex);
}

uint8_t HCEngine::GetHealthState(uint32_t category)
{
    if (category >= HC_CATEGORY_SLOTS)
        return HC_STATE_UNKNOWN;
    pthread_mutex_lock(&m_stateMutex);
    uint8_t state = m_states[category];
    pthread_mutex_unlock(&m_stateMutex);
    return state;
}

uint32_t HCEngine::GetFailOpenMask()
{
    pthread_mutex_lock(&m_stateMutex);
    uint32_t mask = m_failOpenMask;
    pthread_mutex_unlock(&m_stateMutex);
    return mask;
}

int HCEngine::InitHCEngine()
{
    QAXD_LOG_INFO("[HealthCheck] >> %s", "InitHCEngine");
    pthread_mutex_lock(&m_lifeMutex);
    int rc = 0;
    if (!m_threadStarted) {
        pthread_mutex_lock(&m_waitMutex);
        m_DoHCThreadTerminate = false;
        pthread_mutex_unlock(&m_waitMutex);
        rc = pthread_create(&m_thread, nullptr, DoHealthThreadFunc, this);
        if (rc != 0) {
            QAXD_LOG_ERR("pthread_create failed: %s(%d)", qaxd_strerror(rc), rc);
        } else {
            m_threadStarted = true;
            QAXD_LOG_ERR("Create DOHCThread successfully");
        }
    }
    pthread_mutex_unlock(&m_lifeMutex);
    QAXD_LOG_INFO("[HealthCheck] << %s", "InitHCEngine");
    return rc;
}

int HCEngine::FiniHCEngine()
{
    QAXD_LOG_INFO("[HealthCheck] >> %s", "FiniHCEngine");
    pthread_mutex_lock(&m_lifeMutex);
    // The flag is set under the wait mutex, so a thread that is between its check of
    // the predicate and its wait cannot miss it.
    pthread_mutex_lock(&m_waitMutex);
    m_DoHCThreadTerminate = true;
    pthread_cond_signal(&m_cond);
    pthread_mutex_unlock(&m_waitMutex);
    int rc = 0;
    if (m_threadStarted) {
        rc = pthread_join(m_thread, nullptr);
        if (rc != 0)
            QAXD_LOG_ERR("[HealthCheck] AIX pthread_join return %d", rc);
        m_threadStarted = false;
        // A request the stopped thread skipped is not carried into a later start.
        pthread_mutex_lock(&m_waitMutex);
        m_runRequested = false;
        pthread_mutex_unlock(&m_waitMutex);
    }
    pthread_mutex_unlock(&m_lifeMutex);
    QAXD_LOG_INFO("[HealthCheck] << %s", "FiniHCEngine");
    return rc;
}

void HCEngine::SignalDoHCThread()
{
    if (IsDoHCThreadDoing()) {
        QAXD_LOG_DEBUG("[HealthCheck] Doing health check now, give up");
        return;
    }
    for (uint32_t id = 0; id < HC_CATEGORY_SLOTS; id++) {
        HCCategoryBase *cat = FindCategory(id);
        if (!cat || !cat->ShouldRunHC())
            continue;
        pthread_mutex_lock(&m_waitMutex);
        m_runRequested = true;
        pthread_cond_signal(&m_cond);
        pthread_mutex_unlock(&m_waitMutex);
        QAXD_LOG_DEBUG("[HealthCheck] Send signal to DoHealthCheck Thread");
        return;
    }
}

void *HCEngine::DoHealthThreadFunc(void *arg)
{
    HCEngine *engine = static_cast<HCEngine *>(arg);
    for (;;) {
        pthread_mutex_lock(&engine->m_waitMutex);
        while (!engine->m_runRequested && !engine->m_DoHCThreadTerminate)
            pthread_cond_wait(&engine->m_cond, &engine->m_waitMutex);
        if (engine->m_DoHCThreadTerminate) {
            pthread_mutex_unlock(&engine->m_waitMutex);
            QAXD_LOG_INFO("[HealthCheck] m_DoHCThreadTerminate = true and skip health check");
            break;
        }
        engine->m_runRequested = false;
        // Busy before the wait mutex is released: a request made from here on is
        // refused as "doing" rather than queued behind this run.
        engine->SetDoHCThreadDoing(true);
        pthread_mutex_unlock(&engine->m_waitMutex);

        engine->DoHealthCheck();
        engine->SetDoHCThreadDoing(false);
    }
    return nullptr;
}

void HCEngine::DoHealthCheck()
{
    bool changed = false;
    for (uint32_t id = 0; id < HC_CATEGORY_SLOTS; id++) {
        HCCategoryBase *cat = FindCategory(id);
        if (!cat || !cat->ShouldRunHC())
            continue;
        pthread_mutex_lock(&m_stateMutex);
        uint8_t old = m_states[id];
        pthread_mutex_unlock(&m_stateMutex);

        cat->DoHealthCheck();
        uint8_t state = cat->GetState();

        pthread_mutex_lock(&m_stateMutex);
        m_states[id] = state;
        pthread_mutex_unlock(&m_stateMutex);
        if (state != old)
            changed = true;
        QAXD_LOG_DEBUG("[HealthCheck] %s: m_states[%d]=0x%.02X", "DoHealthCheck", static_cast<int>(id), state);
    }
    if (changed)
        WritePersistantStates();
}

void HCEngine::UpdateServiceFailOpenState(uint32_t service, bool on)
{
    uint32_t bit = HCServiceBit(service);
    pthread_mutex_lock(&m_stateMutex);
    uint32_t mask = on ? (m_failOpenMask | bit) : (m_failOpenMask & ~bit);
    if (mask == m_failOpenMask) {
        pthread_mutex_unlock(&m_stateMutex);
        return;
    }
    m_failOpenMask = mask;
    pthread_mutex_unlock(&m_stateMutex);
    QAXD_LOG_DEBUG("[HealthCheck] Update service failopen state to 0x%.08X", mask);
    WritePersistantStates();
}

void HCEngine::WritePersistantStates()
{
    // One writer at a time, and the values are taken after the writer's lock: of two
    // racing writers the later one writes the later state, so the file never ends up
    // older than memory.
    pthread_mutex_lock(&m_fileMutex);
    uint8_t states[HC_CATEGORY_SLOTS];
    pthread_mutex_lock(&m_stateMutex);
    memcpy(states, m_states, sizeof(states));
    uint32_t mask = m_failOpenMask;
    pthread_mutex_unlock(&m_stateMutex);

    unsigned char buf[kStateFileSize];
    uint32_t count = HC_CATEGORY_SLOTS;
    memcpy(buf, &count, 4);
    memcpy(buf + 4, states, HC_CATEGORY_SLOTS);
    memcpy(buf + 4 + HC_CATEGORY_SLOTS, &mask, 4);

    // Replaced by rename: a crash leaves the old or the new record, never a torn one.
    if (qaxd_write_replace(HC_STATE_FILE, buf, sizeof(buf), 0600) == 0) {
        for (int i = 0; i < HC_CATEGORY_SLOTS; i++)
            QAXD_LOG_DEBUG("[HealthCheck] Write health state for category[%d]=0x%.02X", i, states[i]);
        QAXD_LOG_DEBUG("[HealthCheck] Write services fail-oepn state: 0x%.08X", mask);
    }
    pthread_mutex_unlock(&m_fileMutex);
}

void HCEngine::ReadPersistantStates()
{
    int fd = open(HC_STATE_FILE, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return;
    struct stat st;
    uint32_t count = 0;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_all(fd, &count, sizeof(count));
    // The count must be backed by the file: a damaged count never makes the reader
    // take (or allocate) more than the file holds.
    ok = ok && static_cast<uint64_t>(count) <= static_cast<uint64_t>(st.st_size) - sizeof(count);
    uint8_t states[HC_CATEGORY_SLOTS] = {HC_STATE_UNKNOWN, HC_STATE_UNKNOWN};
    size_t take = count < HC_CATEGORY_SLOTS ? count : HC_CATEGORY_SLOTS;
    ok = ok && read_all(fd, states, take);
    if (ok) {
        pthread_mutex_lock(&m_stateMutex);
        memcpy(m_states, states, take);
        pthread_mutex_unlock(&m_stateMutex);
        // The mask that follows is not taken back: every process starts with no
        // service fail-opened.
    }
    close(fd);
    if (!ok)
        return;
    for (int i = 0; i < HC_CATEGORY_SLOTS; i++)
        QAXD_LOG_DEBUG("[HealthCheck] Read health state for category[%d]=0x%.02X", i, GetHealthState(i));
}

extern "C" int InitHCEngine(void) { return HCEngine::GetInstance()->InitHCEngine(); }

extern "C" int FiniHCEngine(void) { return HCEngine::GetInstance()->FiniHCEngine(); }

extern "C" int DoHealthCheck(void)
{
    HCEngine::GetInstance()->SignalDoHCThread();
    return 0;
}
