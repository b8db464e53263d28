// The static page in the real web view: the element tree and what it shows at
// load, text that is cut rather than wrapped, book columns that line up, and a
// toolbar and statistics bar that fit the narrowest window.
//
// The program's scrollbars are classic ones, which take room from the book body
// that the head must leave too.

#include "tests/support/harness.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <cstdint>
#include <fstream>

namespace varnex::testing {
namespace {

namespace json = boost::json;

// The tests on this fixture leave the window at the size it has; the suites with a parameter
// further down resize it first.
class Page : public WindowTest {};

// Compares the ids as one ordered list, then gathers in a single script what has no id of its own:
// classes, attributes, labels and the frame of the document.
TEST_F(Page, HasTheElementTreeInDocumentOrder) {
    // querySelectorAll returns elements in document order, so an id that is moved, added, renamed
    // or missing makes the whole list differ.
    const auto ids = h().eval_js("Array.from(document.querySelectorAll('[id]'), (e) => e.id)");
    EXPECT_EQ(ids, json::parse(R"JS([
        "toolbar", "symbol-input", "connect-btn", "status-dot", "status-text", "depth-slider",
        "depth-value", "stats-checkbox", "aot-checkbox", "luld-checkbox", "luld-dot",
        "settings-btn", "settings-overlay", "settings-remote", "settings-remote-error",
        "settings-luld", "settings-luld-error", "settings-apikey", "settings-save",
        "settings-cancel", "company-info", "main-content", "book-side", "stats-bar", "stat-pressure", "stat-zscore", "stat-delta", "stat-ticks", "volume-bar",
        "stat-vol", "stat-vwap", "book-fixed", "book-fixed-table", "tob-area", "tob-bid",
        "tob-spread", "tob-ask", "luld-bar", "luld-up", "luld-down", "book-container",
        "book-table", "book-body", "book-waiting", "tas-panel", "tas-header", "tas-scroll",
        "tas-table", "tas-body", "footer", "spread-display", "update-age", "update-count"])JS"));

    // The parts named by class and the document's frame.
    const auto frame = h().eval_js(R"JS((() => {
        const texts = (selector) => Array.from(document.querySelectorAll(selector), (e) => e.textContent);
        const classes = (selector) => Array.from(document.querySelectorAll(selector), (e) => e.className);
        const viewport = document.querySelector('meta[name=viewport]');
        return {
            lang: document.documentElement.lang,
            charset: document.characterSet,
            viewport: viewport && viewport.content.replace(/\s/g, ''),
            title: document.title,
            sheets: Array.from(document.querySelectorAll('head link[rel=stylesheet]'), (l) => l.getAttribute('href')),
            lastOfBody: document.body.lastElementChild.outerHTML,
            toolbarLabels: classes('#toolbar > label'),
            toolbarLabelTexts: Array.from(document.querySelectorAll('#toolbar > label'), (l) => l.textContent.replace(/\s+/g, ' ').trim()),
            spacerBeforeDepth: document.querySelector('#toolbar > .spacer').nextElementSibling.className,
            modal: [document.querySelector('#settings-overlay > .modal-dialog > .modal-header').textContent,
                    texts('.modal-body > label.modal-label'),
                    Array.from(document.querySelectorAll('.modal-body > input.modal-input'), (i) => [i.id, i.type, i.getAttribute('autocomplete'), i.getAttribute('spellcheck')]),
                    texts('.modal-footer > button')],
            statLabels: texts('.stat-group > .stat-label'),
            statSeps: texts('#stats-bar > .stat-sep, #volume-bar > .stat-sep'),
            bookHead: Array.from(document.querySelectorAll('#book-fixed-table thead th'), (c) => [c.textContent, c.className]),
            bookCols: [classes('#book-fixed-table col'), classes('#book-table col')],
            tasCols: classes('#tas-table col'),
            tasHead: texts('#tas-table thead th'),
            tasTitle: document.getElementById('tas-header').textContent,
            luldBar: Array.from(document.getElementById('luld-bar').children, (c) => [c.id || c.className, c.textContent]),
            gear: [document.getElementById('settings-btn').textContent, document.getElementById('settings-btn').title],
            symbol: (() => { const i = document.getElementById('symbol-input');
                             return [i.type, i.placeholder, i.getAttribute('spellcheck'), i.getAttribute('autocomplete')]; })(),
            slider: (() => { const s = document.getElementById('depth-slider');
                             return [s.type, s.min, s.max, s.value, s.step]; })(),
        };
    })())JS");
    const auto expected = json::parse(R"JS({
        "lang": "en",
        "charset": "UTF-8",
        "viewport": "width=device-width,initial-scale=1.0",
        "title": "Quorvane",
        "sheets": ["styles.css"],
        "lastOfBody": "<script src=\"main.js\"></script>",
        "toolbarLabels": ["depth-label", "aot-label", "aot-label", "aot-label"],
        "toolbarLabelTexts": ["Depth 15", "Stats", "AOT", "LULD"],
        "spacerBeforeDepth": "depth-label",
        "modal": ["Connection Settings",
                  ["L2 WebSocket URL", "LULD WebSocket URL", "API Key"],
                  [["settings-remote", "text", "off", "false"],
                   ["settings-luld", "text", "off", "false"],
                   ["settings-apikey", "password", "off", null]],
                  ["Save", "Cancel"]],
        "statLabels": ["Pressure", "Z", "Cum\u0394", "Ticks", "Vol", "VWAP"],
        "statSeps": ["|", "|", "|", "|"],
        "bookHead": [["Size", "bid-side"], ["Exch", "bid-side"], ["Bid", "bid-side"], ["", "sep-col"],
                     ["Ask", "ask-side"], ["Exch", "ask-side"], ["Size", "ask-side"]],
        "bookCols": [["cg-size", "cg-exch", "cg-price", "cg-sep", "cg-price", "cg-exch", "cg-size"],
                     ["cg-size", "cg-exch", "cg-price", "cg-sep", "cg-price", "cg-exch", "cg-size"]],
        "tasCols": ["tas-time", "tas-price", "tas-size", "tas-exch"],
        "tasHead": ["Time", "Price", "Size", "Exch"],
        "tasTitle": "Time & Sales",
        "luldBar": [["luld-label", "LU"], ["luld-up", "--"], ["luld-sep", "|"],
                    ["luld-label", "LD"], ["luld-down", "--"]],
        "gear": ["\u2699", "Connection Settings (Ctrl+,)"],
        "symbol": ["text", "ABAT", "false", "off"],
        "slider": ["range", "10", "50", "15", "1"]
    })JS");
    // Comparing key by key names the part that differs instead of printing two whole objects. The
    // loop follows the expected keys, so a value added to the script is not checked until it has
    // an entry here too.
    for (const auto& [key, want] : expected.as_object()) {
        EXPECT_EQ(frame.at(key), want) << key;
    }
}

