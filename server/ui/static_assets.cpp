/*
 * Holds the browser-facing text the server hands out: two HTML page templates, the web-app
 * manifest and a service worker script, all as compile-time string views. Each page is rendered
 * per call by copying its template and swapping every serializer and transport placeholder for a
 * quoted word chosen from the enum values. The templates put those tokens where a script expects a
 * value, so the page's scripts receive the server's choices as JavaScript string literals. The
 * manifest and the service worker are returned unchanged. Nothing is cached between calls and no
 * state is shared, so the functions may be called in any order.
 */
#include "server/ui/static_assets.hpp"

#include "server/config/config.hpp"

namespace zel::server::static_assets {

namespace {

// The main timeline page. The boot-layout script runs before any style sheet
// loads so that the first paint already has the right panels open.
constexpr std::string_view index_template = R"zel(<!DOCTYPE html>
<html>
<head>
  <meta charset="utf-8" />
  <title>ZEL-RS</title>
  <meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover" />
  <link rel="manifest" href="/manifest.json" />
  <meta name="theme-color" content="#0d0f13" />
  <link rel="icon" type="image/svg+xml" href="/static/zodizad-icon.svg" />
  <script>
    (function () {
      var params = new URLSearchParams(window.location.search || "");
      var conversationId = String(params.get("conversation_id") || params.get("conversationId") || "").trim();
      var view = String(params.get("view") || "").trim();
      if (view !== "conversation" && view !== "splash" && view !== "project") {
        view = "conversation";
      }
      var root = document.documentElement;
      root.classList.add("boot-layout-settling");
      var drawerOpen = conversationId !== "" && view === "conversation";
      if (drawerOpen) {
        root.classList.add("boot-drawer-open");
      }
      window.__ZEL_RS_BOOT_LAYOUT__ = {
        conversationId: conversationId !== "" ? conversationId : null,
        view: view,
        drawerOpen: drawerOpen
      };
    })();
  </script>
  <link rel="stylesheet" href="/static/vendor/fonts/jetbrains-mono.css" />
  <link rel="stylesheet" href="/static/quill_agent.css" />
  <style id="zel-rs-session-picker-style">
    #session-picker-sort.picker-sort-actions {
      display: flex;
      flex-wrap: wrap;
      align-items: center;
      justify-content: space-between;
      gap: 8px;
      padding-bottom: 8px;
    }
    #session-picker-sort .picker-sort-group,
    #session-picker-sort .picker-filter-group {
      display: flex;
      flex-wrap: wrap;
      align-items: center;
      gap: 8px;
    }
    #session-picker-sort .picker-filter-group {
      margin-left: auto;
    }
    .picker-sort-btn[data-selected="true"] {
      border-color: var(--accent);
      background: rgba(80, 120, 255, 0.16);
      color: var(--text);
    }
    .picker-filter-btn {
      max-width: min(320px, 46vw);
    }
    #session-picker-list .session-item {
      display: flex;
      flex-direction: column;
      align-items: stretch;
      gap: 8px;
    }
    .session-header {
      display: grid;
      grid-template-columns: repeat(3, minmax(0, 1fr));
      gap: 10px;
      width: 100%;
    }
    .session-footer {
      display: grid;
      grid-template-columns: minmax(0, 1fr);
      width: 100%;
    }
    .session-cell {
      font-size: 12px;
      color: var(--muted);
      letter-spacing: 0.4px;
      white-space: nowrap;
      overflow: hidden;
      text-overflow: ellipsis;
    }
    .session-summary {
      font-size: 13px;
      font-weight: 500;
      white-space: pre-wrap;
      overflow-wrap: anywhere;
      word-break: break-word;
      max-width: 100%;
    }
  </style>
  <script>
    window.STOA_SOCKETIO_SERIALIZER = __ZEL_RS_SOCKETIO_SERIALIZER__;
    window.ZEL_RS_TRANSCRIPT_TRANSPORT = __ZEL_RS_TRANSCRIPT_TRANSPORT__;
  </script>
  <script src="/static/vendor/socket.io/socket.io.min.js"></script>
  <script type="module">
    import { initConsoleBridge } from "/static/js/console_bridge.js";

    // The host's default port; the page talks to the host directly unless it
    // is served through the host's proxy.
    const HOST_DEFAULT_PORT = 8089;
    const MAX_RETRIES = 40;
    const RETRY_DELAY_MS = 250;

    function startConsoleBridge(attempt) {
      try {
        const loc = window.location;
        const path = loc.pathname || "";
        const proxied = path.startsWith("/api/app/") || path.startsWith("/app/");
        const hostname = loc.hostname || "127.0.0.1";
        const directOrigin = loc.protocol + "//" + hostname + ":" + HOST_DEFAULT_PORT;
        const params = new URLSearchParams(loc.search || "");
        const workerId = String(params.get("ze2_console_worker_id") || "").trim();
        const options = { workerLabel: "zel_rs" };
        if (workerId !== "") {
          options.workerId = workerId;
        } else {
          options.uniquePerWindow = true;
        }
        if (!proxied) {
          options.socketOrigin = directOrigin;
        }
        const bridge = initConsoleBridge(options);
        if (bridge == null && attempt < MAX_RETRIES) {
          window.setTimeout(function () {
            startConsoleBridge(attempt + 1);
          }, RETRY_DELAY_MS);
        }
      } catch (err) {
        console.warn("[console_bridge] init failed", err);
      }
    }

    startConsoleBridge(0);
  </script>
  <script type="module" src="/static/dist/quill_agent.js"></script>
