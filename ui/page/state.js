// The start of the page script, which the build joins from the files of
// ui/page/ in a fixed order into one classic script: one scope, so that a
// top-level const, let or function of one part is seen by all, and top-level
// code runs in that order. This part holds strict mode for the whole script,
// the bridge to the native side and the state the other parts share.
'use strict';

// The page script: the whole behaviour of the user interface. The native side
// owns every connection, the book and the statistics; this script only shows
// the records it is sent and forwards the user's actions as commands.
//
// It reaches the native side only through window.__VARNEX__, which the window
// shell defines before this script runs:
//   invoke(name, args) -> Promise of the command's JSON result, rejected with
//                         the command's error text (a string);
//   listen(event, handler), handler({event, payload});
//   ready(): no event arrives before it; then the newest state, then every event.
//
// Everything the native side sends (symbols, exchange names, company texts,
// trade times, error texts) is written with textContent, never parsed as HTML.

const bridge = window.__VARNEX__;

// The native side keeps as many trade prints for a page that loads later.
const MAX_TAS_ROWS = 200;
const NUM_PRICE_COLORS = 6;
const DEPTH_DEBOUNCE_MS = 300;
// The AOT box's tooltip where the window system cannot keep a window above.
const AOT_UNAVAILABLE = 'Always on top needs an X11 session';

let connected = false;
let sessionSymbol = null;
let lastTradePrice = null;
let lastBids = [];
let lastAsks = [];
// The pending delayed "set_depth" call, or null when none is pending.
let depthDebounceTimer = null;
// How long the book must stay unchanged before the footer shows the age of its
// last change. A `let` so that tests can shorten it.
let quietAfterMs = 10_000;