// Reads classes together with computed styles, because a right class name shows nothing if the
// stylesheet does not act on it: the dialog must have the class "hidden" and also a display of
// none.
TEST_F(Page, ShowsTheInitialStateAtLoad) {
    // elementFromPoint asks what really lies at the middle of the window. The last entry of
    // "dialog" is false only if that element is not part of the settings overlay.
    const auto state = h().eval_js(R"JS((() => {
        const el = (id) => document.getElementById(id);
        const style = (id) => getComputedStyle(el(id));
        const root = getComputedStyle(document.documentElement);
        const vars = ['--bid-color', '--ask-color', '--bg-primary', '--bg-secondary', '--bg-toolbar',
                      '--text-primary', '--text-muted', '--border-color'];
        const center = document.elementFromPoint(innerWidth / 2, innerHeight / 2);
        return {
            statusDot: [el('status-dot').className, style('status-dot').backgroundColor],
            statusText: el('status-text').textContent,
            luldDot: [el('luld-dot').className, style('luld-dot').backgroundColor],
            luldBar: style('luld-bar').display,
            stats: ['stat-pressure', 'stat-zscore', 'stat-delta', 'stat-ticks', 'stat-vol', 'stat-vwap']
                       .map((id) => [el(id).textContent, el(id).className]),
            bars: [style('stats-bar').display, style('volume-bar').display],
            topOfBook: ['tob-bid', 'tob-spread', 'tob-ask'].map((id) => [el(id).textContent, el(id).className]),
            footer: [el('spread-display').textContent, el('update-count').textContent],
            // Shown only with a text (a session's book awaited, a quiet book's age).
            empty: ['book-waiting', 'update-age'].map((id) => [el(id).textContent, style(id).display]),
            depth: [el('depth-slider').value, el('depth-value').textContent],
            checks: ['stats-checkbox', 'aot-checkbox', 'luld-checkbox'].map((id) => el(id).checked),
            connect: [el('connect-btn').textContent, el('connect-btn').className, el('connect-btn').disabled],
            symbol: el('symbol-input').value,
            company: el('company-info').textContent,
            rows: [el('book-body').rows.length, el('tas-body').rows.length],
            dialog: [el('settings-overlay').className, style('settings-overlay').display,
                     !!center && !!center.closest('#settings-overlay')],
            save: el('settings-save').disabled,
            page: [getComputedStyle(document.body).backgroundColor, getComputedStyle(document.body).color,
                   getComputedStyle(document.body).fontSize, getComputedStyle(document.body).overflow],
            vars: vars.map((v) => root.getPropertyValue(v).trim()),
        };
    })())JS");
    // Computed colours come back as rgb() while custom properties keep the form they were written
    // in, so one colour can appear in two spellings: #dc3232 is rgb(220, 50, 50), since dc is 220
    // and 32 is 50 in hexadecimal, and #888 is rgb(136, 136, 136).
    const auto expected = json::parse(R"JS({
        "statusDot": ["disconnected", "rgb(220, 50, 50)"],
        "statusText": "Disconnected",
        "luldDot": ["luld-dot disconnected", "rgb(136, 136, 136)"],
        "luldBar": "none",
        "stats": [["--", "stat-value"], ["--", "stat-value"], ["--", "stat-value"],
                  ["--", "stat-value"], ["--", "stat-value"], ["--", "stat-value"]],
        "bars": ["flex", "flex"],
        "topOfBook": [["--", "bid-price tob-price"], ["--", "tob-spread"], ["--", "ask-price tob-price"]],
        "footer": ["Spread: --", "Updates: 0"],
        "empty": [["", "none"], ["", "none"]],
        "depth": ["15", "15"],
        "checks": [true, false, false],
        "connect": ["Connect", "", false],
        "symbol": "",
        "company": "",
        "rows": [0, 0],
        "dialog": ["modal-overlay hidden", "none", false],
        "save": false,
        "page": ["rgb(14, 14, 14)", "rgb(236, 236, 236)", "13px", "hidden"],
        "vars": ["#00c850", "#dc3232", "#0e0e0e", "#141414", "#1c1c1c", "#ececec", "#888", "#2a2a2a"]
    })JS");
    for (const auto& [key, want] : expected.as_object()) {
        EXPECT_EQ(state.at(key), want) << key;
    }
}

