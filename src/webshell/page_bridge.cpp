#include "webshell/page_bridge.hpp"

#include "webshell/page_server.hpp"

namespace kavlion::webshell {

std::string_view bridge_script() {
    // A 2xx answer always carries either "ok" or "error"; any other status is a refusal of
    // the server itself and rejects with an Error naming it.
    return R"js('use strict';
(() => {
  const endpoint = new URL('invoke', document.currentScript.src).href;
  async function invoke(command, args) {
    const response = await fetch(endpoint, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ command, args: args === undefined ? {} : args }),
      cache: 'no-store',
      credentials: 'omit',
    });
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    const reply = await response.json();
    if (Object.hasOwn(reply, 'error')) throw reply.error;
    return reply.ok;
  }
  window.kavlion = Object.freeze({ invoke });
})();
)js";
}

core::Result<std::string> with_bridge_script(std::string_view index_html) {
    constexpr std::string_view page_script = "<script src=\"app.js\"";
    const auto at = index_html.find(page_script);
    if (at == std::string_view::npos) {
        return core::fail("index.html 中没有加载 app.js 的脚本元素");
    }
    std::string html;
    html.reserve(index_html.size() + 64);
    html.append(index_html.substr(0, at));
    html.append("<script src=\"");
    html.append(BRIDGE_SCRIPT_PATH.substr(1));
    html.append("\"></script>\n  ");
    html.append(index_html.substr(at));
    return html;
}

}  // namespace kavlion::webshell
