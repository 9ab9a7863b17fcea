/*
 * Builds the scripts that join a page to the shell. The core script turns invoke() into a request
 * event on the document; the forwarder picks it up, posts it to the native message handler and
 * sends the answer back as a reply event. Event scripts made here travel the other way and wake
 * the listeners that the core script keeps. The two sides share nothing but the document's events,
 * whose detail is JSON text. The core script has to run before the plugin scripts, which add to
 * the object it creates.
 */
#include "shell/page_api.h"

#include <nlohmann/json.hpp>

namespace shell {

// Returns a complete literal with its quotes, so callers join it into a script as it is. Invalid
// UTF-8 is replaced instead of making dump() throw.
std::string js_string(const std::string& text) {
  // dump() escapes quotes, backslashes and control characters; U+2028/U+2029 are
  // valid in script string literals since ES2019, but escape them for older readers.
  std::string s = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // dump() leaves text outside ASCII as UTF-8, so U+2028 and U+2029 show up as the bytes E2 80
    // A8 and E2 80 A9. The length test keeps the look-ahead inside the string.
    if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // The loop's own step skips the third byte.
      i += 2;
    } else if (s[i] == '<') {
      out += "\\u003c";  // never "</script>" in a literal
    } else {
      out += s[i];
    }
  }
  return out;
}

namespace {

// The search goes on after the inserted text, so a replacement that contains the marker is not
// expanded again. The marker must not be empty, or the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// Markers are replaced as plain text, even inside quoted literals and a CSS selector, so the names
// must need no escaping there. Taking both ends of each event from one constant keeps the scripts
// in step.
std::string with_names(std::string s) {
  s = replace_all(std::move(s), "@API@", kApiGlobal);
  s = replace_all(std::move(s), "@REQ@", kRequestEvent);
  s = replace_all(std::move(s), "@REP@", kReplyEvent);
  s = replace_all(std::move(s), "@EVT@", kPageEvent);
  s = replace_all(std::move(s), "@DRAG@", kDragRegionAttribute);
  s = replace_all(std::move(s), "@HANDLER@", kMessageHandler);
  s = replace_all(std::move(s), "@DOC@", kDocumentGlobal);
  return s;
}

// Runs once, and only in the top frame. A request is put in pending before it is sent, so its
// reply finds it; a reply with an unknown id is ignored. The first character of a reply decides
// the outcome and the rest is JSON, or plain text if that fails: 1{"a":2} resolves with an object,
// 0"no" rejects with the string no. Binary arguments travel as base64, converted in pieces of
// 0x8000 bytes because a call can take only so many arguments. A listener is registered before the
// shell is told and removed if the shell refuses.
const char* kCore = R"JS((function () {
  'use strict';
  if (window.top !== window || window['@API@']) return;
  var pending = new Map();
  var handlers = new Map();
  var nextId = 1;
  var nextHandler = 1;