// Takes the size from the first 24 bytes of the file without decoding the picture: width at offset
// 16 and height at offset 20. The buffer starts zeroed, so a missing or short file gives a failed
// signature check or a wrong size and not stray values.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char header[24] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    // PNG stores numbers with the highest byte first. A width of 760 is 00 00 02 F8, which gives 2
    // * 256 + 248. Each byte is widened to 32 unsigned bits before the shift, as a plain unsigned
    // char would become a signed int and could overflow when shifted by 24.
    auto be32 = [&](int at) {
        return (std::uint32_t{header[at]} << 24) | (std::uint32_t{header[at + 1]} << 16) |
               (std::uint32_t{header[at + 2]} << 8) | std::uint32_t{header[at + 3]};
    };
    // The first byte of the signature is not a letter, so the text starts at offset 1. This is an
    // EXPECT because the ASSERT macros return without a value, which a function with a result
    // cannot do.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header) + 1, 3), "PNG");
    return {be32(16), be32(20)};
}

TEST_F(Page, SnapshotAtLoadIsSavedForTheRecord) {
    const auto path = source_dir() / "build" / "artifacts" / "window-at-load.png";
    // A picture left by an earlier run would otherwise satisfy the size check even if this run
    // wrote nothing. Removing a file that does not exist is not an error.
    std::filesystem::remove(path);
    const auto saved = h().snapshot(path);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    // No resize comes before this, so the picture has the size of the window as the harness gives
    // it: 760 by 450.
    EXPECT_EQ(png_size(path), std::make_pair(760U, 450U));
}

