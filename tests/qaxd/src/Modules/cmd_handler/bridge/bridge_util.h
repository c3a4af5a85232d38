// Helpers of the bridge tests: the bridge's own functions and values looked up in the loaded
// module, and amctl runs.
#pragma once
#include <dlfcn.h>
#include <stdexcept>
#include <string>
#include <vector>

// A symbol of a shared object this process has already loaded (by its path).
template <typename T>
T LoadedSymbol(const std::string &path, const char *name)
{
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h)
        throw std::runtime_error(path + " is not loaded");
    void *sym = dlsym(h, name);
    dlclose(h);
    if (!sym)
        throw std::runtime_error(std::string("no symbol ") + name);
    return reinterpret_cast<T>(sym);
}

// One amctl exchange: the response header's result and the body.
struct AmctlAnswer {
    int status = -1; // amctl's exit status
    int result = -99;
    int len = -1;
    std::string body;
    std::string raw;
};
AmctlAnswer Amctl(const std::string &socket, const std::vector<std::string> &args);
std::string Hex(const std::string &bytes);
