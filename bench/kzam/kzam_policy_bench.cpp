// A VM policy of 200 scan configurations (plus lists and settings), read into the object
// model and written back, beside tinyxml2 parsing and printing the same text in the same
// run. Figures are bytes of policy text per second.
#include <benchmark/benchmark.h>
#include <tinyxml2.h>

#include "kzam_policy.h"

namespace {

const std::string &PolicyText()
{
    // Built once: 200 scan configurations and 200 directory lists, each with every attribute
    // marked not null.
    static std::string text = [] {
        KzaPluginAm::CAmVmConfig vm;
        vm.tenantId = 7;
        vm.SetAttributeNull(&vm.tenantId, false);
        for (int i = 0; i < 200; ++i) {
            auto *am = new KzaPluginAm::CAmConfig();
            am->SetAllAttributesNull(false);
            am->id = i + 1;
            // The name holds angle brackets, so both writers and readers meet escaped text.
            am->name = wxString::Format("Scan configuration %d <default>", i);
            am->cpuLimit = i % 100;
            vm.AntiMalwares.AddListElement(am);
            auto *dirs = new KzaPluginAm::CAmScanDirectoryList();
            dirs->SetAllAttributesNull(false);
            dirs->id = i + 1;
            dirs->items = "/usr/lib;/var/tmp;/home/user/Documents;/opt/app/data";
            vm.ScanDirectoryLists.AddListElement(dirs);
        }
        std::string s;
        vm.AppendXML(s, 0, false);
        return s;
    }();
    return text;
}

void BM_ObjectModelReadWrite(benchmark::State &state)
{
    const std::string &text = PolicyText();
    for (auto _ : state) {
        KzaPluginAm::CAmVmConfig vm;
        // A failed read is reported, but the iteration still writes whatever was read.
        if (vm.FromXML(text.data(), text.size()) != 0)
            state.SkipWithError("read failed");
        std::string out;
        // Reserving the input size keeps string growth from dominating the write.
        out.reserve(text.size());
        vm.AppendXML(out, 0, false);
        benchmark::DoNotOptimize(out.data());
    }
    // Only the input size is counted per iteration, even though each iteration both reads and
    // writes the text.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ObjectModelReadWrite)->Unit(benchmark::kMillisecond);

void BM_Tinyxml2ParsePrint(benchmark::State &state)
{
    const std::string &text = PolicyText();
    for (auto _ : state) {
        tinyxml2::XMLDocument doc;
        if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS)
            state.SkipWithError("parse failed");
        // true asks for compact output, like AppendXML without indentation.
        tinyxml2::XMLPrinter printer(nullptr, true);
        doc.Print(&printer);
        benchmark::DoNotOptimize(printer.CStr());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Tinyxml2ParsePrint)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