TEST_F(Page, TypedSymbolShowsInUpperCase) {
    // The typed text goes to the element with the focus. focus() returns undefined, which has no
    // JSON form, so the script ends in null to give a value that has one.
    h().eval_js("document.getElementById('symbol-input').focus(); null");
    h().type_text("abat");
    // Key presses reach the page in their own time, hence the wait. The value stays "abat" in
    // lower case: only the style shows capitals, so script that reads the field must not count on
    // them.
    ASSERT_TRUE(h().wait_until("document.getElementById('symbol-input').value === 'abat'"));
    EXPECT_EQ(
        h().eval_js("getComputedStyle(document.getElementById('symbol-input')).textTransform"),
        json::value("uppercase"));
}

// The parameter is the width of the window in pixels.
class PageAtWidth : public WindowTest, public ::testing::WithParamInterface<int> {};

// A long company line is cut with an ellipsis on its one line; a long status
// text (why the relay is not live takes more than the default width leaves)
// takes a second line within the toolbar's height, and is cut after it.
TEST_P(PageAtWidth, LongStatusAndCompanyTextsAreCutWithAnEllipsis) {
    // Measures the page with short texts, puts in texts far too long, and measures again: apart
    // from the second line of the status, no size may change.
    const int width = GetParam();
    // Stops here if the window did not take the width asked for, since the measurements below
    // would then describe another case than the one named.
    ASSERT_EQ(h().resize(width, 450).first, width);
    // One line of each, the toolbar's height and the page's width, with short texts.
    const auto before = h().eval_js(R"JS((() => {
        document.getElementById('company-info').textContent = 'ABAT Inc | Tech / Batteries';
        return [document.getElementById('status-text').getBoundingClientRect().height,
                document.getElementById('company-info').getBoundingClientRect().height,
                document.getElementById('toolbar').getBoundingClientRect().height,
                document.documentElement.scrollWidth, document.body.scrollWidth];
    })())JS");
    // A scroll size larger than the client size shows that text was really cut: by height for the
    // status, which may wrap, and by width for the company, which may not. The repeated status
    // phrase has 32 characters, so the text is 647 long with its prefix, and it has spaces at
    // which to break.
    const auto cut = h().eval_js(R"JS((() => {
        const status = document.getElementById('status-text');
        const company = document.getElementById('company-info');
        status.textContent = 'Error: ' + 'connection refused by the relay '.repeat(20);
        company.textContent = 'Very Long Company Holdings Incorporated | Industry / Category '.repeat(20);
        const style = (e) => getComputedStyle(e);
        const inside = (e) => e.getBoundingClientRect().right <= innerWidth;
        return {
            status: [style(status).webkitLineClamp, style(status).overflow,
                     status.scrollHeight > status.clientHeight, inside(status)],
            company: [style(company).textOverflow, style(company).whiteSpace,
                      style(company).overflow, company.scrollWidth > company.clientWidth,
                      inside(company)],
            sizes: [status.getBoundingClientRect().height, company.getBoundingClientRect().height,
                    document.getElementById('toolbar').getBoundingClientRect().height,
                    document.documentElement.scrollWidth, document.body.scrollWidth],
        };
    })())JS");
    EXPECT_EQ(cut.at("status"), json::parse(R"JS(["2", "hidden", true, true])JS"));
    EXPECT_EQ(cut.at("company"),
              json::parse(R"JS(["ellipsis", "nowrap", "hidden", true, true])JS"));
    // A copy of the first measurements with only the status height doubled: [h, c, t, d, b]
    // becomes [2h, c, t, d, b].
    auto expected = before.as_array();
    // to_number throws on a fraction, so the height of a status line has to be a whole number of
    // pixels. The product is kept an integer because Boost.JSON does not treat an integer and a
    // double as equal.
    expected[0] = expected[0].to_number<std::int64_t>() * 2;
    EXPECT_EQ(cut.at("sizes"), json::value(expected))
        << "two lines of status, one of company, the toolbar as high, and the page no wider";
}

