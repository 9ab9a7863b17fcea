// STUB: see plugin_stubs.h (the single instance is real; the others are placeholders).

#include "app/plugin_stubs.h"

namespace app {

namespace {

base::Error not_yet(const std::string& what) { return base::Error(what + " is not available in this build yet"); }

// One instance per session bus: a later launch reaches the running one, which
// calls the program's callback. (Handing a deep link from that launch on to the
// deep-link plugin comes with the deep-links work.)
class SingleInstance final : public shell::Plugin {
 public:
  explicit SingleInstance(std::function<void(shell::AppHandle&)> cb) : cb_(std::move(cb)) {}
  std::string name() const override { return "single-instance"; }
  base::Status attach(std::shared_ptr<shell::AppHandle> app) override {
    app_ = app;
    return {};
  }
  bool wants_unique_instance() const override { return true; }
  void on_second_instance(const std::vector<std::string>&, const std::string&) override {
    if (auto app = app_.lock(); app && cb_) cb_(*app);
  }

 private:
  std::function<void(shell::AppHandle&)> cb_;
  std::weak_ptr<shell::AppHandle> app_;
};

class DeepLinks final : public shell::Plugin, public shell::DeepLinkPlugin {
 public:
  explicit DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}
  std::string name() const override { return "deep-link"; }
  std::vector<std::string> configured_schemes() override { return schemes_; }
  base::Status register_scheme(const std::string& scheme) override { return not_yet("registering " + scheme); }

 private:
  std::vector<std::string> schemes_;
};

class WindowState final : public shell::Plugin, public shell::WindowStatePlugin {
 public:
  std::string name() const override { return "window-state"; }
  // No saved state yet: nothing to restore, nothing kept.
  base::Status restore(shell::Window&) override { return {}; }
  base::Status save(shell::Window&) override { return {}; }
};

class Autostart final : public shell::Plugin, public shell::AutostartPlugin {
 public:
  std::string name() const override { return "autostart"; }
  base::Status enable() override { return not_yet("launch at login"); }
  base::Status disable() override { return not_yet("launch at login"); }
  base::Result<bool> is_enabled() override { return false; }
};

class Notifications final : public shell::Plugin, public shell::NotificationPlugin {
 public:
  std::string name() const override { return "notification"; }
  base::Status show(const std::string&, const std::string&) override { return not_yet("notifications"); }
};

class Opener final : public shell::Plugin, public shell::OpenerPlugin {
 public:
  std::string name() const override { return "opener"; }
  base::Status open_url(const std::string&) override { return not_yet("opening addresses"); }
};

}  // namespace

std::vector<std::shared_ptr<shell::Plugin>> make_plugins(std::vector<std::string> deep_link_schemes,
                                                         std::function<void(shell::AppHandle&)> on_second_launch) {
  return {
      std::make_shared<SingleInstance>(std::move(on_second_launch)),
      std::make_shared<DeepLinks>(std::move(deep_link_schemes)),
      std::make_shared<WindowState>(),
      std::make_shared<Autostart>(),
      std::make_shared<Notifications>(),
      std::make_shared<Opener>(),
  };
}

}  // namespace app
