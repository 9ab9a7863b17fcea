#pragma once
// The desktop application's start-up, and the one test-only hook it has.

#include <functional>
#include <memory>
#include <string>

#include "shell/shell.h"

namespace app {

// Only the end-to-end test build of the program sets these (tests/e2e/e2e_main.cpp);
// the shipped program never reads them, so it always shows its compiled-in site
// with the system's certificate store.
struct TestOverrides {
  std::string site_origin;       // e.g. "https://127.0.0.1:PORT"
  std::string site_certificate;  // PEM file: trusted for the site's host by the web view and the probe
  // Called on the main thread once setup has succeeded (the test's driver starts there).
  std::function<void(std::shared_ptr<shell::AppHandle>)> on_ready;
};
void set_test_overrides(TestOverrides overrides);

}  // namespace app
