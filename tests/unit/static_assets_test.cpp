/*
 * Checks the server's generated web assets: the two page shells rendered with each serializer and
 * transport setting, the manifest JSON and the service worker script. A small strict HTML reader
 * builds a tree of Element nodes owned by a Document. Helpers turn elements into one-line
 * signatures or sets of ids, and the tests compare those against fixed tables. Each page is parsed
 * once per process and shared through function-local statics. Script tests locate a node
 * executable, write the script under test and a JavaScript harness into a per-test temporary
 * directory, run node through popen and compare the JSON it prints; they are skipped when node is
 * absent.
 */
#include "server/ui/static_assets.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/config/config.hpp"

// Its own namespace keeps this file's helpers and usings away from the other
// test files compiled in the same batch.
namespace static_assets_test {
namespace {

namespace fs = std::filesystem;
namespace sa = zel::server::static_assets;
using zel::server::SocketIoSerializer;
using zel::server::TranscriptTransport;
using nlohmann::json;

// Counts non-overlapping occurrences. Each search resumes just past the previous match, so "aaaa"
// holds "aa" twice, not three times. The needle must be non-empty, because the search position
// advances by its size.
std::size_t count_of(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + needle.size())) {
        ++n;
    }
    return n;
}

// ---------------------------------------------------------------------------
// A small strict HTML reader: enough to check nesting, attributes and text of
// the page shells. Every non-void element must be closed explicitly, and an
// attribute may appear only once per tag.

struct Element {
    // Lower-cased tag name, as read from the start tag.
    std::string name;
    // Attributes in source order. A bare attribute such as `hidden` is stored with an empty
    // optional, so has() is true for it while value() returns an empty string.
    std::vector<std::pair<std::string, std::optional<std::string>>> attrs;
    // Non-owning pointers into Document::nodes, in source order.
    std::vector<Element*> children;
    // Points at the synthetic root for top-level elements; it stays null only on the root itself.
    Element* parent = nullptr;
    // Script and style bodies are assigned to the element itself and are not appended to its
    // ancestors, so an ancestor's text never contains script or style source.
    std::string text;  // all text inside, descendants included (raw for script/style)

    // Returns three distinct outcomes: null when the attribute is absent, a pointer to an empty
    // optional for a bare attribute, and a pointer to the value otherwise.
    const std::optional<std::string>* attr(std::string_view key) const {
        for (const auto& [k, v] : attrs) {
            if (k == key) return &v;
        }
        return nullptr;
    }
    bool has(std::string_view key) const { return attr(key) != nullptr; }
    // Collapses "absent" and "bare" into an empty string; use has() when the difference matters.
    std::string value(std::string_view key) const {
        const auto* a = attr(key);
        return a && *a ? **a : std::string();
    }
    // Splits the class attribute on whitespace and compares whole tokens, so "grid-item" does not
    // match "grid".
    bool has_class(std::string_view cls) const {
        std::istringstream in(value("class"));
        std::string token;
        while (in >> token) {
            if (token == cls) return true;
        }
        return false;
    }
    // Strips spaces, tabs, CR and LF from both ends and keeps inner whitespace; text made only of
    // whitespace yields an empty string.
    std::string trimmed_text() const {
        const auto first = text.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) return {};
        const auto last = text.find_last_not_of(" \t\r\n");
        return text.substr(first, last - first + 1);
    }
};

// Owns every parsed element. Elements point at one another through raw pointers, so the nodes must
// stay where they were created.
struct Document {
    // emplace_back on a deque never moves existing elements, which keeps the pointers in children,
    // parent and the parser's open stack valid while parsing appends more nodes.
    std::deque<Element> nodes;  // stable addresses
    // Synthetic container above the top-level elements. It is not stored in nodes, so all(),
    // by_id() and first() never return it.
    Element root;
    // Holds only the first failure message; an empty string means the whole input parsed.
    std::string error;

    // Elements in the order their start tags appear. After a failure this still includes whatever
    // was created before it.
    std::vector<const Element*> all() const {
        std::vector<const Element*> out;
        for (const auto& n : nodes) out.push_back(&n);
        return out;
    }
    // First element in document order whose id equals `id`, or nullptr when none has it.
    const Element* by_id(std::string_view id) const {
        for (const auto& n : nodes) {
            if (n.value("id") == id) return &n;
        }
        return nullptr;
    }
    // First element in document order with the given tag name, or nullptr.
    const Element* first(std::string_view name) const {
        for (const auto& n : nodes) {
            if (n.name == name) return &n;
        }
        return nullptr;
    }
};

// Void elements are never pushed onto the open stack. An explicit end tag for one therefore fails,
// because it matches no open element.
bool is_void(std::string_view name) {
    static const std::set<std::string_view> voids = {"area", "base", "br", "col", "embed", "hr", "img",
                                                    "input", "link", "meta", "source", "track", "wbr"};
    return voids.contains(name);
}

