#pragma once
// Where a window's page may go. The main frame shows the site and, when the
// program itself goes there, the shell's own pages; any other web address opens
// in the system's browser and everything else is refused. Frames inside a page
// keep what the page put there, but never reach the shell's own pages unless
// those hold the window already.

#include <string>
#include <string_view>
#include <vector>

namespace shell {

enum class NavigationOutcome { load, open_in_browser, refuse };

// Which frame a request is for, as far as the web view says.
enum class NavigationFrame {
  unknown,  // a navigation about to start: the main frame or a subframe
  main,     // the main frame's document, answered (after any redirects)
  sub,      // a subframe's document, answered
};

struct NavigationRequest {
  std::string url;
  NavigationFrame frame = NavigationFrame::unknown;
  bool asked_by_program = false;  // the program sent the window to exactly this address
  bool from_local_page = false;   // the window shows one of the shell's own pages now
};

class NavigationPolicy {
 public:
  // `site_origin` "https://host[:port]"; `local_origin` the shell's own origin.
  NavigationPolicy(std::string_view site_origin, std::string_view local_origin);

  NavigationOutcome decide(const NavigationRequest& r) const;
  // A page that wants a window of its own: web addresses go to the browser.
  NavigationOutcome decide_new_window(std::string_view url) const;

  bool is_site(std::string_view url) const;
  bool is_local(std::string_view url) const;
  // The patterns the page scripts are limited to ("https://host/*" and the local origin's).
  std::vector<std::string> script_allow_list() const;

 private:
  std::string site_scheme_, site_host_, site_port_;
  std::string local_scheme_, local_host_;
};

}  // namespace shell
