#pragma once
// The tray menu's "Stop stream" item, registered next to AppState by setup; only
// the stream watcher changes whether it is enabled.

#include <memory>

#include "base/guarded.h"
#include "shell/shell.h"

namespace app {

struct TrayStopItem {
  base::Guarded<std::shared_ptr<shell::MenuItem>> item;
};

}  // namespace app