std::string lower(std::string s) {
    // The cast to unsigned char keeps std::tolower defined for UTF-8 bytes above 0x7F.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Scans left to right, keeping a stack of open elements with the root at the bottom. It stops at
// the first error, so any markup after a failure is never read.
void parse_html(std::string_view html, Document& doc) {
    // Stack of elements whose end tag is still due; the back is the innermost open element.
    std::vector<Element*> open{&doc.root};
    // Returns void, so `return fail(...)` records the message and leaves parse_html in one step.
    // Later calls never overwrite the first message.
    auto fail = [&](std::size_t pos, const std::string& what) {
        if (doc.error.empty()) doc.error = what + " at offset " + std::to_string(pos);
    };
    // Appends text to every open element, root included. That is how an ancestor's text comes to
    // contain the text of all its descendants.
    auto add_text = [&](std::string_view t) {
        for (Element* e : open) e->text += t;
    };
    std::size_t i = 0;
    // The error check ends the scan once a nested step has failed.
    while (i < html.size() && doc.error.empty()) {
        const std::size_t lt = html.find('<', i);
        if (lt == std::string_view::npos) {
            add_text(html.substr(i));
            break;
        }
        add_text(html.substr(i, lt - i));
        // Comments add no text and no element; everything up to the first "-->" is skipped.
        if (html.substr(lt, 4) == "<!--") {
            const auto end = html.find("-->", lt);
            if (end == std::string_view::npos) return fail(lt, "unterminated comment");
            i = end + 3;
            continue;
        }
        // Handles the doctype and any other "<!" declaration by skipping to the first '>'.
        if (html.substr(lt, 2) == "<!") {
            const auto end = html.find('>', lt);
            if (end == std::string_view::npos) return fail(lt, "unterminated declaration");
            i = end + 1;
            continue;
        }
        // The end-tag name is everything between "</" and ">", lower-cased with no trimming, so
        // "</div >" does not close a div.
        if (html.substr(lt, 2) == "</") {
            const auto end = html.find('>', lt);
            if (end == std::string_view::npos) return fail(lt, "unterminated end tag");
            std::string name = lower(std::string(html.substr(lt + 2, end - lt - 2)));
            // The end tag must close the innermost open element. When only the root is open, a
            // stray tag fails with a message such as "</p> does not close <>".
            if (open.size() < 2 || open.back()->name != name) {
                return fail(lt, "</" + name + "> does not close <" + (open.size() < 2 ? "" : open.back()->name) + ">");
            }
            open.pop_back();
            i = end + 1;
            continue;
        }
        // A '<' that is not followed by a letter, as in "a < b", or that ends the input, is kept
        // as literal text.
        if (lt + 1 >= html.size() || !std::isalpha(static_cast<unsigned char>(html[lt + 1]))) {
            add_text("<");
            i = lt + 1;
            continue;
        }
        // Start tag.
        std::size_t p = lt + 1;
        while (p < html.size() && (std::isalnum(static_cast<unsigned char>(html[p])) || html[p] == '-')) ++p;
        // The element is created before its attributes are read, so it stays in nodes even if the
        // tag later fails.
        Element& el = doc.nodes.emplace_back();
        el.name = lower(std::string(html.substr(lt + 1, p - lt - 1)));
        bool self_closing = false;
        // Reads attributes until '>' or "/>". A lone '/' not followed by '>' stops the name scan
        // at once and is reported as a bad attribute.
        for (;;) {
            while (p < html.size() && std::isspace(static_cast<unsigned char>(html[p]))) ++p;
            if (p >= html.size()) return fail(lt, "unterminated tag");
            if (html[p] == '>') {
                ++p;
                break;
            }
            // "/>" leaves even a non-void element closed and empty.
            if (html.substr(p, 2) == "/>") {
                self_closing = true;
                p += 2;
                break;
            }
            const std::size_t ns = p;
            while (p < html.size() && !std::isspace(static_cast<unsigned char>(html[p])) && html[p] != '=' &&
                   html[p] != '>' && html[p] != '/') {
                ++p;
            }
            // Reached when the next character cannot start a name, such as a stray '=' or '/'.
            if (p == ns) return fail(p, "bad attribute");
            std::string key = lower(std::string(html.substr(ns, p - ns)));
            std::optional<std::string> val;
            // Quoted values may contain spaces and '>' and run to the matching quote. Unquoted
            // values run to whitespace or '>'. Neither form decodes entities.
            if (p < html.size() && html[p] == '=') {
                ++p;
                if (p < html.size() && (html[p] == '"' || html[p] == '\'')) {
                    const char q = html[p];
                    const auto close = html.find(q, p + 1);
                    if (close == std::string_view::npos) return fail(p, "unterminated attribute value");
                    val = std::string(html.substr(p + 1, close - p - 1));
                    p = close + 1;
                } else {
                    const std::size_t vs = p;
                    while (p < html.size() && !std::isspace(static_cast<unsigned char>(html[p])) && html[p] != '>') ++p;
                    val = std::string(html.substr(vs, p - vs));
                }
            }
            // Keys are lower-cased before this check, so `ID` and `id` on one tag count as
            // duplicates.
            if (el.has(key)) return fail(ns, "duplicate attribute " + key + " on <" + el.name + ">");
            el.attrs.emplace_back(std::move(key), std::move(val));
        }
        // The element is linked into the tree only after its whole start tag has parsed.
        el.parent = open.back();
        open.back()->children.push_back(&el);
        i = p;
        // Script and style bodies are taken verbatim up to the first "</script" or "</style" and
        // are not scanned for tags. The element is pushed open and `i` is left at that "</", so
        // the next pass closes it through the ordinary end-tag branch.
        if (el.name == "script" || el.name == "style") {
            const auto end = html.find("</" + el.name, i);
            if (end == std::string_view::npos) return fail(lt, "unterminated <" + el.name + ">");
            el.text = std::string(html.substr(i, end - i));
            open.push_back(&el);
            i = end;
            continue;
        }
        // Void and self-closed elements are never pushed, so they receive no children or text.
        if (!is_void(el.name) && !self_closing) open.push_back(&el);
    }
    // Any element other than the root still open at the end is an error, reported with the
    // innermost one's name.
    if (doc.error.empty() && open.size() != 1) {
        doc.error = "unclosed <" + open.back()->name + ">";
    }
}

// One line per child element, enough to tell the head's resources apart.
std::string signature(const Element& e) {
    // Meta tags show either their charset or name=content, for example "meta
    // viewport=width=device-width, initial-scale=1".
    if (e.name == "meta") {
        if (e.has("charset")) return "meta charset=" + e.value("charset");
        return "meta " + e.value("name") + "=" + e.value("content");
    }
    if (e.name == "title") return "title " + e.trimmed_text();
    // Links show rel, then type when present, then href, for example "link icon image/svg+xml
    // /static/zodizad-icon.svg".
    if (e.name == "link") {
        std::string s = "link " + e.value("rel");
        if (e.has("type")) s += " " + e.value("type");
        return s + " " + e.value("href");
    }
    if (e.name == "style") return "style #" + e.value("id");
    // External scripts show their src. Inline scripts are labelled by the first marker found in
    // their text, checked in the order below, so a script holding two markers takes the earlier
    // label.
    if (e.name == "script") {
        std::string s = "script";
        if (e.has("type")) s += " " + e.value("type");
        if (e.has("src")) return s + " " + e.value("src");
        if (e.text.find("__ZEL_RS_BOOT_LAYOUT__") != std::string::npos) return s + " inline boot-layout";
        if (e.text.find("initConsoleBridge") != std::string::npos) return s + " inline console-bridge";
        if (e.text.find("STOA_SOCKETIO_SERIALIZER") != std::string::npos) return s + " inline config";
        return s + " inline";
    }
    // Any other element shows its tag name plus "#id" when it has an id, for example
    // "div#plan-modal" or just "main".
    std::string s = e.name;
    if (e.has("id")) s += "#" + e.value("id");
    return s;
}

// One signature per element, in the order given; the tests pass children lists here to check order
// as well as content.
std::vector<std::string> signatures(const std::vector<Element*>& elements) {
    std::vector<std::string> out;
    for (const Element* e : elements) out.push_back(signature(*e));
    return out;
}

// Scripts without a src, in document order. On the main page the tests rely on index 0 being the
// boot-layout script, 1 the config and 2 the console bridge.
std::vector<const Element*> inline_scripts(const Document& doc) {
    std::vector<const Element*> out;
    for (const Element* e : doc.all()) {
        if (e->name == "script" && !e->has("src")) out.push_back(e);
    }
    return out;
}

// The id of an element, or its tag name in angle brackets when it has none.
std::string label_of(const Element& e) { return e.has("id") ? e.value("id") : "<" + e.name + ">"; }

// Returns a set, so order and duplicate labels do not count. A matching element without an id
// appears as "<tag>", which makes an unexpected unnamed match visible in the diff.
std::set<std::string> ids_where(const Document& doc, const std::function<bool(const Element&)>& pred) {
    std::set<std::string> out;
    for (const Element* e : doc.all()) {
        if (pred(*e)) out.insert(label_of(*e));
    }
    return out;
}

// Callers must check error before relying on the tree, since a failed parse leaves a partial one.
Document parsed(const std::string& html) {
    Document doc;
    parse_html(html, doc);
    return doc;
}

// Checks that `doc` holds every id of `expected` exactly once and no other id.
void expect_exact_ids(const Document& doc, const std::vector<std::string>& expected) {
    // Counts how often each id value occurs; a bare id attribute counts under the empty string.
    std::map<std::string, int> seen;
    for (const Element* e : doc.all()) {
        if (e->has("id")) ++seen[e->value("id")];
    }
    std::vector<std::string> missing, duplicated, unexpected;
    const std::set<std::string> wanted(expected.begin(), expected.end());
    // Guards the table itself. ASSERT inside a void helper returns from the helper only, not from
    // the calling test.
    ASSERT_EQ(wanted.size(), expected.size()) << "the expected id table repeats an id";
    for (const auto& id : expected) {
        if (!seen.contains(id)) missing.push_back(id);
    }
    // A single pass reports both problems; the same id can be listed as duplicated and as
    // unexpected.
    for (const auto& [id, n] : seen) {
        if (n > 1) duplicated.push_back(id);
        if (!wanted.contains(id)) unexpected.push_back(id);
    }
    // Comparing against empty vectors makes a failure print the offending ids themselves.
    EXPECT_EQ(missing, std::vector<std::string>{});
    EXPECT_EQ(duplicated, std::vector<std::string>{});
    EXPECT_EQ(unexpected, std::vector<std::string>{});
}

// Parsed on first use and shared by every test that calls this, always with the MessagePack and
// Stream settings.
const Document& index_doc() {
    static const Document doc = parsed(sa::index_page(SocketIoSerializer::MessagePack, TranscriptTransport::Stream));
    return doc;
}

// Same caching as index_doc, for the message-log page.
const Document& stoa_doc() {
    static const Document doc = parsed(sa::stoa_page(SocketIoSerializer::MessagePack, TranscriptTransport::Stream));
    return doc;
}

// ---------------------------------------------------------------------------
// render_page and the inline configuration.

TEST(StaticAssetsRender, ReplacesEveryPlaceholderOccurrence) {
    struct Case {
        std::string tmpl;
        std::string expected;
    };
    // Cases cover empty input, no placeholders, a repeated placeholder, placeholders placed back
    // to back with no separator, and a broken placeholder split by a space, which must pass
    // through unchanged. Each replacement is a quoted JavaScript string: Json becomes "json" and
    // Rpc becomes "rpc".
    const std::vector<Case> cases = {
        {"", ""},
        {"<p>no placeholders</p>", "<p>no placeholders</p>"},
        {"a=__ZEL_RS_SOCKETIO_SERIALIZER__; b=__ZEL_RS_SOCKETIO_SERIALIZER__;", R"(a="json"; b="json";)"},
        {"__ZEL_RS_SOCKETIO_SERIALIZER____ZEL_RS_TRANSCRIPT_TRANSPORT____ZEL_RS_TRANSCRIPT_TRANSPORT__",
         R"("json""rpc""rpc")"},
        {"__ZEL_RS_SOCKETIO_SERIALIZER _ZEL_RS_TRANSCRIPT_TRANSPORT__", "__ZEL_RS_SOCKETIO_SERIALIZER _ZEL_RS_TRANSCRIPT_TRANSPORT__"},
    };
    for (const auto& c : cases) {
        // Tags any failure with the template being rendered.
        SCOPED_TRACE(c.tmpl);
        EXPECT_EQ(sa::render_page(c.tmpl, SocketIoSerializer::Json, TranscriptTransport::Rpc), c.expected);
    }
}

TEST(StaticAssetsRender, PagesCarryTheConfiguredWordsForEveryCombination) {
    struct Case {
        SocketIoSerializer serializer;
        TranscriptTransport transport;
        std::string serializer_word;
        std::string transport_word;
    };
    // Covers all four serializer and transport combinations, each with the word the page is
    // expected to embed.
    const std::vector<Case> cases = {
        {SocketIoSerializer::Json, TranscriptTransport::Stream, "json", "stream"},
        {SocketIoSerializer::Json, TranscriptTransport::Rpc, "json", "rpc"},
        {SocketIoSerializer::MessagePack, TranscriptTransport::Stream, "msgpack", "stream"},
        {SocketIoSerializer::MessagePack, TranscriptTransport::Rpc, "msgpack", "rpc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serializer_word + "/" + c.transport_word);
        // The exact JavaScript assignments the config script must contain, quotes and semicolon
        // included.
        const std::string serializer_line = "window.STOA_SOCKETIO_SERIALIZER = \"" + c.serializer_word + "\";";
        const std::string transport_line = "window.ZEL_RS_TRANSCRIPT_TRANSPORT = \"" + c.transport_word + "\";";

        const std::string index = sa::index_page(c.serializer, c.transport);
        // No placeholder may survive rendering.
        EXPECT_EQ(count_of(index, sa::serializer_placeholder), 0u);
        EXPECT_EQ(count_of(index, sa::transport_placeholder), 0u);
        const Document idoc = parsed(index);
        ASSERT_EQ(idoc.error, "");
        const auto iscripts = inline_scripts(idoc);
        // The head holds three inline scripts; index 1 is the config script according to the head
        // order checked below.
        ASSERT_EQ(iscripts.size(), 3u);
        const std::string& config = iscripts[1]->text;
        EXPECT_EQ(count_of(config, serializer_line), 1u) << config;
        EXPECT_EQ(count_of(config, transport_line), 1u) << config;
        // Counting over the whole page proves each global is assigned in the config script and
        // nowhere else.
        EXPECT_EQ(count_of(index, "window.STOA_SOCKETIO_SERIALIZER"), 1u);
        EXPECT_EQ(count_of(index, "window.ZEL_RS_TRANSCRIPT_TRANSPORT"), 1u);

        const std::string stoa = sa::stoa_page(c.serializer, c.transport);
        EXPECT_EQ(count_of(stoa, sa::serializer_placeholder), 0u);
        EXPECT_EQ(count_of(stoa, sa::transport_placeholder), 0u);
        const Document sdoc = parsed(stoa);
        ASSERT_EQ(sdoc.error, "");
        const auto sscripts = inline_scripts(sdoc);
        // The stoa page has a single inline script, and its trimmed text must be exactly the
        // serializer assignment.
        ASSERT_EQ(sscripts.size(), 1u);
        EXPECT_EQ(sscripts[0]->trimmed_text(), serializer_line);
        // The stoa page carries no transport setting at all, neither the global's name nor the
        // quoted transport word.
        EXPECT_EQ(count_of(stoa, "TRANSCRIPT_TRANSPORT"), 0u);
        EXPECT_EQ(count_of(stoa, "\"" + c.transport_word + "\""), 0u);
    }
}

// ---------------------------------------------------------------------------
// Main page markup.

TEST(StaticAssetsIndexPage, IsWellFormedWithTheHeadInOrder) {
    const Document& doc = index_doc();
    ASSERT_EQ(doc.error, "");
    const Element* head = doc.first("head");
    ASSERT_NE(head, nullptr);
    const std::vector<std::string> expected = {
        "meta charset=utf-8",
        "title ZEL-RS",
        "meta viewport=width=device-width, initial-scale=1, viewport-fit=cover",
        "link manifest /manifest.json",
        "meta theme-color=#0d0f13",
        "link icon image/svg+xml /static/zodizad-icon.svg",
        "script inline boot-layout",
        "link stylesheet /static/vendor/fonts/jetbrains-mono.css",
        "link stylesheet /static/quill_agent.css",
        "style #zel-rs-session-picker-style",
        "script inline config",
        "script /static/vendor/socket.io/socket.io.min.js",
        "script module inline console-bridge",
        "script module /static/dist/quill_agent.js",
    };
    // Comparing the full ordered list makes any added, removed or reordered head element fail.
    EXPECT_EQ(signatures(head->children), expected);
}

TEST(StaticAssetsIndexPage, BodyLayout) {
    const Document& doc = index_doc();
    ASSERT_EQ(doc.error, "");
    const Element* body = doc.first("body");
    ASSERT_NE(body, nullptr);
    // The body must hold just the app shell div, so anything else placed in the body fails here.
    ASSERT_EQ(body->children.size(), 1u);
    const Element* shell = body->children[0];
    EXPECT_EQ(shell->name, "div");
    EXPECT_TRUE(shell->has_class("appshell"));
    EXPECT_EQ(signatures(shell->children),
              (std::vector<std::string>{"main", "div#conversation-modal", "div#splash-settings-modal", "div#cwd-picker",
                                        "div#rollout-picker", "div#session-picker", "div#warning-modal",
                                        "div#plan-modal"}));
    // Stops the test before children[0] is indexed on an empty list.
    ASSERT_FALSE(shell->children.empty());
    EXPECT_TRUE(shell->children[0]->has_class("grid"));
    EXPECT_EQ(signatures(shell->children[0]->children),
              (std::vector<std::string>{"section#splash-view", "div#widescreen-resizer", "section#conversation-drawer"}));

    // Overlays: dialogs and pickers are told apart by their overlay class.
    for (const char* id : {"conversation-modal", "splash-settings-modal", "warning-modal", "plan-modal"}) {
        // ASSERT stops before a missing element is dereferenced on the next line.
        ASSERT_NE(doc.by_id(id), nullptr) << id;
        EXPECT_TRUE(doc.by_id(id)->has_class("settings-overlay")) << id;
    }
    for (const char* id : {"cwd-picker", "rollout-picker", "session-picker"}) {
        ASSERT_NE(doc.by_id(id), nullptr) << id;
        EXPECT_TRUE(doc.by_id(id)->has_class("picker-overlay")) << id;
    }
}

TEST(StaticAssetsIndexPage, EveryIdAppearsExactlyOnce) {
    // The grouping follows the page's regions. Any new id in the markup must be added here, or the
    // unexpected list fails.
    expect_exact_ids(index_doc(), {
        "zel-rs-session-picker-style",
        // splash view
        "splash-view", "splash-tabs", "splash-tab-project", "splash-tab-all", "splash-go-conversation",
        "splash-console-worker-id", "splash-settings", "host-close-top", "conversation-list", "conversation-create",
        "widescreen-resizer",
        // conversation drawer
        "conversation-drawer", "conversation-title", "conversation-label", "markdown-toggle", "track-edits-toggle",
        "line-numbers-toggle", "agent-ws", "conversation-menu-toggle", "conversation-menu", "conversation-settings",
        "conversation-project", "conversation-back", "host-close-drawer", "conversation-body",
        "conversation-mini-drawer", "conversation-mini-scope", "conversation-mini-tab-project",
        "conversation-mini-tab-all", "conversation-mini-close", "conversation-mini-list", "agent-timeline",
        "status-ribbon", "status-label", "status-reasoning", "status-dot", "agent-prompt", "footer-runtime-controls",
        "context-remaining", "agent-send", "scroll-pin", "mention-pill", "counter-tokens", "turn-interrupt",
        // conversation details dialog
        "conversation-modal", "conversation-modal-settings-tab", "conversation-modal-project-tab",
        "conversation-modal-project-header-actions", "project-ze2-control", "conversation-modal-close",
        "conversation-modal-settings-panel", "settings-agent-row", "settings-agent", "settings-agent-toggle",
        "settings-agent-options", "settings-label", "settings-alias", "settings-quill-fields", "settings-cwd",
        "settings-cwd-browse", "settings-approval", "settings-approval-toggle", "settings-approval-options",
        "settings-sandbox", "settings-sandbox-toggle", "settings-sandbox-options", "settings-model",
        "settings-model-toggle", "settings-model-options", "settings-effort", "settings-effort-toggle",
        "settings-effort-options", "settings-summary", "settings-summary-toggle", "settings-summary-options",
        "settings-developer-instructions", "settings-extension-fields", "settings-command-lines",
        "settings-view-wrap", "settings-markdown", "settings-diff-syntax", "settings-semantic-shell-ribbon",
        "settings-ze2-mcp-integration", "conversation-modal-project-panel", "project-body",
        "conversation-modal-settings-footer", "settings-cancel", "settings-save", "conversation-modal-project-footer",
        "project-refresh", "project-dismiss",
        // splash settings dialog
        "splash-settings-modal", "splash-settings-close", "splash-settings-user-name",
        "splash-settings-show-console-worker-id", "splash-settings-extensions", "splash-settings-cancel",
        "splash-settings-save",
        // pickers
        "cwd-picker", "picker-title", "picker-close", "picker-path", "picker-list", "picker-filter", "picker-up",
        "picker-select", "rollout-picker", "rollout-close", "rollout-list", "session-picker", "session-picker-close",
        "session-picker-sort", "session-picker-list",
        // confirmation and plan dialogs
        "warning-modal", "warning-close", "warning-body", "warning-cancel", "warning-confirm", "plan-modal",
        "plan-close", "plan-body", "plan-dismiss",
    });
}

// Flags the client reads at start-up: each must sit on exactly these elements.
TEST(StaticAssetsIndexPage, FlagsSitOnExactlyTheRightElements) {
    // Each case selects elements with a predicate and compares their labels as a set.
    const Document& doc = index_doc();
    ASSERT_EQ(doc.error, "");
    struct Case {
        std::string what;
        std::function<bool(const Element&)> pred;
        std::set<std::string> expected;
    };
    // Every element a predicate matches must carry an id, since an unnamed match shows as "<tag>"
    // and no table lists such labels. The first two cases together require every typed button to
    // use type "button".
    const std::vector<Case> cases = {
        {"type on buttons",
         [](const Element& e) { return e.name == "button" && e.has("type"); },
         {"conversation-menu-toggle", "conversation-settings", "conversation-project", "conversation-mini-tab-project",
          "conversation-mini-tab-all", "conversation-mini-close", "turn-interrupt", "conversation-modal-settings-tab",
          "conversation-modal-project-tab", "project-ze2-control", "conversation-modal-close", "project-refresh",
          "project-dismiss"}},
        {"type other than button on a button",
         [](const Element& e) { return e.name == "button" && e.has("type") && e.value("type") != "button"; },
         {}},
        {"hidden attribute", [](const Element& e) { return e.has("hidden"); },
         {"splash-console-worker-id", "session-picker-sort"}},
        {"hidden class", [](const Element& e) { return e.has_class("hidden"); },
         {"conversation-menu", "conversation-modal", "conversation-modal-project-header-actions",
          "conversation-modal-project-panel", "conversation-modal-project-footer", "splash-settings-modal",
          "cwd-picker", "rollout-picker", "session-picker", "warning-modal", "plan-modal"}},
        {"checked", [](const Element& e) { return e.has("checked"); },
         {"markdown-toggle", "settings-markdown", "settings-diff-syntax", "settings-semantic-shell-ribbon"}},
        {"disabled", [](const Element& e) { return e.has("disabled"); },
         {"splash-go-conversation", "project-ze2-control"}},
        {"readonly", [](const Element& e) { return e.has("readonly"); }, {"settings-agent"}},
        {"active", [](const Element& e) { return e.has_class("active"); },
         {"splash-tab-all", "conversation-mini-tab-all", "scroll-pin", "conversation-modal-settings-tab"}},
        {"checkbox", [](const Element& e) { return e.name == "input" && e.value("type") == "checkbox"; },
         {"markdown-toggle", "track-edits-toggle", "line-numbers-toggle", "settings-view-wrap", "settings-markdown",
          "settings-diff-syntax", "settings-semantic-shell-ribbon", "settings-ze2-mcp-integration",
          "splash-settings-show-console-worker-id"}},
    };
    for (const auto& c : cases) {
        // The case name labels a failure, because all cases share one loop.
        EXPECT_EQ(ids_where(doc, c.pred), c.expected) << c.what;
    }
}

// The glyphs are literal UTF-8 characters, not entities.
TEST(StaticAssetsIndexPage, GlyphsAndFixedTexts) {
    // Compares trimmed text, which includes text in descendants, against the exact characters
    // expected.
    const Document& doc = index_doc();
    ASSERT_EQ(doc.error, "");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"splash-settings", "⚙"},
        {"host-close-top", "×"},
        {"host-close-drawer", "×"},
        {"conversation-mini-close", "×"},
        {"conversation-modal-close", "×"},
        {"splash-settings-close", "×"},
        {"picker-close", "×"},
        {"rollout-close", "×"},
        {"session-picker-close", "×"},
        {"warning-close", "×"},
        {"plan-close", "×"},
        {"settings-agent-toggle", "▾"},
        {"settings-summary-toggle", "▾"},
        {"conversation-menu-toggle", "☰"},
        {"conversation-label", "—"},
        {"context-remaining", "—"},
        {"agent-ws", "👎"},
        {"conversation-title", "Conversation"},
        {"warning-body", "Are you sure?"},
        {"project-ze2-control", "ZE2 unavailable"},
    };
    // ASSERT ends the test before a missing id is dereferenced.
    for (const auto& [id, text] : cases) {
        const Element* e = doc.by_id(id);
        ASSERT_NE(e, nullptr) << id;
        EXPECT_EQ(e->trimmed_text(), text) << id;
    }
    // Toggle labels: the checkbox comes first, then its caption.
    for (const auto& [id, caption] : std::vector<std::pair<std::string, std::string>>{
             {"markdown-toggle", "MD"}, {"track-edits-toggle", "📝"}, {"line-numbers-toggle", "#"}}) {
        // The checkbox's label is its parent. The label must hold exactly the input and then one
        // span, and its text equals the caption because the void input adds no text.
        const Element* box = doc.by_id(id);
        ASSERT_NE(box, nullptr) << id;
        const Element* label = box->parent;
        ASSERT_EQ(label->name, "label") << id;
        EXPECT_TRUE(label->has_class("toggle-label")) << id;
        EXPECT_EQ(signatures(label->children), (std::vector<std::string>{"input#" + id, "span"})) << id;
        EXPECT_EQ(label->trimmed_text(), caption) << id;
    }
    // Uses a different setting combination from the cached page, so the check also covers another
    // rendering.
    EXPECT_EQ(count_of(sa::index_page(SocketIoSerializer::Json, TranscriptTransport::Rpc), "&times;"), 0u);
}

