#pragma once
// The page-internals object the shell injects at document start into the main frame of its own
// scheme. "@TOKEN@" is replaced by the application's per-run token.

namespace tovra::shell::detail {

// The shell replaces only the first "@TOKEN@" in this text, so the marker must appear exactly
// once.
inline constexpr const char* bridge_script = R"JS((function () {
  "use strict";
  if (window.__TOVRA_INTERNALS__) return;
  const token = "@TOKEN@";
  const base = "ipc://localhost/";
  const handlers = new Map();
  async function invoke(cmd, payload) {
    let body, kind;
    if (payload instanceof ArrayBuffer || ArrayBuffer.isView(payload)) {
      body = payload;
      kind = "raw";
    } else {
      body = JSON.stringify(payload === undefined ? {} : payload);
      kind = "json";
    }
    const url = base + encodeURIComponent(String(cmd)) + "?kind=" + kind + "&t=" + token;
    let res;
    try {
      res = await fetch(url, { method: "POST", body, cache: "no-store" });
    } catch (e) {
      throw "IPC request failed: " + (e && e.message ? e.message : String(e));
    }
    const text = await res.text();
    if (res.status === 200) return text.length ? JSON.parse(text) : null;
    if (res.status === 400) {
      let error;
      try { error = JSON.parse(text); } catch (_) { throw text; }
      throw error;
    }
    throw text;
  }
  async function listen(event, handler) {
    const id = await invoke("plugin:event|listen", { event });
    handlers.set(id, { event, handler });
    return id;
  }
  async function unlisten(event, id) {
    handlers.delete(id);
    await invoke("plugin:event|unlisten", { event, id });
  }
  function deliver(event, ids, payload) {
    for (const id of ids) {
      const entry = handlers.get(id);
      if (!entry || entry.event !== event) continue;
      try { entry.handler({ event, id, payload }); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, "__TOVRA_INTERNALS__", {
    value: Object.freeze({ invoke, listen, unlisten, __deliver: deliver }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();)JS";

}  // namespace tovra::shell::detail
