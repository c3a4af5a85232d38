// The baseline of the full-scan benchmark: N threads read every file of a list (one path
// a line) to its end in 64 KiB reads, taking the next file from a shared counter.
//   plainread THREADS LIST    prints "files=F bytes=B seconds=S"
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: plainread THREADS LIST\n");
        return 2;
    }
    int threads = atoi(argv[1]);
    std::vector<std::string> paths;
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            paths.push_back(line);
    if (threads < 1 || paths.empty()) {
        fprintf(stderr, "plainread: nothing to read\n");
        return 2;
    }
    std::atomic<size_t> next {0};
    std::atomic<unsigned long long> bytes {0}, files {0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            std::vector<char> buf(64 * 1024);
            unsigned long long mine = 0, count = 0;
            for (size_t i; (i = next.fetch_add(1)) < paths.size();) {
                int fd = open(paths[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0)
                    continue;
                for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;)
                    mine += static_cast<unsigned long long>(n);
                close(fd);
                ++count;
            }
            bytes += mine;
            files += count;
        });
    for (auto &t : pool)
        t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("files=%llu bytes=%llu seconds=%.6f\n", files.load(), bytes.load(), secs);
    return 0;
}
