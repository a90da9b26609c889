// A libFuzzer target's entry point run once on each file named (a folder: on each file in it,
// in name order), for builds without libFuzzer: CTest replays the corpora and regression
// inputs with it. Options starting with '-' are libFuzzer's and are skipped.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

int main (int argc, char* argv[])
{
    namespace fs = std::filesystem;
    LLVMFuzzerInitialize (&argc, &argv);
    std::vector<fs::path> inputs;

    for (int i = 1; i < argc; ++i)
    {
        const fs::path given (argv[i]);

        if (argv[i][0] == '-')
            continue;

        if (fs::is_directory (given))
        {
            std::vector<fs::path> inside;

            for (const auto& entry : fs::directory_iterator (given))
                if (entry.is_regular_file())
                    inside.push_back (entry.path());

            std::sort (inside.begin(), inside.end());
            inputs.insert (inputs.end(), inside.begin(), inside.end());
        }
        else
        {
            inputs.push_back (given);
        }
    }

    for (const auto& path : inputs)
    {
        std::ifstream file (path, std::ios::binary);

        if (! file)
        {
            std::cerr << "cannot read " << path.string() << "\n";
            return 1;
        }

        const std::vector<std::uint8_t> bytes ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());
        std::cout << path.filename().string() << " (" << bytes.size() << " bytes)" << std::endl;
        LLVMFuzzerTestOneInput (bytes.data(), bytes.size());
    }

    std::cout << inputs.size() << " inputs replayed\n";
    return inputs.empty() ? 1 : 0;
}