</head>
<body>
  <div class="appshell">
    <main class="grid">
      <section id="splash-view" class="splash-view">
        <header class="splash-header">
          <div class="splash-header-main">
            <div class="brand">
              <h1>ZEL-RS</h1>
              <small>Meridian</small>
            </div>
            <div id="splash-tabs" class="splash-tabs">
              <button id="splash-tab-project" class="btn tiny toggle">Project</button>
              <button id="splash-tab-all" class="btn tiny toggle active">All</button>
              <button id="splash-go-conversation" class="btn ghost splash-go-conversation-btn" title="Go to active conversation" aria-label="Go to active conversation" disabled>
                <img class="splash-go-conversation-icon" src="/static/images/green-right-arrow.png" alt="" />
              </button>
            </div>
          </div>
          <div class="splash-header-actions">
            <span id="splash-console-worker-id" class="pill console-worker-pill" title="ZE2 console worker ID" hidden></span>
            <button id="splash-settings" class="btn ghost" title="Splash settings">⚙</button>
            <button id="host-close-top" class="btn ghost host-close-btn">×</button>
          </div>
        </header>
        <div class="conversation-list-panel">
          <div class="conversation-list-panel-header">
            <p class="muted">Pick or create a conversation</p>
          </div>
          <div class="conversation-list-scroller">
            <div id="conversation-list" class="conversation-list"></div>
          </div>
        </div>
        <footer class="splash-footer">
          <button id="conversation-create" class="btn primary">New Conversation</button>
        </footer>
      </section>
      <div id="widescreen-resizer" class="widescreen-resizer" role="separator" aria-orientation="vertical" aria-label="Resize splash and conversation panels" tabindex="0"></div>
      <section id="conversation-drawer" class="conversation-drawer">
        <header class="drawer-header">
          <div class="brand">
            <h2 id="conversation-title" class="conversation-title-trigger" role="button" tabindex="0" aria-controls="conversation-mini-drawer" aria-expanded="false">Conversation</h2>
            <div id="conversation-label" class="conversation-label">—</div>
          </div>
          <div class="drawer-actions">
            <label class="toggle-label"><input type="checkbox" id="markdown-toggle" checked /><span>MD</span></label>
            <label class="toggle-label"><input type="checkbox" id="track-edits-toggle" /><span>📝</span></label>
            <label class="toggle-label"><input type="checkbox" id="line-numbers-toggle" /><span>#</span></label>
            <span id="agent-ws" class="pill warn">👎</span>
            <div class="app-menu">
              <button id="conversation-menu-toggle" type="button" class="btn ghost icon-btn" aria-haspopup="menu" aria-expanded="false" aria-controls="conversation-menu" title="Menu">☰</button>
              <div id="conversation-menu" class="app-menu-panel hidden" role="menu">
                <button id="conversation-settings" type="button" class="app-menu-item" role="menuitem">Settings</button>
                <button id="conversation-project" type="button" class="app-menu-item" role="menuitem">Project</button>
              </div>
            </div>
            <button id="conversation-back" class="btn ghost">Back</button>
            <button id="host-close-drawer" class="btn ghost host-close-btn">×</button>
          </div>
        </header>
        <div id="conversation-body" class="conversation-body">
          <div id="conversation-mini-drawer" class="conversation-mini-drawer" aria-hidden="true">
            <div class="conversation-mini-header">
              <span class="conversation-mini-title">Switch conversation</span>
              <div class="conversation-mini-header-actions">
                <div id="conversation-mini-scope" class="conversation-mini-scope" role="group" aria-label="Conversation scope">
                  <button id="conversation-mini-tab-project" type="button" class="btn tiny toggle">Project</button>
                  <button id="conversation-mini-tab-all" type="button" class="btn tiny toggle active">All</button>
                </div>
                <button id="conversation-mini-close" type="button" class="btn ghost tiny" title="Close conversation switcher" aria-label="Close conversation switcher">×</button>
              </div>
            </div>
            <div id="conversation-mini-list" class="conversation-mini-list"></div>
          </div>
          <div class="conversation-main">
            <div class="timeline-wrap">
              <div id="agent-timeline" class="timeline"></div>
            </div>
            <div id="status-ribbon" class="status-ribbon">
              <span class="status-spinner"></span>
              <span id="status-label" class="status-text"></span>
              <span id="status-reasoning" class="status-reasoning"></span>
              <span id="status-dot" class="status-dot"></span>
            </div>
            <div class="composer">
              <div id="agent-prompt" class="prompt-input" contenteditable="true" data-placeholder="@ to mention files"></div>
            </div>
            <footer class="footer">
              <div id="footer-runtime-controls" class="status-pill footer-cell footer-runtime-controls"></div>
              <div class="status-pill footer-cell">
                <span>context:</span>
                <span id="context-remaining" class="pill">—</span>
              </div>
              <div class="status-pill footer-cell footer-send">
                <button id="agent-send" class="btn primary">Send</button>
              </div>
              <div class="status-pill footer-cell">
                <span>Scroll</span>
                <button id="scroll-pin" class="btn tiny toggle active">Pinned</button>
              </div>
              <div class="status-pill footer-cell">
                <span id="mention-pill" class="pill">mention</span>
              </div>
              <div class="status-pill footer-cell">
                <span>Tokens</span>
                <span id="counter-tokens" class="pill">0</span>
              </div>
              <div class="status-pill footer-cell footer-end">
                <button id="turn-interrupt" type="button" class="btn interrupt-safe" aria-pressed="false" title="Click once to arm interrupt">Interrupt</button>
              </div>
            </footer>
          </div>
        </div>
      </section>
    </main>

    <div id="conversation-modal" class="settings-overlay hidden">
      <div class="settings-dialog conversation-modal-dialog">
        <div class="settings-header conversation-modal-header">
          <div class="conversation-modal-tabs" role="tablist" aria-label="Conversation details">
            <button id="conversation-modal-settings-tab" type="button" class="btn tiny toggle active conversation-modal-tab" role="tab" aria-selected="true" aria-controls="conversation-modal-settings-panel">Settings</button>
            <button id="conversation-modal-project-tab" type="button" class="btn tiny toggle conversation-modal-tab" role="tab" aria-selected="false" aria-controls="conversation-modal-project-panel" tabindex="-1">Project</button>
          </div>
          <div class="conversation-modal-header-actions">
            <div id="conversation-modal-project-header-actions" class="project-header-actions hidden">
              <button id="project-ze2-control" type="button" class="btn ghost tiny" disabled>ZE2 unavailable</button>
            </div>
            <button id="conversation-modal-close" type="button" class="btn ghost conversation-modal-close" aria-label="Close conversation details">×</button>
          </div>
        </div>
        <div id="conversation-modal-settings-panel" class="settings-body conversation-modal-panel" role="tabpanel" aria-labelledby="conversation-modal-settings-tab">
          <label id="settings-agent-row">
            <span>Agent</span>
            <div class="dropdown-field">
              <input id="settings-agent" type="text" placeholder="(select agent)" readonly />
              <button id="settings-agent-toggle" class="btn ghost dropdown-toggle">▾</button>
              <div id="settings-agent-options" class="dropdown-list"></div>
            </div>
          </label>
          <label>
            <span>Conversation Label</span>
            <input id="settings-label" type="text" placeholder="label" />
          </label>
          <label>
            <span>Assistant Alias</span>
            <input id="settings-alias" type="text" placeholder="assistant" />
          </label>
          <div id="settings-quill-fields">
            <label>
              <span>CWD</span>
              <div class="settings-row">
                <input id="settings-cwd" type="text" placeholder="~/project" />
                <button id="settings-cwd-browse" class="btn ghost">Browse</button>
              </div>
            </label>
            <label>
              <span>Approval Policy</span>
              <div class="dropdown-field">
                <input id="settings-approval" type="text" placeholder="Use runtime default" />
                <button id="settings-approval-toggle" class="btn ghost dropdown-toggle">▾</button>
                <div id="settings-approval-options" class="dropdown-list"></div>
              </div>
            </label>
            <label>
              <span>Sandbox Policy</span>
              <div class="dropdown-field">
                <input id="settings-sandbox" type="text" placeholder="Use runtime default" />
                <button id="settings-sandbox-toggle" class="btn ghost dropdown-toggle">▾</button>
                <div id="settings-sandbox-options" class="dropdown-list"></div>
              </div>
            </label>
            <label>
              <span>Model</span>
              <div class="dropdown-field">
                <input id="settings-model" type="text" placeholder="model id" />
                <button id="settings-model-toggle" class="btn ghost dropdown-toggle">▾</button>
                <div id="settings-model-options" class="dropdown-list"></div>
              </div>
            </label>
            <label>
              <span>Effort</span>
              <div class="dropdown-field">
                <input id="settings-effort" type="text" placeholder="medium" />
                <button id="settings-effort-toggle" class="btn ghost dropdown-toggle">▾</button>
                <div id="settings-effort-options" class="dropdown-list"></div>
              </div>
            </label>
            <label>
              <span>Summary</span>
              <div class="dropdown-field">
                <input id="settings-summary" type="text" placeholder="concise" />
                <button id="settings-summary-toggle" class="btn ghost dropdown-toggle">▾</button>
                <div id="settings-summary-options" class="dropdown-list"></div>
              </div>
            </label>
            <label>
              <span>Developer Instructions</span>
              <textarea id="settings-developer-instructions" class="settings-textarea" placeholder="Additional runtime instructions applied when the agent starts or resumes a thread"></textarea>
            </label>
          </div>
          <div id="settings-extension-fields"></div>
          <label>
            <span>Command Output Lines</span>
            <input id="settings-command-lines" type="number" placeholder="500" value="500" min="1" max="500" />
          </label>
          <label class="settings-checkbox-row">
            <span>Wrap view cards</span>
            <input id="settings-view-wrap" type="checkbox" />
          </label>
          <label class="settings-checkbox-row">
            <span>Render Markdown</span>
            <input id="settings-markdown" type="checkbox" checked />
          </label>
          <label class="settings-checkbox-row">
            <span>Syntax highlighting (diffs & terminal)</span>
            <input id="settings-diff-syntax" type="checkbox" checked />
          </label>
          <label class="settings-checkbox-row">
            <span>Semantic shell ribbon (Tree-sitter)</span>
            <input id="settings-semantic-shell-ribbon" type="checkbox" checked />
          </label>
          <label class="settings-checkbox-row">
            <span>ZE2 MCP Integration</span>
            <input id="settings-ze2-mcp-integration" type="checkbox" />
          </label>
        </div>
        <div id="conversation-modal-project-panel" class="settings-body project-modal-body conversation-modal-panel hidden" role="tabpanel" aria-labelledby="conversation-modal-project-tab">
          <div id="project-body"></div>
        </div>
        <div id="conversation-modal-settings-footer" class="settings-footer">
          <button id="settings-cancel" class="btn ghost">Cancel</button>
          <button id="settings-save" class="btn primary">Save</button>
        </div>
        <div id="conversation-modal-project-footer" class="settings-footer hidden">
          <button id="project-refresh" type="button" class="btn ghost">Refresh</button>
          <button id="project-dismiss" type="button" class="btn primary">Close</button>
        </div>
      </div>
    </div>

    <div id="splash-settings-modal" class="settings-overlay hidden">
      <div class="settings-dialog">
        <div class="settings-header">
          <h3>Splash Settings</h3>
          <button id="splash-settings-close" class="btn ghost">×</button>
        </div>
        <div class="settings-body">
          <label>
            <span>User Name</span>
            <input id="splash-settings-user-name" type="text" placeholder="User" />
          </label>
          <label class="settings-checkbox-row">
            <span>Show ZE2 console worker ID</span>
            <input id="splash-settings-show-console-worker-id" type="checkbox" />
          </label>
          <div class="extension-settings-section">
            <h3 class="settings-subheading">Extensions</h3>
            <p>Enable, disable, or install extension dependencies.</p>
            <div id="splash-settings-extensions" class="extension-settings-list"></div>
          </div>
        </div>
        <div class="settings-footer">
          <button id="splash-settings-cancel" class="btn ghost">Cancel</button>
          <button id="splash-settings-save" class="btn primary">Save</button>
        </div>
      </div>
    </div>

    <div id="cwd-picker" class="picker-overlay hidden">
      <div class="picker-dialog">
        <div class="picker-header">
          <h3 id="picker-title">Pick CWD</h3>
          <button id="picker-close" class="btn ghost">×</button>
        </div>
        <div class="picker-body">
          <div id="picker-path" class="picker-path"></div>
          <div id="picker-list" class="picker-list"></div>
        </div>
        <div class="picker-footer">
          <div class="picker-footer-left">
            <input id="picker-filter" type="text" placeholder="filter (regex)..." />
          </div>
          <div class="picker-footer-right">
            <button id="picker-up" class="btn ghost">Up</button>
            <button id="picker-select" class="btn primary">Select Current</button>
          </div>
        </div>
      </div>
    </div>

    <div id="rollout-picker" class="picker-overlay hidden">
      <div class="picker-dialog">
        <div class="picker-header">
          <h3>Pick Rollout</h3>
          <button id="rollout-close" class="btn ghost">×</button>
        </div>
        <div class="picker-body">
          <div id="rollout-list" class="picker-list"></div>
        </div>
      </div>
    </div>

    <div id="session-picker" class="picker-overlay hidden">
      <div class="picker-dialog">
        <div class="picker-header">
          <h3>Resume Session</h3>
          <button id="session-picker-close" class="btn ghost">×</button>
        </div>
        <div class="picker-body">
          <div id="session-picker-sort" class="picker-sort-actions" hidden></div>
          <div id="session-picker-list" class="picker-list"></div>
        </div>
      </div>
    </div>

    <div id="warning-modal" class="settings-overlay hidden">
      <div class="settings-dialog">
        <div class="settings-header">
          <h3>Confirm</h3>
          <button id="warning-close" class="btn ghost">×</button>
        </div>
        <div class="settings-body">
          <p id="warning-body">Are you sure?</p>
        </div>
        <div class="settings-footer">
          <button id="warning-cancel" class="btn ghost">Cancel</button>
          <button id="warning-confirm" class="btn danger">Continue</button>
        </div>
      </div>
    </div>

    <div id="plan-modal" class="settings-overlay hidden">
      <div class="settings-dialog">
        <div class="settings-header">
          <h3>Plan</h3>
          <button id="plan-close" class="btn ghost">×</button>
        </div>
        <div class="settings-body">
          <div id="plan-body" class="markdown-body plan-modal-body"></div>
        </div>
        <div class="settings-footer">
          <button id="plan-dismiss" class="btn primary">Close</button>
        </div>
      </div>
    </div>
  </div>