// ---------------------------------------------------------------------------
// Message-log page.

TEST(StaticAssetsStoaPage, Structure) {
    // The message-log page: document language, ordered head and body contents, and its fixed ids.
    const Document& doc = stoa_doc();
    ASSERT_EQ(doc.error, "");
    const Element* html = doc.first("html");
    ASSERT_NE(html, nullptr);
    EXPECT_EQ(html->value("lang"), "en");
    EXPECT_EQ(signatures(doc.first("head")->children),
              (std::vector<std::string>{"meta charset=utf-8", "meta viewport=width=device-width,initial-scale=1",
                                        "title Stoa", "link stylesheet /static/style.css"}));
    // Scripts sit at the end of the body, with the config script before the socket.io library, the
    // msgpack parser and the app scripts.
    EXPECT_EQ(signatures(doc.first("body")->children),
              (std::vector<std::string>{"div", "script inline config", "script /static/vendor/socket.io/socket.io.min.js",
                                        "script /static/vendor/socket.io-msgpack-parser/socket.io-msgpack-parser.js",
                                        "script /static/js/socketio_runtime.js", "script /static/app.js"}));
    expect_exact_ids(doc, {"status", "who", "refresh", "chat", "msg", "send"});
    EXPECT_EQ(doc.by_id("chat")->value("aria-live"), "polite");
    // The message box must be a textarea, not an input.
    EXPECT_EQ(doc.by_id("msg")->name, "textarea");
    EXPECT_EQ(doc.by_id("msg")->value("placeholder"), "Type a message... (Enter to send, Shift+Enter for newline)");
}

