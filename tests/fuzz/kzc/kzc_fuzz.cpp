// libFuzzer target over the compiler: raw rule documents through one compilation each
// (parsefilters with every step). Whatever compiles must write a file that the reader
// accepts.
#include <cstddef>
#include <cstdint>

#include "kzc_fuzz_compile.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kzc_fuzz::Init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    kzc_fuzz::CompileAndReadBack(data, size);
    return 0;
}
