// Runs a fuzz target without libFuzzer: every file named on the command line
// (or found in a directory named there), then `-runs=N` pseudo-random inputs
// from a fixed seed, so that CI replays the same cases under the sanitizers.
// Built with clang and -fsanitize=fuzzer, the targets use libFuzzer instead.
#include <dirent.h>
#include <sys/stat.h>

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

namespace {

void run_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

void run_path(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        run_file(path);
        return;
    }
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* e = readdir(dir)) {
            if (e->d_name[0] != '.') run_path(path + "/" + e->d_name);
        }
        closedir(dir);
    }
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long runs = 10000;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "-runs=", 6) == 0) {
            runs = std::strtoul(argv[i] + 6, nullptr, 10);
        } else {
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
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::fprintf(stderr, "%lu random inputs ran\n", runs);
    return 0;
}