// 760 is the width at load; 500 leaves the texts much less room.
INSTANTIATE_TEST_SUITE_P(Widths, PageAtWidth, ::testing::Values(500, 760));

// One layout to try: the width of the window in pixels and the number of rows put into the book.
struct BookCase {
    int width;
    int rows;
};

class BookColumns : public WindowTest, public ::testing::WithParamInterface<BookCase> {};

// Head and body are separate tables, so no table layout ties their columns together: they line up
// only if both have the same column widths and the head leaves as much room as the scrollbar
// takes. The test fills the body itself and compares the edges of each pair of cells.
TEST_P(BookColumns, HeadCellsStandOverTheBodyColumns) {
    const auto [width, rows] = GetParam();
    ASSERT_EQ(h().resize(width, 450).first, width);
    // The script is a fmt format string, so its own braces are doubled and the single pair takes
    // the number of rows. It notes the top of the head, scrolls the body to its end and only then
    // measures; scrolling down does not move the left and right edges, so the first row serves for
    // the columns even when it is out of sight.
    const auto layout = h().eval_js(fmt::format(R"JS((() => {{
        const body = document.getElementById('book-body');
        body.replaceChildren();
        for (let i = 0; i < {}; i++) {{
            const tr = document.createElement('tr');
            tr.className = 'price-color-' + (i % 6);
            for (const [text, cls] of [['12000', 'bid-size'], ['NSDQ', ''], ['123.45', 'bid-price'], ['\u2502', ''],
                                      ['123.46', 'ask-price'], ['ARCA', ''], ['300', 'ask-size']]) {{
                const td = document.createElement('td');
                td.textContent = text;
                if (cls) td.className = cls;
                tr.appendChild(td);
            }}
            body.appendChild(tr);
        }}
        const edges = (cells) => Array.from(cells, (c) => {{ const r = c.getBoundingClientRect(); return [r.left, r.right]; }});
        const container = document.getElementById('book-container');
        const headTop = document.getElementById('book-fixed').getBoundingClientRect().top;
        container.scrollTop = container.scrollHeight;
        return {{
            head: edges(document.querySelectorAll('#book-fixed-table th')),
            body: edges(body.rows[0].cells),
            scrolls: container.scrollHeight > container.clientHeight,
            sideways: container.scrollWidth > container.clientWidth,
            headStays: document.getElementById('book-fixed').getBoundingClientRect().top === headTop,
            gutter: container.offsetWidth - container.clientWidth,
            cellColour: [getComputedStyle(body.rows[0].cells[0]).backgroundColor,
                         getComputedStyle(body.rows[0].cells[2]).color],
        }};
    }})())JS",
                                                rows));
    const auto& head = layout.at("head").as_array();
    const auto& body = layout.at("body").as_array();
    // The loop below indexes seven cells without a bounds check, so a wrong count has to stop the
    // test here.
    ASSERT_EQ(head.size(), 7U);
    ASSERT_EQ(body.size(), 7U);
    // Both edges are compared, as a column can start in the right place and still have the wrong
    // width.
    for (std::size_t i = 0; i < 7; ++i) {
        for (std::size_t edge = 0; edge < 2; ++edge) {
            const double h_edge = head[i].at(edge).to_number<double>();
            const double b_edge = body[i].at(edge).to_number<double>();
            // Edges can fall on fractions of a pixel, and half a pixel of difference is accepted:
            // 71.4 against 71.8 passes, 71.4 against 72.0 does not.
            EXPECT_NEAR(h_edge, b_edge, 0.5)
                << "column " << i + 1 << (edge == 0 ? " left" : " right");
        }
    }
    // The cases have 3 or 60 rows, so this expects scrolling with 60 and none with 3. The 20 only
    // separates the two and is not the exact number of rows that fit.
    EXPECT_EQ(layout.at("scrolls"), json::value(rows > 20));
    EXPECT_EQ(layout.at("sideways"), json::value(false));
    // This says something only in the cases with 60 rows, because a body with 3 has nowhere to
    // scroll.
    EXPECT_EQ(layout.at("headStays"), json::value(true));
    // Checked with 3 rows as well, so the room for the scrollbar must be kept even when there is
    // nothing to scroll. If it came and went, the columns would shift as the book fills.
    EXPECT_GT(layout.at("gutter").to_number<double>(), 0)
        << "the book's scrollbar is a classic one, which takes room";
    // Row 0 has the class price-color-0, as 0 % 6 is 0. The colours are the background of its
    // first cell and the text of its bid price.
    EXPECT_EQ(layout.at("cellColour"), json::parse(R"JS(["rgb(47, 151, 85)", "rgb(0, 0, 0)"])JS"));
}

