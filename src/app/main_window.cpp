#include "app/main_window.h"

#include <algorithm>
#include <cctype>

#include "shell/permissions.h"

namespace app {

std::string build_user_agent(const std::optional<std::string>& runtime_version, std::string_view app_version) {
  std::string major = "120";
  if (runtime_version && !runtime_version->empty()) {
    std::string first = runtime_version->substr(0, runtime_version->find('.'));
    if (!first.empty() && std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; }))
      major = first;
  }
  return "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" + major +
         ".0.0.0 Safari/537.36 Edg/" + major + ".0.0.0 BrightTarnDesktop/" + std::string(app_version);
}

base::Result<shell::WindowOptions> main_window_options(std::string_view site_origin, std::string user_agent,
                                                       std::string initialization_script) {
  std::string url = std::string(site_origin) + "/";
  auto parsed = shell::parse_url(url);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->has_authority || parsed->host.empty()) return base::Error("the site origin has no host: " + url);
  shell::WindowOptions o;
  o.label = std::string(kMainWindowLabel);
  o.url = url;
  o.title = std::string(kMainWindowTitle);
  o.inner_size = shell::LogicalSize{1180, 760};
  o.min_inner_size = shell::LogicalSize{720, 480};
  o.decorations = false;
  o.shadow = true;
  o.theme = shell::Theme::dark;
  o.background = shell::Rgba{0x12, 0x18, 0x1D, 0xFF};
  o.user_agent = std::move(user_agent);
  o.initialization_scripts = {std::move(initialization_script)};
  o.visible = true;
  return o;
}

void place_main_window(shell::Window& window, shell::WindowStatePlugin* window_state) {
  if (window_state) (void)window_state->restore(window);

  auto monitors = window.available_monitors();
  if (!monitors.ok()) return;
  auto pos = window.outer_position();
  auto size = window.outer_size();
  if (!pos.ok() || !size.ok()) return;
  const int x = pos->x, y = pos->y, w = size->width, h = size->height;
  bool on_a_monitor = std::any_of(monitors->begin(), monitors->end(), [&](const shell::Monitor& m) {
    const int mx = m.position.x, my = m.position.y, mw = m.size.width, mh = m.size.height;
    return x + w - 120 > mx && x + 120 < mx + mw && y + 60 < my + mh && y + h - 60 > my;
  });
  if (!on_a_monitor) (void)window.center();

  auto current = window.current_monitor();
  if (!current.ok() || !current->has_value()) return;
  const shell::Monitor& m = **current;
  auto p2 = window.outer_position();
  auto s2 = window.outer_size();
  auto inner = window.inner_size();
  if (!p2.ok() || !s2.ok() || !inner.ok()) return;
  const int wx = m.work_position.x, wy = m.work_position.y, ww = m.work_size.width, wh = m.work_size.height;
  const int cx = p2->x, cy = p2->y, cw = s2->width, ch = s2->height;
  const int W = std::max(1, std::min(ww, cw));
  const int H = std::max(1, std::min(wh, ch));
  const int X = std::min(wx + ww - W, std::max(wx, cx));
  const int Y = std::min(wy + wh - H, std::max(wy, cy));
  if (X == cx && Y == cy && W == cw && H == ch) return;
  const int frame_w = std::max(0, cw - inner->width);
  const int frame_h = std::max(0, ch - inner->height);
  (void)window.set_inner_size(shell::PhysicalSize{std::max(0, W - frame_w), std::max(0, H - frame_h)});
  (void)window.set_position(shell::PhysicalPosition{X, Y});
}

}  // namespace app