</body>
</html>
)zel";

// The message-log page. It carries only the serializer; the message log has
// no transcript.
constexpr std::string_view stoa_template = R"zel(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8" />
  <meta name="viewport" content="width=device-width,initial-scale=1" />
  <title>Stoa</title>
  <link rel="stylesheet" href="/static/style.css" />
</head>
<body>
  <div class="wrap main-wrap">
    <header>
      <div class="header-top">
        <h1>Stoa</h1>
        <span id="status" class="status"></span>
      </div>
      <div class="row tiny">
        <span>Pseudonym</span>
        <input id="who" type="text" placeholder="agent-alpha" />
        <div class="controls">
          <button id="refresh">Refresh</button>
        </div>
      </div>
    </header>
    <main>
      <div id="chat" class="chat" aria-live="polite"></div>
    </main>
    <footer>
      <div class="input-area">
        <textarea id="msg" placeholder="Type a message... (Enter to send, Shift+Enter for newline)"></textarea>
        <button id="send">Send</button>
      </div>
    </footer>
  </div>
  <script>
    window.STOA_SOCKETIO_SERIALIZER = __ZEL_RS_SOCKETIO_SERIALIZER__;
  </script>
  <script src="/static/vendor/socket.io/socket.io.min.js"></script>
  <script src="/static/vendor/socket.io-msgpack-parser/socket.io-msgpack-parser.js"></script>
  <script src="/static/js/socketio_runtime.js"></script>
  <script src="/static/app.js"></script>
