// novk-ptnwriter: writes the engine stand-in's pattern and Kavelin files.
//   novk-ptnwriter pattern DIR PREFIX MINOR MAJOR BUILD  (stdin: "NAME TEXT [type=T] [level=N]" per line)
//   novk-ptnwriter kavelin FILE                           (stdin: "SHA1HEX ACTION NAME" per line)
#include <stdio.h>
#include <stdlib.h>

#include <iostream>
#include <sstream>

#include "novk_writer.h"

// Exit status 2 marks wrong arguments, apart from 1 for a failed write.
static int Usage()
{
    (void)fprintf(stderr, "usage: novk-ptnwriter pattern DIR PREFIX MINOR MAJOR BUILD < signatures\n"
                          "       novk-ptnwriter kavelin FILE < entries\n");
    return 2;
}

int main(int argc, char **argv)
{
    // Both the mode and the exact argument count must match; anything else falls to Usage.
    std::string mode = argc > 1 ? argv[1] : "";
    std::string line;
    if (mode == "pattern" && argc == 7) {
        std::vector<novk_writer::Sig> sigs;
        while (std::getline(std::cin, line)) {
            std::istringstream words(line);
            novk_writer::Sig s;
            std::string option;
            // Lines without both a name and a text are skipped. The text is one whitespace-free
            // word, stored as the bytes written. Unknown options are ignored, and atoi turns a
            // non-numeric level into 0.
            if (!(words >> s.name >> s.bytes))
                continue;
            while (words >> option) {
                if (option.compare(0, 5, "type=") == 0)
                    s.type = option.substr(5);
                else if (option.compare(0, 6, "level=") == 0)
                    s.level = atoi(option.c_str() + 6);
            }
            sigs.push_back(s);
        }
        // Minor, major and build come from argv[4..6]; unparsable numbers become 0.
        return novk_writer::WritePattern(argv[2], argv[3], atoi(argv[4]), atol(argv[5]), atoi(argv[6]), sigs) ? 0 : 1;
    }
    if (mode == "kavelin" && argc == 3) {
        std::vector<novk_writer::KavelinRecord> records;
        while (std::getline(std::cin, line)) {
            std::istringstream words(line);
            std::string hex;
            novk_writer::KavelinRecord r;
            // Lines with fewer than three words, or a hash that is not 40 characters, are skipped.
            if (!(words >> hex >> r.action >> r.name) || hex.size() != 40)
                continue;
            // Each pair of hex characters becomes one byte: "a1…" gives sha1[0] = 0xa1. strtoul
            // stops at the first non-hex character, so "zz" gives 0.
            for (size_t i = 0; i < 20; i++)
                r.sha1[i] = static_cast<uint8_t>(strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16));
            records.push_back(r);
        }
        return novk_writer::WriteKavelin(argv[2], records) ? 0 : 1;
    }
    return Usage();
}
