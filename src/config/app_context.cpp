/*
 * Builds the application context on a separate thread with a chosen stack size and reports how
 * that went. A failure passes from the builder through the thread's join into an outcome value,
 * and only the start-up entry point turns it into a message and an exit. The caller waits for the
 * thread, so building is never concurrent with its work.
 */
#include "config/app_context.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "base/thread.h"
#include "config/build_settings.h"

namespace config {

AppContext build_generated_context(BuiltInAssets assets, const ContextParts& parts) {
  AppContext ctx;
  ctx.config = build_app_configuration(site_origin());
  auto product = build_product_info(ctx.config);
  if (!product) throw std::runtime_error("the product version does not parse: " + product.error().message);
  ctx.package = std::move(product).value();
  // Needs the finished configuration, so it comes after it. An empty part leaves the pointer null.
  if (parts.permissions) ctx.permissions = parts.permissions(ctx.config);
  ctx.assets = std::move(assets);
  ctx.default_window_icon = default_window_icon();
  if (parts.page_api_scripts) ctx.page_api_scripts = parts.page_api_scripts();
  return ctx;
}

ContextThreadOutcome run_context_thread(BuiltInAssets assets, ContextParts parts,
                                        std::function<AppContext(BuiltInAssets, const ContextParts&)> build,
                                        size_t stack_bytes) {
  if (!build) build = build_generated_context;
  // The slot the thread leaves its context in; the thread's handle keeps a failure.
  auto slot = std::make_shared<std::optional<AppContext>>();
  auto handle = base::spawn(kContextThreadName, stack_bytes,
                            [slot, assets = std::move(assets), parts = std::move(parts), build]() mutable {
                              *slot = build(std::move(assets), parts);
                            });
  ContextThreadOutcome out;
  if (!handle) {
    out.kind = ContextThreadOutcome::Kind::no_thread;
    out.failure = handle.error().message;
    return out;
  }
  // The slot may be read only after the join, which ensures the thread has finished writing. A
  // returned text means the build failed.
  if (auto failure = handle->join()) {
    out.kind = ContextThreadOutcome::Kind::panicked;
    out.failure = *failure;
    return out;
  }
  // Guards the built outcome: its context is present whenever kind says built.
  if (!slot->has_value()) {
    out.kind = ContextThreadOutcome::Kind::panicked;
    out.failure = "the context thread left no context";
    return out;
  }
  out.kind = ContextThreadOutcome::Kind::built;
  out.context = std::move(*slot);
  return out;
}

AppContext build_context_or_exit(BuiltInAssets assets, ContextParts parts) {
  auto outcome = run_context_thread(std::move(assets), std::move(parts));
  switch (outcome.kind) {
    case ContextThreadOutcome::Kind::built:
      // Dereferencing needs no check, because built is set only after the slot was found filled.
      return std::move(*outcome.context);
    case ContextThreadOutcome::Kind::no_thread:
      // The text names 8 MiB, which matches because the call above uses the default stack size;
      // change both together.
      std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", outcome.failure.c_str());
      std::fflush(stderr);
      std::exit(kContextPanicExitCode);
    case ContextThreadOutcome::Kind::panicked:
      // Leaves the switch for the message below, the only path that gets there, since the other
      // cases return or exit.
      break;
  }
  std::fprintf(stderr, "the generated application context panicked while it was being created: %s\n",
               outcome.failure.c_str());
  std::fflush(stderr);
  std::exit(kContextPanicExitCode);
}

}  // namespace config