</body>
</html>
)zel";

// Three adjacent raw literals that the compiler joins into one JSON object; nothing sits between
// the pieces, so a key added at a seam needs its own comma. Its background and theme colour and
// its icon path match the index page's theme-color meta and icon link, and a start_url and scope
// of "/" cover the same root the service worker serves.
constexpr std::string_view manifest =
    R"zel({"background_color":"#0d0f13","display":"standalone",)zel"
    R"zel("icons":[{"purpose":"any","sizes":"any","src":"/static/zodizad-icon.svg","type":"image/svg+xml"}],)zel"
    R"zel("id":"/","name":"ZEL-RS","scope":"/","short_name":"ZEL-RS","start_url":"/","theme_color":"#0d0f13"})zel";

// Network-first for the shell and static files, with the cache as the
// fallback when offline. A new shell version changes CACHE_NAME; activation
// then drops every older cache.
constexpr std::string_view service_worker = R"zel(const CACHE_NAME = "zel-rs-shell-v1";
const PRECACHE_URLS = [
  "/",
  "/manifest.json",
  "/static/quill_agent.css",
  "/static/dist/quill_agent.js",
  "/static/zodizad-icon.svg",
];

self.addEventListener("install", (event) => {
  event.waitUntil(
    caches
      .open(CACHE_NAME)
      .then((cache) => cache.addAll(PRECACHE_URLS))
      .then(() => self.skipWaiting())
  );
});

