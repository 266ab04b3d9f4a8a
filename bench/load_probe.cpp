// Times loading shared libraries into a fresh process the way a program
// loads them at its start (lazy binding, static initialisers included):
//
//   load_probe LIBRARY...     prints the seconds the loads took
//
// deliver_bench runs it with the Qt libraries orvex-patch links, to show how
// much of a silent run's start-up is loading Qt, which a silent run never
// uses.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i < argc; ++i) {
        if (!dlopen(argv[i], RTLD_LAZY | RTLD_GLOBAL)) {
            std::fprintf(stderr, "load_probe: %s\n", dlerror());
            return 1;
        }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.6f\n", took.count());
    return 0;
}
