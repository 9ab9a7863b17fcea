#pragma once
// The desktop application's start-up, and the one test-only hook it has.

#include <string>

namespace app {

// Only the end-to-end test build of the program sets these (tests/e2e/e2e_main.cpp);
// the shipped program never reads them, so it always shows its compiled-in site
// with the system's certificate store.
struct TestOverrides {
  std::string site_origin;       // e.g. "https://127.0.0.1:PORT"
  std::string site_certificate;  // PEM file: trusted for the site's host by the web view and the probe
};
void set_test_overrides(TestOverrides overrides);

}  // namespace app