self.addEventListener("activate", (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((names) =>
        Promise.all(names.filter((name) => name !== CACHE_NAME).map((name) => caches.delete(name)))
      )
      .then(() => self.clients.claim())
  );
});

self.addEventListener("fetch", (event) => {
  const request = event.request;
  if (request.method !== "GET") {
    return;
  }
  const url = new URL(request.url);
  if (url.origin !== self.location.origin) {
    return;
  }
  if (url.pathname === "/sw.js" || url.pathname === "/manifest.json") {
    event.respondWith(fetch(request));
    return;
  }
  if (url.pathname === "/" || url.pathname.startsWith("/static/")) {
    event.respondWith(
      fetch(request)
        .then((response) => {
          if (response && response.ok) {
            const copy = response.clone();
            caches
              .open(CACHE_NAME)
              .then((cache) => cache.put(request, copy))
              .catch(() => {});
          }
          return response;
        })
        .catch(() => caches.open(CACHE_NAME).then((cache) => cache.match(request)))
    );
  }
});
)zel";

// Maps the serializer setting to the word the page receives: Json gives "json" and MessagePack
// gives "msgpack". The switch has no default, so a new enumerator needs its own case here.
std::string_view word(SocketIoSerializer s) {
    switch (s) {
        case SocketIoSerializer::Json: return "json";
        case SocketIoSerializer::MessagePack: return "msgpack";
    }
    // Reached only by a value matching no enumerator, such as one cast from an out-of-range
    // integer; such a value is treated as MessagePack.
    return "msgpack";
}

