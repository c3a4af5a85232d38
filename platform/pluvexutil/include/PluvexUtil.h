// Prevalence utility library: hands out the feedback engine's version text.
#pragma once
#include <string>

class PluvexUtil {
public:
    // The one object of the process, built on first use.
    static PluvexUtil *GetInstance();
    // True when it filled `version`; false leaves it untouched.
    bool GetVersion(std::string &version);

private:
    PluvexUtil() = default;
    PluvexUtil(const PluvexUtil &) = delete;
    PluvexUtil &operator=(const PluvexUtil &) = delete;
};
