#pragma once
// The stream watcher thread "brighttarn-watch".

#include <memory>

#include "shell/shell.h"

namespace app {

inline constexpr const char* kWatcherThreadName = "brighttarn-watch";

// The watcher's body. It turns changes of the stream status into page events;
// until the stream watcher is part of this build it only keeps its 500 ms beat
// and ends when the application's event loop has ended.
void watch_stream(std::shared_ptr<shell::AppHandle> app);

}  // namespace app