// Maps the transcript transport to its page word: Stream gives "stream" and Rpc gives "rpc". As
// above, each enumerator needs its own case because there is no default.
std::string_view word(TranscriptTransport t) {
    switch (t) {
        case TranscriptTransport::Stream: return "stream";
        case TranscriptTransport::Rpc: return "rpc";
    }
    // A value outside the enumerators is reported as the stream transport.
    return "stream";
}

// The words are plain ASCII letters, so quoting them is all the JSON encoding
// they need.
std::string json_string(std::string_view w) {
    // Reserves the word's length plus two for the surrounding quotes, so the three appends never
    // reallocate; "rpc" (3 characters) becomes "\"rpc\"" (5 characters). No escaping is done,
    // which holds only because both word functions return letters alone.
    std::string out;
    out.reserve(w.size() + 2);
    out += '"';
    out += w;
    out += '"';
    return out;
}

// Replaces every occurrence of token in place, scanning left to right. Example: text aTOKb, token
// TOK and with "\"json\"": find hits position 1, the text becomes a"json"b (8 characters), pos
// moves to 1 + 6 = 7, and the next find from 7 returns npos, ending the loop. Text without the
// token is returned unchanged.
void replace_all(std::string& text, std::string_view token, std::string_view with) {
    std::size_t pos = 0;
    while ((pos = text.find(token, pos)) != std::string::npos) {
        text.replace(pos, token.size(), with);
        // Resuming just past the inserted text, rather than at pos + token.size(), means a
        // replacement that itself contains the token is never rescanned. The loop therefore cannot
        // feed on its own output, whatever the two lengths are.
        pos += with.size();
    }
}

}  // namespace

