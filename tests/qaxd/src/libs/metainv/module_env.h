// Loads test modules into this process's module manager, the way the daemon does at
// start-up: a feature mapping in the working directory, the module files in the agent's
// library folder under KZ_ROOT, then init and start. Call KzTestRoot() and chdir into a
// work folder first.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct TestModule {
    std::string feature; // "CORE" loads it at start; any other name waits for ReactToActiveFeatures
    std::string source;  // built module file
    std::string file;    // file name in the library folder
    uint32_t id;
    std::string args;
};

// False (with a message on standard error) when any step fails.
bool StartTestModules(const std::vector<TestModule> &modules);
// Stops and unloads every module.
void StopTestModules();
