/*
 * Supplies the page-side command bridge as script text, and splices a script element loading it
 * into index.html just ahead of the element that loads app.js.
 */
#include "webshell/page_bridge.hpp"

#include "webshell/page_server.hpp"

namespace kavlion::webshell {

// The script resolves "invoke" against its own src, so calls go beside wherever it was served
// from; JSON.stringify failures reject before any request, and the non-writable, non-configurable
// property keeps page scripts from replacing kavlion.
std::string_view bridge_script() {
    // Settles as the Linux shell's bridge does. A 200 answer carries either "ok" or "error";
    // any other status is a refusal of the server itself and rejects with an Error naming it.
    return R"js('use strict';
(() => {
  const endpoint = new URL('invoke', document.currentScript.src).href;
  const invoke = (command, args) => {
    let body;
    try {
      body = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (err) {
      return Promise.reject(String(err));
    }
    return fetch(endpoint, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body,
      cache: 'no-store',
      credentials: 'omit',
    }).then((response) => {
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      return response.json();
    }).then((answer) => {
      if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
      return answer.ok;
    });
  };
  Object.defineProperty(window, 'kavlion', {
    value: Object.freeze({ invoke }), writable: false, configurable: false, enumerable: false,
  });
})();
)js";
}

core::Result<std::string> with_bridge_script(std::string_view index_html) {
    // Only this exact double-quoted opening is found; other spellings of the app.js element fail.
    constexpr std::string_view page_script = "<script src=\"app.js\"";
    const auto at = index_html.find(page_script);
    if (at == std::string_view::npos) {
        return core::fail("index.html 中没有加载 app.js 的脚本元素");
    }
    std::string html;
    html.reserve(index_html.size() + 64);
    html.append(index_html.substr(0, at));
    html.append("<script src=\"");
    // Drops the first character (the leading slash of the asset key), so the src is relative and
    // resolves beside index.html.
    html.append(BRIDGE_SCRIPT_PATH.substr(1));
    html.append("\"></script>\n  ");
    // For example, `<script src="app.js"></script>` becomes the bridge element, a newline with two
    // spaces, then the original element unchanged.
    html.append(index_html.substr(at));
    return html;
}

}  // namespace kavlion::webshell
