#pragma once
// The page side of the shell: the scripts it runs in pages, and the names both
// sides of the command channel agree on.
//
// The page-global API object is `window.__BRIGHTTARN_SHELL__`:
//   core.invoke(name, args) -> Promise        args: a JSON-able object, or bytes
//   event.listen(name, handler) -> Promise<unlisten function>
//   event.unlisten(name, handlerId) -> Promise
// and one member per plugin: autostart, deepLink, notification, opener, windowState.
//
// The channel. The page's invoke dispatches a DOM event carrying JSON text; a
// script of the shell's own, in an isolated script world the page cannot reach,
// forwards it to native code together with its frame's real address and whether
// it is the top frame, and hands the answer back the same way. JSON travels as
// text in both directions so object key order survives.

#include <string>
#include <vector>

namespace shell {

inline constexpr const char* kApiGlobal = "__BRIGHTTARN_SHELL__";
inline constexpr const char* kIsolatedWorld = "brighttarn-shell";
inline constexpr const char* kMessageHandler = "brighttarnIpc";
inline constexpr const char* kRequestEvent = "__brighttarn_ipc_request";
inline constexpr const char* kReplyEvent = "__brighttarn_ipc_reply";
inline constexpr const char* kPageEvent = "__brighttarn_ipc_event";
// The attribute that marks a window drag region ("deep": the whole subtree).
inline constexpr const char* kDragRegionAttribute = "data-brighttarn-drag-region";
// The placeholder in a built-in page's style element that the shell replaces with a nonce.
inline constexpr const char* kNoncePlaceholder = "__BRIGHTTARN_STYLE_NONCE__";

// The core page API: defines the page-global API object and the drag region.
std::string core_page_script();
// The page-side API of the five plugins, in order: autostart, deep link,
// notification, opener, window state. Each adds one member to the API object and
// does nothing when the object does not exist.
std::vector<std::string> plugin_page_scripts();
// All six, core first: what the program hands the shell as its page-side API scripts.
std::vector<std::string> page_api_scripts();

// The isolated-world forwarder (run in every frame).
std::string isolated_forwarder_script();
// The isolated world's name for the document it runs in: a random token the
// forwarder makes at document start and sends with each call ("doc").
inline constexpr const char* kDocumentGlobal = "__brighttarnDocument";
// The script that delivers one event to a page's listeners (run in the isolated
// world). With a document token it reaches only that document: a page that has
// replaced the one that subscribed receives nothing.
std::string event_delivery_script(const std::string& event, const std::string& json_payload,
                                  const std::vector<uint64_t>& handler_ids, const std::string& document = {});

// A JSON string literal of text (also a valid script string literal).
std::string js_string(const std::string& text);

}  // namespace shell