// ---------------------------------------------------------------------------
// Manifest.

TEST(StaticAssetsManifest, CompactJsonWithKeysInAscendingOrder) {
    const std::string text(sa::manifest_json());
    // ordered_json keeps the keys in the order they appear in the text, so the dump below only
    // equals the original when it was compact and already in this order.
    const auto m = nlohmann::ordered_json::parse(text);
    // Re-serialising the parsed value reproduces the text: compact, and no key
    // was reordered.
    EXPECT_EQ(m.dump(), text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : m.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"background_color", "display", "icons", "id", "name", "scope",
                                              "short_name", "start_url", "theme_color"}));
    // Makes the ordering rule explicit on top of the literal list.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    ASSERT_TRUE(m["icons"].is_array());
    ASSERT_EQ(m["icons"].size(), 1u);
    // The nested icon object is also compared as compact text, so its key order is checked too.
    EXPECT_EQ(m["icons"][0].dump(),
              R"({"purpose":"any","sizes":"any","src":"/static/zodizad-icon.svg","type":"image/svg+xml"})");
    EXPECT_EQ(m["background_color"], "#0d0f13");
    EXPECT_EQ(m["theme_color"], "#0d0f13");
    EXPECT_EQ(m["name"], "ZEL-RS");
    EXPECT_EQ(m["short_name"], "ZEL-RS");
    EXPECT_EQ(m["display"], "standalone");
    EXPECT_EQ(m["id"], "/");
    EXPECT_EQ(m["scope"], "/");
    EXPECT_EQ(m["start_url"], "/");
}

