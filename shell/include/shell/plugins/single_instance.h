#pragma once
// The single-instance plugin: the shell claims the application's name on the
// session bus when a plugin asks for it (Builder::build); a later launch's
// command line then reaches on_second_instance here, on the main thread.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/dispatch.h"

namespace shell::plugins {

// argv of the later launch (its program path first) and its working folder.
using SecondLaunchHandler =
    std::function<void(AppHandle& app, const std::vector<std::string>& argv, const std::string& cwd)>;

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondLaunchHandler h) : on_second_(std::move(h)) {}
  std::string name() const override { return "single-instance"; }
  // Keeps the handle; launches that arrived before it are handled now.
  Status attach(std::shared_ptr<AppHandle> app) override;
  bool wants_unique_instance() const override { return true; }
  void on_second_instance(const std::vector<std::string>& argv, const std::string& cwd) override;

 private:
  struct Pending {
    std::vector<std::string> argv;
    std::string cwd;
  };
  SecondLaunchHandler on_second_;
  std::mutex mu_;
  std::weak_ptr<AppHandle> app_;
  std::vector<Pending> pending_;
};

}  // namespace shell::plugins