  function toBase64(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var raw = false;
      var text;
      try {
        if (args instanceof ArrayBuffer) {
          raw = true;
          text = toBase64(new Uint8Array(args));
        } else if (ArrayBuffer.isView(args)) {
          raw = true;
          text = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
        } else {
          text = JSON.stringify(args === undefined ? {} : args);
        }
      } catch (e) {
        reject(String(e && e.message || e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      document.dispatchEvent(new CustomEvent('@REQ@', {
        detail: JSON.stringify({ id: id, cmd: String(cmd), args: text, raw: raw })
      }));
    });
  }

  document.addEventListener('@REP@', function (e) {
    if (typeof e.detail !== 'string') return;
    var m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    var p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    var r = String(m.r);
    var value;
    try { value = JSON.parse(r.slice(1)); } catch (_) { value = r.slice(1); }
    if (r.charAt(0) === '1') p.resolve(value); else p.reject(value);
  });

  document.addEventListener('@EVT@', function (e) {
    if (typeof e.detail !== 'string') return;
    var m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    var payload;
    try { payload = JSON.parse(m.payload); } catch (_) { payload = null; }
    (m.ids || []).forEach(function (id) {
      var h = handlers.get(id);
      if (h && h.event === m.event) {
        try { h.fn({ event: m.event, id: id, payload: payload }); } catch (err) { setTimeout(function () { throw err; }); }
      }
    });
  });

  function unlisten(event, id) {
    handlers.delete(id);
    return invoke('plugin:event|unlisten', { event: String(event), eventId: id });
  }

  function listen(event, fn) {
    if (typeof fn !== 'function') return Promise.reject('a listener must be a function');
    var id = nextHandler++;
    handlers.set(id, { event: String(event), fn: fn });
    return invoke('plugin:event|listen', { event: String(event), handler: id }).then(function () {
      return function () { return unlisten(event, id); };
    }, function (err) {
      handlers.delete(id);
      throw err;
    });
  }

  var api = {};
  Object.defineProperty(api, 'core', { value: Object.freeze({ invoke: invoke }), enumerable: true });
  Object.defineProperty(api, 'event', { value: Object.freeze({ listen: listen, unlisten: unlisten }), enumerable: true });
  Object.defineProperty(window, '@API@', { value: api, enumerable: false, configurable: false, writable: false });

  // Drag regions: a primary press moves the window, a double press maximises or restores.
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    var t = e.target;
    var region = t.closest('[@DRAG@]');
    if (!region) return;
    if (region !== t && region.getAttribute('@DRAG@') !== 'deep') return;
    var active = t.closest('button, a, input, select, textarea, label, [contenteditable], [data-no-drag]');
    if (active && region.contains(active)) return;
    e.preventDefault();
    invoke(e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging')
      .catch(function () {});
  });
})();
)JS";

// Like the other plugin scripts, this does nothing without the core object or when its part is
// already there. It can add a property because the core script fixes the global but does not
// freeze the object behind it.
const char* kAutostart = R"JS((function () {
  'use strict';
  var api = window['@API@'];
  if (!api || api.autostart) return;
  var invoke = api.core.invoke;
  Object.defineProperty(api, 'autostart', { enumerable: true, value: Object.freeze({
    enable: function () { return invoke('plugin:autostart|enable'); },
    disable: function () { return invoke('plugin:autostart|disable'); },
    isEnabled: function () { return invoke('plugin:autostart|is_enabled'); }
  }) });
})();
)JS";

// The callback gets the payload alone, not the whole event. onOpenUrl returns the promise from
// listen(), which resolves to a function that stops listening.
const char* kDeepLink = R"JS((function () {
  'use strict';
  var api = window['@API@'];
  if (!api || api.deepLink) return;
  var invoke = api.core.invoke;
  Object.defineProperty(api, 'deepLink', { enumerable: true, value: Object.freeze({
    getCurrent: function () { return invoke('plugin:deep-link|get_current'); },
    onOpenUrl: function (fn) {
      return api.event.listen('deep-link://new-url', function (e) { fn(e.payload); });
    }
  }) });
})();
)JS";

// A bare string is taken as the title, and missing options are sent as an empty object.
const char* kNotification = R"JS((function () {
  'use strict';
  var api = window['@API@'];
  if (!api || api.notification) return;
  var invoke = api.core.invoke;
  Object.defineProperty(api, 'notification', { enumerable: true, value: Object.freeze({
    isPermissionGranted: function () { return invoke('plugin:notification|is_permission_granted'); },
    requestPermission: function () { return invoke('plugin:notification|request_permission'); },
    sendNotification: function (options) {
      if (typeof options === 'string') options = { title: options };
      return invoke('plugin:notification|notify', { options: options || {} });
    }
  }) });
})();
)JS";

// A click is taken over only if no handler has cancelled it and the link asks for a new window, by
// _blank, Ctrl or Shift. A plain click on a mailto link is therefore left to the web view.
const char* kOpener = R"JS((function () {
  'use strict';
  var api = window['@API@'];
  if (!api || api.opener) return;
  var invoke = api.core.invoke;
  function openUrl(url) { return invoke('plugin:opener|open_url', { url: String(url) }); }
  Object.defineProperty(api, 'opener', { enumerable: true, value: Object.freeze({ openUrl: openUrl }) });
  // Links of the page's own site meant for a new window go to the system instead of the web view.
  document.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || !(e.target instanceof Element)) return;
    var a = e.target.closest('a[href]');
    if (!a) return;
    var url;
    try { url = new URL(a.href, document.baseURI); } catch (_) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    if (a.target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    // Another site's web address is the shell's to send to the browser.
    if ((url.protocol === 'http:' || url.protocol === 'https:') && url.origin !== location.origin) return;
    e.preventDefault();
    openUrl(url.href).catch(function () {});
  });
})();
)JS";

