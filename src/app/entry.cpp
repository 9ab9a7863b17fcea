#include "app/entry.h"

#include <cstdio>

namespace app {

int main_entry(int argc, char** argv) { return run(argc, argv); }

int run(int, char**) {
  std::fputs("brighttarn: the desktop shell is not built yet\n", stderr);
  return 1;
}

}  // namespace app
