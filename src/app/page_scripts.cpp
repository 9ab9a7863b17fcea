/*
 * Builds the script text injected into pages by filling placeholders in two JavaScript templates.
 * Each template is a function that calls itself, so its variables stay out of the page's globals
 * and the two can be joined into one script. The button part reaches the native side through the
 * shell's page API, which it looks up at each click rather than at injection.
 */
#include "app/page_scripts.h"

#include "shell/page_api.h"

namespace app {

namespace {

// The search resumes after the inserted text, so a replacement that contains the placeholder is
// not expanded again. The placeholder must not be empty: an empty one matches everywhere and the
// loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// The root element may not exist yet when this runs. The observer then watches the document's
// direct children and disconnects once the attribute is set.
constexpr const char* kMarker = R"JS((function () {
  'use strict';
  window.__BRIGHTTARN_DESKTOP__ = Object.freeze({
    app: @APP@,
    version: @VERSION@,
    commit: @COMMIT@,
    nativeStream: true
  });
  function mark() {
    var root = document.documentElement;
    if (!root) return false;
    root.setAttribute('data-brighttarn-desktop', '');
    return true;
  }
  if (!mark()) {
    var observer = new MutationObserver(function () {
      if (mark()) observer.disconnect();
    });
    observer.observe(document, { childList: true });
  }
})();
)JS";

// attach can run any number of times because an element with the button's id, even the page's own,
// makes it return early; the 500 ms timer relies on this to bring back a removed button. A click
// disables the button until the answer arrives, and after started is true it stays disabled.
constexpr const char* kButton = R"JS((function () {
  'use strict';
  var STYLE = [
    ['position', 'fixed'], ['top', '0'], ['right', '148px'], ['z-index', '2147483647'],
    ['height', '32px'], ['padding', '0 12px'], ['border', '0'], ['background', '#12324a'],
    ['color', '#e7eef3'], ['font', '600 12px/32px sans-serif'], ['cursor', 'pointer']
  ];
  function attach() {
    // While the document is still being parsed, the page's own element of that id
    // may be yet to come; DOMContentLoaded attaches then.
    if (document.readyState === 'loading') return;
    if (document.getElementById('bt-desktop-update')) return;
    var parent = document.body || document.documentElement;
    if (!parent) return;
    var button = document.createElement('button');
    button.id = 'bt-desktop-update';
    button.type = 'button';
    button.textContent = 'Updates';
    button.setAttribute('aria-label', 'Check for updates');
    STYLE.forEach(function (p) { button.style.setProperty(p[0], p[1], 'important'); });
    button.addEventListener('pointerdown', function (e) {
      e.preventDefault();
      e.stopPropagation();
      button.textContent = 'Checking';
    });
    button.addEventListener('click', function (e) {
      e.preventDefault();
      e.stopPropagation();
      var api = window['@API@'];
      var core = api && api.core;
      var invoke = core && core.invoke;
      if (!invoke) {
        button.textContent = 'Update failed';
        return;
      }
      button.disabled = true;
      button.textContent = 'Checking';
      invoke('desktop_check_for_updates').then(function (result) {
        if (result && result.started === true) {
          button.textContent = 'Installing';
          return;
        }
        var problem = result && typeof result.problem === 'string' && result.problem.length > 0 ? result.problem : null;
        if (problem) {
          button.textContent = 'Update failed';
          button.title = problem;
        } else {
          button.textContent = result && result.newer === true ? 'Update ready' : 'Up to date';
        }
        button.disabled = false;
      }, function (err) {
        button.textContent = 'Update failed';
        button.title = err && err.message ? err.message : String(err);
        button.disabled = false;
      });
    });
    parent.appendChild(button);
  }
  attach();
  document.addEventListener('DOMContentLoaded', attach);
  setInterval(attach, 500);
})();
)JS";

}  // namespace

// The placeholders stand unquoted in the template, so js_string has to supply the quotes and the
// escaping. The passes run in turn over the whole text, so a value must not contain a later
// placeholder.
std::string marker_script(std::string_view app_name, std::string_view version, std::string_view commit) {
  std::string s = kMarker;
  s = replace_all(std::move(s), "@APP@", shell::js_string(std::string(app_name)));
  s = replace_all(std::move(s), "@VERSION@", shell::js_string(std::string(version)));
  s = replace_all(std::move(s), "@COMMIT@", shell::js_string(std::string(commit)));
  return s;
}

std::string update_button_script() { return replace_all(kButton, "@API@", shell::kApiGlobal); }

std::string initialization_script(std::string_view version, std::string_view commit) {
  return marker_script(kDesktopAppName, version, commit) + update_button_script();
}

}  // namespace app