// ---------------------------------------------------------------------------
// Scripts run under node, when it is installed.

std::optional<std::string> find_node() {
    // Tries /usr/bin/node first, then each PATH entry in order. Empty PATH entries are skipped
    // rather than taken as the current directory.
    if (::access("/usr/bin/node", X_OK) == 0) return "/usr/bin/node";
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::istringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        const std::string candidate = dir + "/node";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

class StaticAssetsScripts : public ::testing::Test {
protected:
    // GTEST_SKIP in SetUp stops the test body from running, and dir_ stays empty so TearDown
    // deletes nothing.
    void SetUp() override {
        const auto node = find_node();
        if (!node) GTEST_SKIP() << "node is not installed";
        node_ = *node;
        // The process id plus a per-process counter give every fixture instance its own directory,
        // even when several test binaries run at once.
        static int serial = 0;
        dir_ = fs::temp_directory_path() /
               ("zel-static-assets-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
        // Throws filesystem_error on failure, which fails the test before any file is written.
        fs::create_directories(dir_);
    }
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    void TearDown() override {
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }

    // Binary mode writes the content byte for byte. An existing file of the same name is
    // overwritten, and the full path is returned for use as a node argument.
    std::string write(const std::string& name, std::string_view content) {
        const fs::path p = dir_ / name;
        std::ofstream out(p, std::ios::binary);
        out << content;
        return p.string();
    }

    // status stays -1 when popen fails or node does not exit normally.
    struct Run {
        int status = -1;
        std::string output;
    };
    // Runs node with the given arguments (file paths under the temporary
    // directory, which need no quoting beyond single quotes).
    Run node(const std::vector<std::string>& args) {
        std::string cmd = "'" + node_ + "'";
        for (const auto& a : args) cmd += " '" + a + "'";
        // Stderr is merged into the captured output, so anything node prints there also ends up in
        // the text run_harness parses as JSON.
        cmd += " 2>&1";
        Run r;
        FILE* pipe = ::popen(cmd.c_str(), "r");
        if (!pipe) return r;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
        // pclose waits for node to exit and returns the raw wait status, which is decoded below.
        const int st = ::pclose(pipe);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }

    // Runs `harness` with the script under test and a JSON input file, and
    // returns the JSON the harness prints.
    json run_harness(std::string_view harness, std::string_view script, const json& input) {
        // The file names are fixed, so each test runs one harness at a time in its own directory.
        const auto h = write("harness.js", harness);
        const auto s = write("subject.js", script);
        const auto in = write("input.json", input.dump());
        // Inside the harness, process.argv[2] is the script under test and process.argv[3] is the
        // input file.
        const Run r = node({h, s, in});
        EXPECT_EQ(r.status, 0) << r.output;
        // The non-throwing parse returns a discarded value on bad output. The EXPECTs record the
        // failure, and the caller's is_array assertion then stops the test.
        const json out = json::parse(r.output, nullptr, false);
        EXPECT_FALSE(out.is_discarded()) << r.output;
        return out;
    }

    std::string node_;
    fs::path dir_;
};

TEST_F(StaticAssetsScripts, AllScriptsAreValidJavaScript) {
    // Deliberately uses setting combinations that differ from the cached documents.
    const Document idoc = parsed(sa::index_page(SocketIoSerializer::MessagePack, TranscriptTransport::Rpc));
    const Document sdoc = parsed(sa::stoa_page(SocketIoSerializer::Json, TranscriptTransport::Stream));
    ASSERT_EQ(idoc.error, "");
    ASSERT_EQ(sdoc.error, "");
    const auto iscripts = inline_scripts(idoc);
    const auto sscripts = inline_scripts(sdoc);
    ASSERT_EQ(iscripts.size(), 3u);
    ASSERT_EQ(sscripts.size(), 1u);
    struct Case {
        std::string file;
        std::string source;
    };
    // The .mjs extension makes node check the console bridge as an ES module, which its import
    // statement needs; the others are checked as classic scripts.
    const std::vector<Case> cases = {
        {"boot_layout.js", iscripts[0]->text},
        {"index_config.js", iscripts[1]->text},
        {"console_bridge.mjs", iscripts[2]->text},
        {"stoa_config.js", sscripts[0]->text},
        {"sw.js", std::string(sa::service_worker_js())},
    };
    for (const auto& c : cases) {
        // --check only parses the file and runs none of it.
        const Run r = node({"--check", write(c.file, c.source)});
        EXPECT_EQ(r.status, 0) << c.file << ":\n" << r.output;
    }
}

// Runs the boot script once per query string, each in a fresh vm context. Location and classList
// are stubs; window aliases the context, so a global assigned through window is read back as a
// context property.
constexpr std::string_view boot_harness = R"js(
const fs = require("fs");
const vm = require("vm");
const source = fs.readFileSync(process.argv[2], "utf8");
const searches = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
const results = searches.map((search) => {
  const classes = [];
  const context = {
    URLSearchParams,
    location: { search },
    document: { documentElement: { classList: { add: (...names) => classes.push(...names) } } },
  };
  context.window = context;
  vm.createContext(context);
  vm.runInContext(source, context);
  return { classes, layout: context.__ZEL_RS_BOOT_LAYOUT__ };
});
process.stdout.write(JSON.stringify(results));
)js";

TEST_F(StaticAssetsScripts, BootLayoutFromQueryString) {
    const auto scripts = inline_scripts(index_doc());
    ASSERT_EQ(scripts.size(), 3u);
    const std::string settling = "boot-layout-settling";
    const std::string drawer = "boot-drawer-open";
    struct Case {
        std::string search;
        std::vector<std::string> classes;
        json layout;
    };
    // Expectations: either parameter spelling is accepted and conversation_id wins when both
    // appear. Values are trimmed, and a blank id becomes null. The view is matched
    // case-insensitively, and an unknown view falls back to "conversation". The drawer class is
    // added only when the view is "conversation" and an id is present.
    const std::vector<Case> cases = {
        {"?conversationId=conv_1", {settling, drawer},
         {{"conversationId", "conv_1"}, {"view", "conversation"}, {"drawerOpen", true}}},
        {"?conversation_id=conv_2&view=splash", {settling},
         {{"conversationId", "conv_2"}, {"view", "splash"}, {"drawerOpen", false}}},
        {"?view=elsewhere", {settling}, {{"conversationId", nullptr}, {"view", "conversation"}, {"drawerOpen", false}}},
        {"", {settling}, {{"conversationId", nullptr}, {"view", "conversation"}, {"drawerOpen", false}}},
        {"?conversation_id=%20%20conv_3%20&view=%20project%20", {settling},
         {{"conversationId", "conv_3"}, {"view", "project"}, {"drawerOpen", false}}},
        {"?conversation_id=first&conversationId=second&view=conversation", {settling, drawer},
         {{"conversationId", "first"}, {"view", "conversation"}, {"drawerOpen", true}}},
        {"?conversationId=%20%20", {settling}, {{"conversationId", nullptr}, {"view", "conversation"}, {"drawerOpen", false}}},
        {"?conversationId=c&view=CONVERSATION", {settling, drawer},
         {{"conversationId", "c"}, {"view", "conversation"}, {"drawerOpen", true}}},
    };
    // All query strings travel in one JSON array, so node starts once for the whole table.
    json searches = json::array();
    for (const auto& c : cases) searches.push_back(c.search);
    const json out = run_harness(boot_harness, scripts[0]->text, searches);
    ASSERT_TRUE(out.is_array()) << out.dump();
    // The harness returns one result per case, in input order.
    ASSERT_EQ(out.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].search);
        EXPECT_EQ(out[i]["classes"].get<std::vector<std::string>>(), cases[i].classes);
        EXPECT_EQ(out[i]["layout"], cases[i].layout);
    }
}

