// First byte: 0..127 a request stream served by one connection thread over a socket pair;
// otherwise a document: read into the class the byte selects, written, read back and
// written again (the two texts must agree), and for the policies pushed and reloaded;
// the record documents of the event channel are among the classes.
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <wx/init.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include "kzam_bridge.h"
#include "kzam_internal.h"
#include "kzam_metrics.h"
#include "kzam_policy.h"
#include "kzam_records.h"

namespace {

void Setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    new wxInitializer(); // kept to the end: wx's own statics go first at exit
    // Refusals are logged; the fuzzer's output stays readable without them.
    struct Drop : wxLog {
        void DoLogTextAtLevel(wxLogLevel, const wxString &) override {}
    };
    wxLog::SetActiveTarget(new Drop());
    char tmpl[] = "/tmp/kzam_fuzz.XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    std::string root = tmpl;
    for (const char *d : {"/am", "/guests", "/guests/vm-1", "/diag"})
        mkdir((root + d).c_str(), 0700);
    if (chdir((root + "/am").c_str()) != 0)
        abort();
}

void ServeStream(const uint8_t *data, size_t size)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return;
    std::thread writer([&] {
        size_t off = 0;
        while (off < size) {
            ssize_t n = send(sv[0], data + off, size - off, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        shutdown(sv[0], SHUT_WR);
    });
    std::thread reader([&] {
        char buf[4096];
        while (recv(sv[0], buf, sizeof buf, 0) > 0) {}
    });
    if (!kzam_connection_begin(sv[1])) {
        close(sv[1]);
    } else {
        int *cell = static_cast<int *>(malloc(sizeof(int)));
        *cell = sv[1];
        pthread_t th;
        if (pthread_create(&th, nullptr, processRequest, cell) == 0) {
            pthread_join(th, nullptr);
        } else {
            free(cell);
            kzam_connection_abort(sv[1]);
        }
    }
    writer.join();
    shutdown(sv[0], SHUT_RDWR);
    reader.join();
    close(sv[0]);
    kzam_stop_flag_set(0); // request 33 raises it
    wxLog::FlushActive();  // connection threads' messages wait for the main thread
}

template <typename T>
void RoundTrip(const char *text, size_t size)
{
    T first;
    if (first.FromXML(text, size) != 0)
        return;
    std::string once, twice;
    first.AppendXML(once, 0, false);
    T second;
    if (second.FromXML(once.data(), once.size()) != 0)
        abort(); // what the writer writes the reader must take
    second.AppendXML(twice, 0, true);
    T third(second);
    std::string thrice;
    third.AppendXML(thrice, 0, true);
    if (twice != thrice)
        abort();
    T fourth;
    if (fourth.FromXML(twice.data(), twice.size()) != 0)
        abort();
    std::string last;
    fourth.AppendXML(last, 0, false);
    if (last != once)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Setup();
    if (size == 0)
        return 0;
    uint8_t sel = data[0];
    const char *text = reinterpret_cast<const char *>(data + 1);
    size_t len = size - 1;
    if (sel < 128) {
        ServeStream(data + 1, len);
        return 0;
    }
    switch (sel % 12) {
    case 10: RoundTrip<KzaPluginAm::CMetricsEvent>(text, len); break;
    case 11: RoundTrip<KzaPluginAm::CAcMetricsEvents>(text, len); break;
    case 6: RoundTrip<KzaPluginAm::CSqlAmEvents>(text, len); break;
    case 7: RoundTrip<KzaPluginAm::CSqlVexilEvents>(text, len); break;
    case 8: RoundTrip<KzaPluginAm::CSqlAcEvent>(text, len); break;
    case 9: RoundTrip<KzaPluginAm::CSqlImEvents>(text, len); break;
    case 0: RoundTrip<KzaPluginAm::CAmGlobalConfig>(text, len); break;
    case 1: RoundTrip<KzaPluginAm::CAmVmConfig>(text, len); break;
    case 2: RoundTrip<KzaPluginAm::CAmStatus>(text, len); break;
    case 3: RoundTrip<KzaPluginAm::CAmRequest>(text, len); break;
    case 4: {
        wxMemoryOutputStream out;
        kzam_push_global_policy(text, static_cast<int>(len), out);
        kzam_reload();
        break;
    }
    default: {
        KzAm_VmId vm = "vm-1";
        kzam_push_vm_policy(vm, text, static_cast<int>(len));
        kzam_reload();
    }
    }
    return 0;
}
