#include <cstdint>

#include "app/entry.h"

// Read by hybrid-graphics drivers when the process starts: run it on the discrete
// adapter. Nothing in the program reads or writes them.
extern "C" {
[[gnu::used, gnu::visibility("default")]] int32_t NvOptimusEnablement = 1;
[[gnu::used, gnu::visibility("default")]] int32_t AmdPowerXpressRequestHighPerformance = 1;
}

int main(int argc, char** argv) { return app::main_entry(argc, argv); }