// Copies the template first, since the templates are read-only views over string literals; each
// call yields a new string that the caller owns. Serializer is filled before transport. A template
// in which a placeholder does not occur keeps that part unchanged, which lets stoa_page accept a
// transport argument the message-log page has no use for.
std::string render_page(std::string_view tmpl, SocketIoSerializer s, TranscriptTransport t) {
    std::string out(tmpl);
    replace_all(out, serializer_placeholder, json_string(word(s)));
    replace_all(out, transport_placeholder, json_string(word(t)));
    return out;
}

// Renders the timeline page with both values filled. Before any style sheet loads, the page's
// first script reads conversation_id (else conversationId) and view from the query string. It
// turns any view other than conversation, splash or project into conversation. It opens the drawer
// at boot only when the id is non-empty and the view is conversation:
// ?conversation_id=abc&view=splash leaves it closed, while ?conversation_id=abc alone opens it.
// The result is exposed as a global for the later module.
std::string index_page(SocketIoSerializer s, TranscriptTransport t) {
    // The page's console-bridge script treats a path under /api/app/ or /app/ as proxied and keeps
    // the page's own origin. Any other path connects to the same hostname on port 8089 with the
    // page's protocol. A ze2_console_worker_id query value becomes the worker id; otherwise each
    // window asks for a unique one. A null bridge is retried while attempt is below 40, so
    // attempts 0 to 40 make 41 calls spread over 40 × 250 ms = 10 seconds. A thrown error is
    // logged and ends the retries.
    return render_page(index_template, s, t);
}

// Renders the message-log page; the transport argument reaches render_page, but this template's
// only script global is the serializer.
std::string stoa_page(SocketIoSerializer s, TranscriptTransport t) {
    // In both pages the serializer global is assigned in an inline script placed before socket.io
    // and the other page scripts, so it is already set when they run.
    return render_page(stoa_template, s, t);
}

// Returns a view of a string literal, which has static storage duration, so callers may keep the
// view for the program's whole run without copying.
std::string_view manifest_json() { return manifest; }

// On install the script precaches the shell and activates at once; on activate it deletes every
// cache not named CACHE_NAME and takes control of open pages. It handles only same-origin GETs.
// /sw.js and /manifest.json always go to the network and are never cached. "/" and /static/ go to
// the network first and store a clone of each ok response, because a body can be read only once;
// when the fetch rejects they fall back to the cache. All other requests are left to the browser.
std::string_view service_worker_js() { return service_worker; }

}  // namespace zel::server::static_assets