// The module's import is swapped for a stub so it runs as a plain script;
// timers are queued and fired by the harness.
constexpr std::string_view bridge_harness = R"js(
const fs = require("fs");
const vm = require("vm");
const IMPORT_LINE = 'import { initConsoleBridge } from "/static/js/console_bridge.js";';
const moduleSource = fs.readFileSync(process.argv[2], "utf8");
if (!moduleSource.includes(IMPORT_LINE)) {
  process.stdout.write(JSON.stringify({ error: "import of initConsoleBridge not found" }));
  process.exit(0);
}
const source = moduleSource.replace(IMPORT_LINE, "const { initConsoleBridge } = __bridge;");
const cases = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
const results = cases.map((c) => {
  const calls = [];
  const delays = [];
  const warnings = [];
  const timers = [];
  const context = {
    URLSearchParams,
    location: { pathname: c.pathname, hostname: c.hostname, protocol: c.protocol, search: c.search },
    console: { warn: (...args) => warnings.push(args.map(String)) },
    setTimeout: (fn, ms) => { delays.push(ms); timers.push(fn); return timers.length; },
    __bridge: {
      initConsoleBridge(options) {
        calls.push(JSON.parse(JSON.stringify(options)));
        if (c.throws) throw new Error("boom");
        if (c.emptyReturns === null || calls.length <= c.emptyReturns) return undefined;
        return { started: true };
      },
    },
  };
  context.window = context;
  vm.createContext(context);
  vm.runInContext(source, context);
  while (timers.length > 0 && calls.length < 1000) timers.shift()();
  return { count: calls.length, first: calls[0] ?? null, delays, warnings };
});
process.stdout.write(JSON.stringify(results));
)js";

