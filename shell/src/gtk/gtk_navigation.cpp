// The GTK window's navigation rule: every navigation, answer and new window its
// web view asks about, judged by the shell's navigation policy; downloads never.

#include "gtk_internal.h"

namespace shell::gtk_impl {

namespace {

bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (!disposition) return false;
  std::string_view d(disposition);
  while (!d.empty() && (d.front() == ' ' || d.front() == '\t')) d.remove_prefix(1);
  return base::to_lower_ascii(d.substr(0, 10)) == "attachment";
}

}  // namespace

gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                          gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  bool handled = false;
  guarded("a navigation decision", [&] {
    w->decide_navigation(decision, type);
    handled = true;
  });
  if (!handled) webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkShellWindow::decide_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  const NavigationPolicy& policy = app_->navigation_policy();
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(rd);
    const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
    NavigationRequest r;
    r.url = uri ? uri : "";
    r.frame =
        webkit_response_policy_decision_is_main_frame_main_resource(rd) ? NavigationFrame::main : NavigationFrame::sub;
    // Subframes keep what the site put there; the main frame shows the site only.
    NavigationOutcome outcome = r.frame == NavigationFrame::main ? policy.decide(r) : NavigationOutcome::load;
    // Nothing is ever downloaded: what the web view would not show is dropped.
    if (outcome == NavigationOutcome::load &&
        (!webkit_response_policy_decision_is_mime_type_supported(rd) || is_attachment(response)))
      outcome = NavigationOutcome::refuse;
    if (outcome == NavigationOutcome::load) {
      webkit_policy_decision_use(decision);
      return;
    }
    webkit_policy_decision_ignore(decision);
    if (outcome == NavigationOutcome::open_in_browser) open_in_browser(r.url);
    return;
  }

  auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nd);
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string url = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No window of a page's own: a web address goes to the browser.
    webkit_policy_decision_ignore(decision);
    if (policy.decide_new_window(url) == NavigationOutcome::open_in_browser) open_in_browser(url);
    return;
  }
  NavigationRequest r;
  r.url = url;
  r.frame = NavigationFrame::unknown;
  r.asked_by_program = !program_target_.empty() && url == program_target_;
  r.from_local_page = policy.is_local(committed_uri_);
  NavigationOutcome outcome = policy.decide(r);
  if (outcome == NavigationOutcome::load) {
    if (r.asked_by_program) program_target_.clear();
    webkit_policy_decision_use(decision);
    return;
  }
  webkit_policy_decision_ignore(decision);
  if (outcome == NavigationOutcome::open_in_browser) open_in_browser(url);
}

void GtkShellWindow::open_in_browser(const std::string& url) {
  // Through the opener, as a page's own request to open an address would go.
  OpenerPlugin* opener = app_->opener();
  if (!opener) return;
  if (auto s = opener->open_url(url); !s.ok())
    std::fprintf(stderr, "brighttarn: could not open %s in the browser: %s\n", url.c_str(), s.error().message.c_str());
}

namespace {

gboolean refuse_destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;
}

}  // namespace

void GtkApp::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // Pages do not put files on the user's disk: every download ends before it has
  // a place to go.
  g_signal_connect(download, "decide-destination", G_CALLBACK(&refuse_destination), nullptr);
  webkit_download_cancel(download);
}

}  // namespace shell::gtk_impl