// The shift by zero makes flags an unsigned 32-bit number: undefined becomes 0 and -1 becomes
// 4294967295. Restoring always names the window "main".
const char* kWindowState = R"JS((function () {
  'use strict';
  var api = window['@API@'];
  if (!api || api.windowState) return;
  var invoke = api.core.invoke;
  Object.defineProperty(api, 'windowState', { enumerable: true, value: Object.freeze({
    saveWindowState: function (flags) { return invoke('plugin:window-state|save_window_state', { flags: flags >>> 0 }); },
    restoreStateCurrent: function (flags) {
      return invoke('plugin:window-state|restore_state', { label: 'main', flags: flags >>> 0 });
    }
  }) });
})();
)JS";

// From the page's request only the id, command, arguments and raw mark are used. The address, the
// top-frame mark and the document token are filled in here, so a request cannot set them. If
// posting fails, the error is sent as a reply starting with 0, which rejects the caller's promise.
// A frame without the message handler gets no token and no forwarding.
const char* kForwarder = R"JS((function () {
  'use strict';
  var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers['@HANDLER@'];
  if (!mh) return;
  var top = window.top === window;
  // This document's own token: events for another document never reach it.
  var words = new Uint32Array(4);
  crypto.getRandomValues(words);
  var doc = Array.prototype.map.call(words, function (w) { return w.toString(16); }).join('-');
  Object.defineProperty(window, '@DOC@', { value: doc, enumerable: false, configurable: false, writable: false });
  function reply(id, r) {
    document.dispatchEvent(new CustomEvent('@REP@', { detail: JSON.stringify({ id: id, r: String(r) }) }));
  }
  document.addEventListener('@REQ@', function (e) {
    if (typeof e.detail !== 'string') return;
    var req;
    try { req = JSON.parse(e.detail); } catch (_) { return; }
    if (!req || typeof req !== 'object') return;
    var id = req.id;
    var msg = JSON.stringify({
      cmd: String(req.cmd),
      args: typeof req.args === 'string' ? req.args : '{}',
      raw: req.raw === true,
      href: String(location.href),
      top: top,
      doc: doc
    });
    mh.postMessage(msg).then(function (r) { reply(id, r); }, function (err) {
      reply(id, '0' + JSON.stringify(String(err && err.message || err)));
    });
  });
})();
)JS";

}  // namespace

std::string core_page_script() { return with_names(kCore); }

std::vector<std::string> plugin_page_scripts() {
  return {with_names(kAutostart), with_names(kDeepLink), with_names(kNotification), with_names(kOpener),
          with_names(kWindowState)};
}

std::vector<std::string> page_api_scripts() {
  // The core script must stay first: a plugin script that runs before it finds no global and gives
  // up.
  std::vector<std::string> out{core_page_script()};
  for (auto& s : plugin_page_scripts()) out.push_back(std::move(s));
  return out;
}

std::string isolated_forwarder_script() { return with_names(kForwarder); }

std::string event_delivery_script(const std::string& event, const std::string& json_payload,
                                  const std::vector<uint64_t>& handler_ids, const std::string& document) {
  // The payload is already JSON text and goes in as a string. The page parses twice, first the
  // detail and then its payload.
  nlohmann::json detail = {{"event", event}, {"payload", json_payload}, {"ids", handler_ids}};
  std::string text = detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The detail is passed as a string literal, not as an object, because the listener ignores a
  // detail that is not a string.
  std::string dispatch = std::string("document.dispatchEvent(new CustomEvent(") + js_string(kPageEvent) +
                         ", { detail: " + js_string(text) + " }));";
  if (document.empty()) return dispatch;
  // The token is compared when the script runs, so an event meant for a document that has since
  // been replaced does nothing. The forwarder defines that global, so a guarded script must run in
  // the forwarder's script world.
  return std::string("if (window[") + js_string(kDocumentGlobal) + "] === " + js_string(document) + ") " + dispatch;
}

}  // namespace shell