TEST_F(StaticAssetsScripts, ConsoleBridgeOptionsAndRetries) {
    const auto scripts = inline_scripts(index_doc());
    ASSERT_EQ(scripts.size(), 3u);
    struct Case {
        std::string name;
        json input;  // pathname, hostname, protocol, search, emptyReturns (null: never starts), throws
        std::size_t count;
        json first;
        std::size_t retries;
        json warnings;
    };
    // Builds one harness input. emptyReturns is how many calls return nothing before the bridge
    // reports it started; null means it never starts.
    const auto page = [](std::string pathname, std::string hostname, std::string protocol, std::string search,
                         json empty_returns, bool throws) {
        return json{{"pathname", pathname}, {"hostname", hostname}, {"protocol", protocol},
                    {"search", search},     {"emptyReturns", empty_returns}, {"throws", throws}};
    };
    const std::vector<Case> cases = {
        {"direct page", page("/", "localhost", "http:", "", 0, false), 1,
         {{"workerLabel", "zel_rs"}, {"uniquePerWindow", true}, {"socketOrigin", "http://localhost:8089"}}, 0,
         json::array()},
        {"no host name, look-alike prefix", page("/apps/x", "", "https:", "", 0, false), 1,
         {{"workerLabel", "zel_rs"}, {"uniquePerWindow", true}, {"socketOrigin", "https://127.0.0.1:8089"}}, 0,
         json::array()},
        {"proxied under /api/app/ with worker id",
         page("/api/app/zel/", "host.test", "https:", "?ze2_console_worker_id=%20w-7%20", 0, false), 1,
         {{"workerLabel", "zel_rs"}, {"workerId", "w-7"}}, 0, json::array()},
        {"proxied under /app/ with blank worker id",
         page("/app/zel", "host.test", "http:", "?ze2_console_worker_id=%20", 0, false), 1,
         {{"workerLabel", "zel_rs"}, {"uniquePerWindow", true}}, 0, json::array()},
        {"starts on the third attempt", page("/", "localhost", "http:", "", 2, false), 3,
         {{"workerLabel", "zel_rs"}, {"uniquePerWindow", true}, {"socketOrigin", "http://localhost:8089"}}, 2,
         json::array()},
        {"never starts", page("/", "localhost", "http:", "", nullptr, false), 41,
         {{"workerLabel", "zel_rs"}, {"uniquePerWindow", true}, {"socketOrigin", "http://localhost:8089"}}, 40,
         json::array()},
        {"throws", page("/", "localhost", "http:", "", nullptr, true), 1,
         {{"workerLabel", "zel_rs"}, {"uniquePerWindow", true}, {"socketOrigin", "http://localhost:8089"}}, 0,
         json::array({json::array({"[console_bridge] init failed", "Error: boom"})})},
    };
    json input = json::array();
    for (const auto& c : cases) input.push_back(c.input);
    const json out = run_harness(bridge_harness, scripts[2]->text, input);
    ASSERT_TRUE(out.is_array()) << out.dump();
    ASSERT_EQ(out.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(out[i]["count"], cases[i].count);
        EXPECT_EQ(out[i]["first"], cases[i].first);
        // Every retry is scheduled with a 250 ms delay, so the delays list holds exactly `retries`
        // entries.
        EXPECT_EQ(out[i]["delays"], json(std::vector<int>(cases[i].retries, 250)));
        EXPECT_EQ(out[i]["warnings"], cases[i].warnings);
    }
}

