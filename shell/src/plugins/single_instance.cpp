/*
 * Hands launches of a second instance to the on_second_ callback: while no app is attached they
 * wait in pending_, and attach() replays them in order after releasing mu_, because
 * on_second_instance() locks it again.
 */
#include "shell/plugins/single_instance.h"

namespace shell::plugins {

Status SingleInstancePlugin::attach(std::shared_ptr<AppHandle> app) {
  std::vector<Pending> pending;
  {
    std::lock_guard g(mu_);
    app_ = app;
    pending.swap(pending_);
  }
  for (auto& p : pending) on_second_instance(p.argv, p.cwd);
  return {};
}

void SingleInstancePlugin::on_second_instance(const std::vector<std::string>& argv, const std::string& cwd) {
  std::shared_ptr<AppHandle> app;
  {
    std::lock_guard g(mu_);
    app = app_.lock();
    if (!app) {
      pending_.push_back(Pending{argv, cwd});
      return;
    }
  }
  if (on_second_) on_second_(*app, argv, cwd);
}

}  // namespace shell::plugins
