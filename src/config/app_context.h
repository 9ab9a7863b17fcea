#pragma once
// Everything the shell is built with: the configuration, the product data, the
// built-in assets, the default window icon, the resolved permissions and the
// page-side API scripts. Built once, on a thread of its own, before the shell.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "config/built_in_assets.h"

namespace config {

// The capabilities and permission manifests the shell judges page calls by.
// Defined by the capability layer (config/capabilities.h).
struct PermissionTable;

struct AppContext {
  AppConfiguration config;
  ProductInfo package;
  BuiltInAssets assets;
  Icon default_window_icon;
  // The resolved permissions; null until the capability layer provides them.
  std::shared_ptr<const PermissionTable> permissions;
  // The page-side API scripts, in the order the shell runs them in every page.
  std::vector<std::string> page_api_scripts;
};

// The parts of the context that other layers build. Each may be empty.
struct ContextParts {
  std::function<std::shared_ptr<const PermissionTable>(const AppConfiguration&)> permissions;
  std::function<std::vector<std::string>()> page_api_scripts;
};

// Builds the context in memory: configuration, product data (the version text
// parsed), permissions, then the context itself. Reads no file. Throws on a bug
// (a version that does not parse, a part that fails), which the context thread catches.
AppContext build_generated_context(BuiltInAssets assets, const ContextParts& parts = {});

inline constexpr size_t kContextThreadStack = 8u * 1024 * 1024;
inline constexpr const char* kContextThreadName = "generated-context-creator";
inline constexpr int kContextPanicExitCode = 101;

struct ContextThreadOutcome {
  enum class Kind { built, no_thread, panicked };
  Kind kind = Kind::built;
  std::optional<AppContext> context;  // when built
  std::string failure;                // the cause for no_thread and panicked
};

// Runs `build` (build_generated_context by default) on the context thread with an
// 8 MiB stack and waits for it without a time limit.
ContextThreadOutcome run_context_thread(BuiltInAssets assets, ContextParts parts,
                                        std::function<AppContext(BuiltInAssets, const ContextParts&)> build = nullptr,
                                        size_t stack_bytes = kContextThreadStack);

// What start-up does: the built context, or the process ends. A thread that cannot
// be made stops the process with "unable to create thread with 8MiB stack: " and the
// cause; a failure while building writes one line to standard error and exits with 101.
AppContext build_context_or_exit(BuiltInAssets assets, ContextParts parts = {});

}  // namespace config