// A scripted run of the worker against in-memory caches and a switchable
// network.
constexpr std::string_view sw_harness = R"js(
const fs = require("fs");
const vm = require("vm");
const source = fs.readFileSync(process.argv[2], "utf8");
const ORIGIN = "http://127.0.0.1:12459";
const stores = new Map();
const log = [];
let online = true;
let status = 200;
const keyOf = (req) => new URL(typeof req === "string" ? req : req.url, ORIGIN).pathname;
const store = (name) => {
  if (!stores.has(name)) stores.set(name, new Map());
  return stores.get(name);
};
const cacheObject = (name) => {
  const entries = store(name);
  return {
    addAll: async (urls) => {
      log.push("addAll:" + name);
      for (const u of urls) entries.set(keyOf(u), { body: "precache:" + keyOf(u) });
    },
    put: async (req, res) => { entries.set(keyOf(req), res); },
    match: async (req) => entries.get(keyOf(req)),
  };
};
const caches = {
  open: async (name) => cacheObject(name),
  keys: async () => [...stores.keys()],
  delete: async (name) => stores.delete(name),
  match: async (req) => {
    for (const entries of stores.values()) if (entries.has(keyOf(req))) return entries.get(keyOf(req));
    return undefined;
  },
};
const fetch = async (req) => {
  if (!online) throw new TypeError("Failed to fetch");
  return {
    ok: status >= 200 && status < 300,
    status,
    body: "net:" + keyOf(req),
    clone() { return { ok: this.ok, status: this.status, body: this.body }; },
  };
};
const listeners = {};
const self = {
  location: { origin: ORIGIN },
  addEventListener: (type, fn) => { listeners[type] = fn; },
  skipWaiting: () => { log.push("skipWaiting"); return Promise.resolve(); },
  clients: { claim: () => { log.push("claim"); return Promise.resolve(); } },
};
const context = { self, caches, fetch, URL };
vm.createContext(context);
vm.runInContext(source, context);

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
async function lifecycle(type) {
  let pending = null;
  listeners[type]({ waitUntil: (p) => { pending = p; } });
  if (pending === null) return false;
  await pending;
  return true;
}
async function request(path, { method = "GET", origin = ORIGIN } = {}) {
  let responded = false;
  let pending;
  listeners.fetch({ request: { url: origin + path, method }, respondWith: (p) => { responded = true; pending = p; } });
  if (!responded) return "passthrough";
  try {
    const res = await pending;
    await settle();
    return res === undefined ? "none" : res.body;
  } catch (e) {
    await settle();
    return "error";
  }
}

(async () => {
  const out = {};
  stores.set("zel-rs-shell-v0", new Map([["/", { body: "old shell" }]]));
  out.installWaited = await lifecycle("install");
  out.precached = [...store("zel-rs-shell-v1").keys()];
  out.activateWaited = await lifecycle("activate");
  out.cachesAfterActivate = [...stores.keys()];
  out.log = log.slice();
  out.post = await request("/", { method: "POST" });
  out.crossOrigin = await request("/static/x.js", { origin: "https://cdn.example" });
  out.api = await request("/api/conversations");
  out.online = {
    sw: await request("/sw.js"),
    manifest: await request("/manifest.json"),
    root: await request("/"),
    asset: await request("/static/app.js"),
  };
  status = 404;
  out.notOk = await request("/static/missing.js");
  status = 200;
  online = false;
  out.offline = {
    root: await request("/"),
    precachedAsset: await request("/static/quill_agent.css"),
    asset: await request("/static/app.js"),
    missing: await request("/static/missing.js"),
    manifest: await request("/manifest.json"),
    sw: await request("/sw.js"),
  };
  out.cache = Object.fromEntries([...store("zel-rs-shell-v1")].map(([k, v]) => [k, v.body]));
  process.stdout.write(JSON.stringify(out));
})().catch((e) => process.stdout.write(JSON.stringify({ error: String((e && e.stack) || e) })));
)js";

TEST_F(StaticAssetsScripts, ServiceWorkerCachingRules) {
    // This harness ignores its input file, so an empty object is passed.
    const json out = run_harness(sw_harness, sa::service_worker_js(), json::object());
    // One scripted run. A stale cache from an earlier version is deleted on activation. Non-GET,
    // cross-origin and API requests are passed through. While online, responses come from the
    // network, and a 404 is returned but not stored. Offline, the root is served from the copy
    // cached earlier, and an uncached asset yields no response.
    const json expected = {
        {"installWaited", true},
        {"precached", {"/", "/manifest.json", "/static/quill_agent.css", "/static/dist/quill_agent.js",
                       "/static/zodizad-icon.svg"}},
        {"activateWaited", true},
        {"cachesAfterActivate", json::array({"zel-rs-shell-v1"})},
        {"log", {"addAll:zel-rs-shell-v1", "skipWaiting", "claim"}},
        {"post", "passthrough"},
        {"crossOrigin", "passthrough"},
        {"api", "passthrough"},
        {"online",
         {{"sw", "net:/sw.js"}, {"manifest", "net:/manifest.json"}, {"root", "net:/"}, {"asset", "net:/static/app.js"}}},
        {"notOk", "net:/static/missing.js"},
        // Offline: the shell and static files come from the cache; the worker
        // script and the manifest are never answered from it.
        {"offline",
         {{"root", "net:/"},
          {"precachedAsset", "precache:/static/quill_agent.css"},
          {"asset", "net:/static/app.js"},
          {"missing", "none"},
          {"manifest", "error"},
          {"sw", "error"}}},
        // The network copy of the manifest was not written over the precached
        // one, "/sw.js" was never stored and the 404 was not kept.
        {"cache",
         {{"/", "net:/"},
          {"/manifest.json", "precache:/manifest.json"},
          {"/static/quill_agent.css", "precache:/static/quill_agent.css"},
          {"/static/dist/quill_agent.js", "precache:/static/dist/quill_agent.js"},
          {"/static/zodizad-icon.svg", "precache:/static/zodizad-icon.svg"},
          {"/static/app.js", "net:/static/app.js"}}},
    };
    // On failure, the harness output is printed indented for reading.
    EXPECT_EQ(out, expected) << out.dump(2);
}

}  // namespace
}  // namespace static_assets_test
