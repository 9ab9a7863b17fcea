#include <cstdio>

#include "app/entry.h"

namespace app {

int run(int, char**) {
  std::fputs("brighttarn: the desktop shell is not built yet\n", stderr);
  return 1;
}

}  // namespace app
