// A fuzz target without libFuzzer: feeds each input named on the command line (a file, or a
// directory whose regular files are read in name order) to the target once. The sanitizer
// tree links every target with it, so CTest replays each checked-in corpus there: a crash,
// a sanitizer report or an abort fails the run, and the line before it names the input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The inputs an argument names, or false when it names nothing readable.
bool collect_inputs(const fs::path& argument, std::vector<fs::path>& inputs) {
    std::error_code error;
    if (fs::is_directory(argument, error)) {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(argument, error)) {
            if (entry.is_regular_file()) found.push_back(entry.path());
        }
        if (error) return false;
        std::sort(found.begin(), found.end());
        inputs.insert(inputs.end(), found.begin(), found.end());
        return true;
    }
    if (!fs::is_regular_file(argument, error)) return false;
    inputs.push_back(argument);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <input file or corpus directory>...\n", argv[0]);
        return 2;
    }
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!collect_inputs(argv[i], inputs)) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
    }
    // An empty corpus would pass while checking nothing.
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs in the arguments given\n");
        return 1;
    }
    for (const auto& input : inputs) {
        std::fprintf(stderr, "Running: %s\n", input.c_str());
        std::ifstream file(input, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        if (!file.good() && !file.eof()) {
            std::fprintf(stderr, "cannot read %s\n", input.c_str());
            return 1;
        }
        // An empty vector's data() may be null; the target is always given a valid pointer.
        static const std::uint8_t no_bytes = 0;
        const auto* data = bytes.empty() ? &no_bytes : reinterpret_cast<const std::uint8_t*>(bytes.data());
        (void)LLVMFuzzerTestOneInput(data, bytes.size());
    }
    std::fprintf(stderr, "Replayed %zu inputs\n", inputs.size());
    return 0;
}
