/*
 * Tracks the services registered with one health-check category and derives the category's state
 * from them. Each service occupies one bit of a registration mask. DoHealthCheck starts each
 * registered service's check function on its own thread and joins them all. JudgeHealthState then
 * sets the state to connected only when every registered service reports healthy, raising events
 * on some transitions. m_mutex serializes registration, checks and state writes.
 */
#include "hc_cat_base.h"
#include "qaxd_log.h"
#include <algorithm>
#include <new>

HCCategoryBase::HCCategoryBase(uint32_t category, uint8_t state) : m_state(state), m_category(category), m_registered(0)
{
    pthread_mutex_init(&m_mutex, nullptr);
}

HCCategoryBase::~HCCategoryBase() { pthread_mutex_destroy(&m_mutex); }

// The state is written under the category mutex but read without it too (a run that
// gives up reports the state while another holds the mutex), hence atomic access.
uint8_t HCCategoryBase::GetState() { return __atomic_load_n(&m_state, __ATOMIC_ACQUIRE); }

void HCCategoryBase::SetState(uint8_t state)
{
    pthread_mutex_lock(&m_mutex);
    __atomic_store_n(&m_state, state, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&m_mutex);
}

uint32_t HCCategoryBase::GetRegisteredMask()
{
    pthread_mutex_lock(&m_mutex);
    uint32_t mask = m_registered;
    pthread_mutex_unlock(&m_mutex);
    return mask;
}

void HCCategoryBase::DumpSrv(const hc_srv_data_t *data)
{
    if (!data)
        return;
    QAXD_LOG_DEBUG("[%s] service=%u, type=%u, healthy=%d, errorString=%s, thread_start=%p", "DumpSrv", data->service,
                   data->type, data->healthy ? 1 : 0, data->errorString ? data->errorString : "(null)",
                   reinterpret_cast<void *>(data->thread_start));
}

bool HCCategoryBase::RegisterSrv(hc_srv_data_t *data)
{
    if (!data)
        return false;
    uint32_t bit = HCServiceBit(data->service);
    pthread_mutex_lock(&m_mutex);
    bool added = false;
    // A second record for a service whose bit is already set is refused, and the call returns
    // false. The pointer itself is stored, so the record must outlive its registration.
    if (!(m_registered & bit)) {
        m_registered |= bit;
        m_services.push_back(data);
        added = true;
    }
    pthread_mutex_unlock(&m_mutex);
    return added;
}

void HCCategoryBase::UnregisterSrv(hc_srv_data_t *data)
{
    if (!data)
        return;
    pthread_mutex_lock(&m_mutex);
    // Clears the bit of data's service and removes every copy of this pointer from the list.
    m_registered &= ~HCServiceBit(data->service);
    m_services.erase(std::remove(m_services.begin(), m_services.end(), data), m_services.end());
    pthread_mutex_unlock(&m_mutex);
}

void HCCategoryBase::DoHealthCheck()
{
    // A check already in progress is not waited for; this call returns without starting threads.
    if (pthread_mutex_trylock(&m_mutex) != 0) {
        QAXD_LOG_WARN("%s is doing, give up", "DoHealthCheck");
        QAXD_LOG_DEBUG("[HealthCheck] Health state for category %u is %d", m_category, GetState());
        return;
    }

    // A record unregistered between the should-run question and now leaves nothing to
    // judge: an empty category is not "all healthy".
    if (!m_services.empty()) {
        size_t n = m_services.size();
        pthread_t *threads = new (std::nothrow) pthread_t[n];
        bool *started = new (std::nothrow) bool[n];
        if (!threads || !started) {
            QAXD_LOG_ERR("Allocate memory for thread failed");
        } else {
            for (size_t i = 0; i < n; i++) {
                hc_srv_data_t *srv = m_services[i];
                // A record without a check function keeps its last result.
                started[i] = false;
                if (!srv->thread_start)
                    continue;
                // Each check function receives the address of its record's service field. All
                // threads start before any is joined, so the checks run concurrently.
                int rc = pthread_create(&threads[i], nullptr, srv->thread_start, &srv->service);
                if (rc != 0)
                    QAXD_LOG_ERR("[HealthCheck] Start check of service %u failed: %d", srv->service, rc);
                else
                    started[i] = true;
            }
            // Only threads that were created are joined. A failed allocation skips judging and
            // leaves the state unchanged.
            for (size_t i = 0; i < n; i++)
                if (started[i])
                    pthread_join(threads[i], nullptr);
            JudgeHealthState();
        }
        delete[] threads;
        delete[] started;
    }

    uint8_t state = GetState();
    pthread_mutex_unlock(&m_mutex);
    QAXD_LOG_DEBUG("[HealthCheck] Health state for category %u is %d", m_category, state);
}

void HCCategoryBase::JudgeHealthState()
{
    uint32_t healthy = 0;
    for (hc_srv_data_t *srv : m_services) {
        if (srv->healthy)
            healthy |= HCServiceBit(srv->service);
        else
            healthy &= ~HCServiceBit(srv->service);
    }
    // Bits of unregistered services are dropped. Example: registered 0b101 with service 0 healthy
    // and service 2 not gives 0b001, which differs from 0b101, so the state is disconnected.
    healthy &= m_registered;

    uint8_t old = GetState();
    uint8_t state = healthy == m_registered ? HC_STATE_CONNECTED : HC_STATE_DISCONNECTED;
    if (state == old)
        return;
    // Going from unknown to connected raises no event; disconnected is raised when coming from
    // unknown or connected.
    if (state == HC_STATE_CONNECTED) {
        if (old == HC_STATE_DISCONNECTED)
            GenHCEventConnected();
    } else if (old == HC_STATE_UNKNOWN || old == HC_STATE_CONNECTED) {
        GenHCEventDisconnected();
    }
    // Runs with m_mutex held by DoHealthCheck, and the new state is stored only after any event
    // has been generated.
    __atomic_store_n(&m_state, state, __ATOMIC_RELEASE);
}
