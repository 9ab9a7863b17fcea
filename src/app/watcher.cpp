// STUB: the stream watcher comes with the stream-events work; its owner replaces
// this body and keeps watch_stream as declared in watcher.h.

#include "app/watcher.h"

#include <chrono>
#include <thread>

namespace app {

void watch_stream(std::shared_ptr<shell::AppHandle> app) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A loop that has ended refuses closures: nothing is left to watch.
    if (!app || !app->run_on_main_thread([] {}).ok()) return;
  }
}

}  // namespace app
