#include "app/entry.h"

namespace app {

int main_entry(int argc, char** argv) { return run(argc, argv); }

}  // namespace app
