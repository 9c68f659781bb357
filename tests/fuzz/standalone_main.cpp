// SPDX-License-Identifier: ISC
// Runs a fuzz target without libFuzzer: every file named on the command line
// or found in a directory named there (a target's seed corpus, in name order),
// then `-runs=N` pseudo-random inputs from a fixed seed, so that CI replays the
// same cases under the sanitizers. Built with clang and -fsanitize=fuzzer, the
// targets use libFuzzer instead, which takes the same corpus directories.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

unsigned long files_run = 0;
const std::uint8_t* current_data = nullptr;
std::size_t current_size = 0;

// On a failure, the input that caused it goes to standard error in
// hexadecimal and to ./fuzz-failure-input, to be replayed by naming the file.
// Only async-signal-safe calls: it runs from a signal handler.
void report_input() {
    static const char digits[] = "0123456789abcdef";
    static const char intro[] = "\nfailing input, also in ./fuzz-failure-input:\n";
    (void)!write(2, intro, sizeof intro - 1);
    for (std::size_t i = 0; i < current_size; ++i) {
        const char hex[2] = {digits[current_data[i] >> 4], digits[current_data[i] & 15]};
        (void)!write(2, hex, 2);
    }
    (void)!write(2, "\n", 1);
    const int fd = open("fuzz-failure-input", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, current_data, current_size);
        close(fd);
    }
}

void on_abort(int sig) {
    report_input();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void run_one(const std::uint8_t* data, std::size_t size) {
    current_data = data;
    current_size = size;
    LLVMFuzzerTestOneInput(data, size);
}

void run_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    run_one(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++files_run;
}

void run_path(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        // A corpus that is not there would otherwise pass unnoticed.
        std::fprintf(stderr, "%s: no such file or directory\n", path.c_str());
        std::exit(2);
    }
    if (!S_ISDIR(st.st_mode)) {
        run_file(path);
        return;
    }
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* e = readdir(dir)) {
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        }
        closedir(dir);
    }
    // The same order on every machine, so that a failure replays alike.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) run_path(path + "/" + name);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long runs = 10000;
    std::signal(SIGABRT, on_abort);
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(report_input);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "-runs=", 6) == 0) {
            runs = std::strtoul(argv[i] + 6, nullptr, 10);
        } else if (argv[i][0] != '-') {
            run_path(argv[i]);
        }
    }
    std::mt19937 random(20261215);
    std::vector<std::uint8_t> input;
    for (unsigned long n = 0; n < runs; ++n) {
        // Mostly short inputs, where the interesting boundaries are, some long.
        const std::size_t size = random() % 8 == 0 ? random() % 2048 : random() % 96;
        input.resize(size);
        for (auto& b : input) b = static_cast<std::uint8_t>(random() % 4 == 0 ? random() % 4 : random());
        run_one(input.data(), input.size());
    }
    std::fprintf(stderr, "%lu corpus inputs and %lu random inputs ran\n", files_run, runs);
    return 0;
}