// Three widths, each with a short book and with one that scrolls.
INSTANTIATE_TEST_SUITE_P(WidthsAndRows, BookColumns,
                         ::testing::Values(BookCase{500, 3}, BookCase{500, 60}, BookCase{760, 3},
                                           BookCase{760, 60}, BookCase{1400, 3},
                                           BookCase{1400, 60}),
                         [](const auto& info) {
                             // Gives names such as W500Rows3. GoogleTest wants names that are
                             // unique and free of spaces and punctuation, and without this the
                             // cases would have plain numbers.
                             return fmt::format("W{}Rows{}", info.param.width, info.param.rows);
                         });

// At any window width every toolbar control and every statistics group is
// shown whole inside the window: what does not fit on one row moves onto the
// next instead of being cut off. The sizes the layout fixes stay as they are.
class BarsAtWidth : public WindowTest, public ::testing::WithParamInterface<int> {};

// Measures the bars twice on the same page, before and after the texts grow, and collects the
// names of the elements that break a rule, so that a failure tells which control is at fault.
TEST_P(BarsAtWidth, ToolbarControlsAndStatisticsAreInsideTheWindow) {
    const int width = GetParam();
    ASSERT_EQ(h().resize(width, 450).first, width);
    // The state at load, then the widest usual one: connected, a long status
    // text and wide statistics values.
    const char* setups[] = {
        "null",
        R"JS((() => {
            const btn = document.getElementById('connect-btn');
            btn.textContent = 'Disconnect';
            btn.className = 'connected';
            document.getElementById('status-text').textContent = 'Error: ' + 'refused '.repeat(30);
            const values = {'stat-pressure': '12345.67', 'stat-zscore': '+123.45', 'stat-delta': '-123456.7',
                            'stat-ticks': '\u21911234 \u21935678', 'stat-vol': '1000K', 'stat-vwap': '12345.68'};
            for (const [id, text] of Object.entries(values)) document.getElementById(id).textContent = text;
            document.getElementById('depth-value').textContent = '100';
            return null;
        })())JS",
    };
    // The order matters: the second setup changes the page for good, so the state at load has to
    // be measured first.
    for (const char* setup : setups) {
        // The setup "null" is a script that does nothing and leaves the page as it was loaded.
        h().eval_js(setup);
        // Half a pixel of slack absorbs rounding: a box ending at 50 and one starting at 49.7 do
        // not overlap, but one starting at 49 does. A box less than a pixel wide counts as cut,
        // since a control squeezed to nothing would still lie inside the window. The spacer is
        // left out because it is only empty room.
        const auto layout = h().eval_js(R"JS((() => {
            const box = (e) => { const r = e.getBoundingClientRect();
                                 return {left: r.left, right: r.right, top: r.top, bottom: r.bottom}; };
            const inside = (inner, outer) => inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5 &&
                                             inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5;
            const overlap = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 &&
                                      a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
            const win = {left: 0, right: innerWidth, top: 0, bottom: innerHeight};
            const toolbar = document.getElementById('toolbar');
            const items = Array.from(toolbar.children).filter((e) => !e.classList.contains('spacer'));
            const controls = ['symbol-input', 'connect-btn', 'status-dot', 'depth-slider', 'depth-value',
                              'stats-checkbox', 'aot-checkbox', 'luld-checkbox', 'luld-dot', 'settings-btn']
                                 .map((id) => document.getElementById(id));
            const cut = [];
            for (const e of [...items, ...controls]) {
                const b = box(e);
                if (!inside(b, win) || !inside(b, box(toolbar)) || b.right - b.left < 1) cut.push(e.id || e.className);
            }
            const overlapping = [];
            items.forEach((a, i) => items.slice(i + 1).forEach((b) => {
                if (overlap(box(a), box(b))) overlapping.push([a.id || a.className, b.id || b.className]);
            }));
            // The bars clip what leaves them, so a group must lie inside its bar.
            const stats = Array.from(document.querySelectorAll('.stat-group'), (g) => {
                const bar = g.parentElement;
                const parts = [g, ...g.children].map(box);
                return [g.firstElementChild.textContent,
                        parts.every((b) => inside(b, box(bar)) && inside(b, win))];
            });
            const size = (id) => { const b = box(document.getElementById(id)); return [b.right - b.left, b.bottom - b.top]; };
            return {
                cut, overlapping, stats,
                fixed: [size('symbol-input')[0], size('depth-slider')[0], size('status-dot'), size('luld-dot')],
                sideways: [document.documentElement.scrollWidth <= innerWidth, document.body.scrollWidth <= innerWidth],
                rows: new Set(items.map((e) => Math.round(box(e).top + box(e).bottom))).size > 1,
            };
        })())JS");
        // The message carries the whole setup script, which tells the two rounds of the loop
        // apart.
        const std::string where = fmt::format("width {}, setup {}", width, setup);
        EXPECT_EQ(layout.at("cut"), json::array()) << where;
        EXPECT_EQ(layout.at("overlapping"), json::array()) << where;
        // Each entry is the label of a group and whether the group and its children all lie
        // inside. The children are measured too because a long value can stick out of a group that
        // itself fits.
        EXPECT_EQ(layout.at("stats"), json::parse(R"JS([["Pressure", true], ["Z", true],
            ["Cum\u0394", true], ["Ticks", true], ["Vol", true], ["VWAP", true]])JS"))
            << where;
        // Compared exactly, so a control that shrinks to make room fails here even if it is still
        // whole and inside the window. The entries are the widths of the symbol field and the
        // slider, then width and height of the two dots.
        EXPECT_EQ(layout.at("fixed"), json::parse("[80, 80, [8, 8], [8, 8]]")) << where;
        // Both are checked because the body hides its overflow: what stuck out at the side would
        // be lost from view without a scrollbar to show it.
        EXPECT_EQ(layout.at("sideways"), json::parse("[true, true]")) << where;
        // Rows are told apart by top plus bottom, which is twice the middle of an item. Items of
        // different heights centred on one row agree, as 10 to 30 and 15 to 25 both give 40, while
        // an item on a second row gives a larger sum. Narrower windows may wrap or not, so nothing
        // is asked of them.
        if (width >= 760) {
            EXPECT_EQ(layout.at("rows"), json::value(false)) << "one toolbar row; " << where;
        }
    }
}

// 699 and 700 try two widths a single pixel apart. Only 760 and 1400 also require the toolbar to
// stay on one row.
INSTANTIATE_TEST_SUITE_P(Widths, BarsAtWidth, ::testing::Values(500, 600, 699, 700, 760, 1400));

}  // namespace
}  // namespace varnex::testing
