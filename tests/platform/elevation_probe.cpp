// Stands in for the program that the elevation tests run: writes its arguments, one a line,
// into the file KAVLION_PROBE_OUT names, and exits with the number of its first argument.
#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
    if (const char* out = std::getenv("KAVLION_PROBE_OUT")) {
        std::ofstream file(out, std::ios::trunc);
        for (int i = 1; i < argc; ++i) file << argv[i] << '\n';
    }
    return argc > 1 ? std::atoi(argv[1]) : 0;
}
