// Writes the model test's sessions, with and without faults, as seed inputs
// for the fuzz target: one file per session in the folder given.
#include "Session.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s folder count\n", argv[0]);
        return 2;
    }
    const int count = std::stoi(argv[2]);
    for (int i = 0; i < count; ++i) {
        const bool faults = i % 2 == 1;
        const auto seed = static_cast<std::uint64_t>(1 + i / 2 + (faults ? 100000 : 0));
        const auto bytes = opc::model::encodeSession(opc::model::generateSession(seed, faults));
        const std::string path = std::string(argv[1]) + "/session-" + std::to_string(i);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
