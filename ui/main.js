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

// ---- state ----

// The native side keeps as many trade prints for a page that loads later.
const MAX_TAS_ROWS = 200;
const NUM_PRICE_COLORS = 6;
const DEPTH_DEBOUNCE_MS = 300;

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

// ---- elements ----

const $ = (id) => document.getElementById(id);

const symbolInput = $('symbol-input');
const connectBtn = $('connect-btn');
const statusDot = $('status-dot');
const bookSide = $('book-side');
const statusText = $('status-text');
const depthSlider = $('depth-slider');
const depthValue = $('depth-value');
const statsCheckbox = $('stats-checkbox');
const aotCheckbox = $('aot-checkbox');
const luldCheckbox = $('luld-checkbox');
const luldDot = $('luld-dot');
const settingsBtn = $('settings-btn');
const companyInfo = $('company-info');
const statsBar = $('stats-bar');
const volumeBar = $('volume-bar');
const statPressure = $('stat-pressure');
const statZscore = $('stat-zscore');
const statDelta = $('stat-delta');
const statTicks = $('stat-ticks');
const statVol = $('stat-vol');
const statVwap = $('stat-vwap');
const tobBid = $('tob-bid');
const tobSpread = $('tob-spread');
const tobAsk = $('tob-ask');
const luldBar = $('luld-bar');
const luldUp = $('luld-up');
const luldDown = $('luld-down');
const bookBody = $('book-body');
const bookWaiting = $('book-waiting');
const tasBody = $('tas-body');
const spreadDisplay = $('spread-display');
const updateAge = $('update-age');
const updateCount = $('update-count');
const settingsOverlay = $('settings-overlay');
const settingsRemote = $('settings-remote');
const settingsLuld = $('settings-luld');
const settingsApikey = $('settings-apikey');
const settingsSave = $('settings-save');
const settingsCancel = $('settings-cancel');

// ---- number formats ----
//
// A number is rounded to the nearest value with the wanted decimals, a tie
// going away from zero. Ties are judged on the number as it is written (its
// shortest round-trip decimal form, which is what the native side sent), not
// on the binary approximation that toFixed rounds: so 1.125 gives 1.13, and
// 1.005 gives 1.01 where toFixed gives 1.00.

const POW10 = [1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9];

// Adds one to a string of decimal digits.
function incrementDigits(digits) {
  let i = digits.length - 1;
  while (i >= 0 && digits[i] === '9') {
    i--;
  }
  if (i < 0) {
    return `1${'0'.repeat(digits.length)}`;
  }
  const raised = String.fromCharCode(digits.charCodeAt(i) + 1);
  return digits.slice(0, i) + raised + '0'.repeat(digits.length - i - 1);
}

// magnitude / 10^shift rounded to `decimals` places, as the count of
// 10^-decimals units: a Number, or a digit string when the exact decimal
// reading was needed. `magnitude` is finite and not negative.
function roundedUnits(magnitude, decimals, shift) {
  const places = decimals - shift;
  const scaled = places >= 0 ? magnitude * POW10[places] : magnitude / POW10[-places];
  if (scaled < 2 ** 52) {
    // The written decimal and the double differ by at most half an ulp, and
    // the one multiplication or division adds another: below scaled * 2^-52
    // together. A fraction farther than that from one half rounds the same
    // either way.
    const whole = Math.floor(scaled);
    const offset = scaled - whole - 0.5;
    if (Math.abs(offset) > scaled * 4.5e-16 + 1e-300) {
      return offset > 0 ? whole + 1 : whole;
    }
  }
  // Near a tie: round the decimal text itself, half away from zero.
  const [mantissa, exponent = '0'] = String(magnitude).split('e');
  const [whole, fraction = ''] = mantissa.split('.');
  const digits = whole + fraction;
  // magnitude / 10^shift * 10^decimals == digits * 10^power
  const power = Number(exponent) - fraction.length - shift + decimals;
  let units;
  if (power >= 0) {
    units = digits + '0'.repeat(power);
  } else {
    const keep = digits.length + power;
    if (keep < 0) {
      return 0;
    }
    units = digits.slice(0, keep) || '0';
    if (digits.charCodeAt(keep) >= 53 /* '5' */) {
      units = incrementDigits(units);
    }
  }
  return units.replace(/^0+(?=\d)/, '');
}

// value / 10^shift with exactly `decimals` decimals, a full stop and no
// grouping; a negative value keeps its minus sign even when it rounds to zero.
function fixed(value, decimals, shift = 0) {
  if (!Number.isFinite(value)) {
    return String(value);
  }
  let digits = String(roundedUnits(Math.abs(value), decimals, shift));
  if (decimals > 0) {
    if (digits.length <= decimals) {
      digits = '0'.repeat(decimals + 1 - digits.length) + digits;
    }
    const point = digits.length - decimals;
    digits = `${digits.slice(0, point)}.${digits.slice(point)}`;
  }
  return value < 0 ? `-${digits}` : digits;
}

function fmtPrice(value) {
  return fixed(value, value >= 1 ? 2 : 4);
}

function fmtVolume(value) {
  if (value >= 1e6) {
    return `${fixed(value, 1, 6)}M`;
  }
  if (value >= 1e3) {
    return `${fixed(value, 0, 3)}K`;
  }
  return fixed(value, 0);
}

const signed = (value, decimals) => (value >= 0 ? '+' : '') + fixed(value, decimals);

// ---- helpers ----

function errorText(error) {
  if (typeof error === 'string') {
    return error;
  }
  if (error && typeof error.message === 'string') {
    return error.message;
  }
  return String(error);
}

// Commands whose outcome the page does not look at: its own part of the
// action is already done, and a failure has nothing to show.
function send(command, args) {
  bridge.invoke(command, args).catch(() => {});
}

// Appends one cell with a text and an optional class to a row.
function td(row, text, cls) {
  const cell = document.createElement('td');
  if (cls) {
    cell.className = cls;
  }
  if (text !== '') {
    cell.textContent = text;
  }
  row.appendChild(cell);
  return cell;
}

const show = (element, visible) => {
  element.style.display = visible ? 'flex' : 'none';
};

// A result member that must be there, with the JSON type given.
function member(record, name, type) {
  const value = record[name];
  const ok =
    type === 'object' ? value === null || typeof value === 'object' : typeof value === type;
  if (!ok) {
    throw new TypeError(`"${name}" is ${value === undefined ? 'missing' : `not a ${type}`}`);
  }
  return value;
}

// ---- connection ----

function setConnectedDisplay(symbol) {
  statusDot.className = 'connected';
  statusText.textContent = symbol ? symbol : 'Connected';
  connectBtn.textContent = 'Disconnect';
  connectBtn.className = 'connected';
}

async function handleConnect() {
  const symbol = symbolInput.value.trim().toUpperCase();
  if (symbol === '') {
    return;
  }
  symbolInput.value = symbol;
  statusText.textContent = 'Connecting\u2026';
  connectBtn.disabled = true;
  resetTape();
  resetStats();
  try {
    await bridge.invoke('connect', { symbol, depth: Number(depthSlider.value) });
    // On success the "connection-status" event sets the display, whether it
    // came before this answer or comes after it.
  } catch (error) {
    statusText.textContent = `Error: ${errorText(error)}`;
    connectBtn.disabled = false;
  }
}

async function handleDisconnect() {
  connectBtn.disabled = true;
  try {
    await bridge.invoke('disconnect', {});
  } catch (error) {
    statusText.textContent = `Error: ${errorText(error)}`;
  }
  // The caption and the lamp follow the "connection-status" event.
  connectBtn.disabled = false;
}

// A new session has started: nothing of the previous one stays on screen,
// whatever the new relay does (a quiet, halted or unreachable symbol may send
// nothing for minutes). Its book shows empty, saying that it is awaited, until
// a frame of the session shows it has changed.
function clearSessionDisplay() {
  lastBids = NO_LEVELS;
  lastAsks = NO_LEVELS;
  renderBook(NO_LEVELS, NO_LEVELS);
  tobBid.textContent = '--';
  tobAsk.textContent = '--';
  tobSpread.textContent = '--';
  spreadDisplay.textContent = 'Spread: --';
  updateCount.textContent = 'Updates: 0';
  resetTape();
  resetStats();
  companyInfo.textContent = '';
  hideLuld();
  startAwaitingBook();
}

function onConnectionStatus({ payload }) {
  connected = payload.connected === true;
  sessionSymbol = payload.symbol;
  // A stopped session's last book stays on screen, not live.
  bookSide.classList.toggle('stale', !connected);
  if (connected) {
    // Sent once per session, at its start (a relay reconnect sends none).
    clearSessionDisplay();
    setConnectedDisplay(payload.symbol);
  } else {
    statusDot.className = 'disconnected';
    statusText.textContent = 'Disconnected';
    connectBtn.textContent = 'Connect';
    connectBtn.className = '';
    // Nothing is awaited any more, and the book's age would count on for ever.
    stopAwaitingBook();
    stopBookAge();
  }
  connectBtn.disabled = false;
}

// While the session's relay connection is down, the last book stays on screen
// but is marked as not live, and the lamp and caption say so.
function onRelayConnectionStatus({ payload }) {
  if (!connected) {
    return;
  }
  if (payload.connected === true) {
    bookSide.classList.remove('stale');
    setConnectedDisplay(sessionSymbol);
  } else {
    bookSide.classList.add('stale');
    statusDot.className = 'reconnecting';
    statusText.textContent = sessionSymbol
      ? `${sessionSymbol}: relay lost, reconnecting\u2026`
      : 'Relay lost, reconnecting\u2026';
  }
}

// ---- depth ----

function scheduleSetDepth(depth) {
  if (depthDebounceTimer !== null) {
    clearTimeout(depthDebounceTimer);
  }
  depthDebounceTimer = setTimeout(() => {
    depthDebounceTimer = null;
    send('set_depth', { depth });
  }, DEPTH_DEBOUNCE_MS);
}

// Shows a new depth at once from the kept lists; the native side hears of it
// once the changes pause.
function applyDepth(depth) {
  depthValue.textContent = String(depth);
  renderBook(lastBids.slice(0, depth), lastAsks.slice(0, depth));
  scheduleSetDepth(depth);
}

function adjustDepth(step) {
  const current = Number(depthSlider.value);
  const next = Math.min(Number(depthSlider.max), Math.max(Number(depthSlider.min), current + step));
  if (next === current) {
    return;
  }
  depthSlider.value = String(next);
  applyDepth(next);
}

// ---- book ----

const NO_LEVELS = [];

// One empty book row: its seven cells with their classes and the separator.
// Cloning it is cheaper than building 250 rows cell by cell.
const BOOK_ROW = (() => {
  const row = document.createElement('tr');
  for (const cls of ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size']) {
    td(row, '', cls);
  }
  row.cells[3].textContent = '\u2502';
  return row;
})();

const exchangeName = (entry) => (entry[0] === '' || entry[0] == null ? 'L1' : String(entry[0]));

// Sets an element's text only where it differs, through its one text node
// where it has one, so that an unchanged element costs no style or layout work
// and a changed one keeps its node.
function setText(element, text) {
  const node = element.firstChild;
  if (node !== null && node.nodeType === Node.TEXT_NODE && node.nextSibling === null) {
    if (node.data !== text) {
      node.data = text;
    }
  } else if (element.textContent !== text) {
    element.textContent = text;
  }
}

// The book body after this runs is the one a rebuild from `bids` and `asks`
// gives (one row per exchange of each position, at least one per position,
// the position's colour class, its prices on its first row): the rows there
// are updated in place, rows are added or removed only at the end, and it all
// happens in one script run, so no paint shows a partial book.
function renderBook(bids, asks) {
  const existing = bookBody.rows;
  const kept = existing.length;
  let added = null;
  let r = 0;
  const positions = Math.max(bids.length, asks.length);
  for (let i = 0; i < positions; i++) {
    const bid = i < bids.length ? bids[i] : null;
    const ask = i < asks.length ? asks[i] : null;
    const bidEntries = bid ? bid.exchanges : NO_LEVELS;
    const askEntries = ask ? ask.exchanges : NO_LEVELS;
    const subRows = Math.max(bidEntries.length, askEntries.length, 1);
    const colour = `price-color-${i % NUM_PRICE_COLORS}`;
    for (let s = 0; s < subRows; s++, r++) {
      let row;
      if (r < kept) {
        row = existing[r];
      } else {
        row = BOOK_ROW.cloneNode(true);
        if (added === null) {
          added = document.createDocumentFragment();
        }
        added.appendChild(row);
      }
      if (row.className !== colour) {
        row.className = colour;
      }
      const bidSize = row.firstChild;
      const bidExchange = bidSize.nextSibling;
      const bidPrice = bidExchange.nextSibling;
      const askPrice = bidPrice.nextSibling.nextSibling;
      const askExchange = askPrice.nextSibling;
      const askSize = askExchange.nextSibling;
      const bidEntry = s < bidEntries.length ? bidEntries[s] : null;
      const askEntry = s < askEntries.length ? askEntries[s] : null;
      setText(bidSize, bidEntry ? String(bidEntry[1]) : '');
      setText(bidExchange, bidEntry ? exchangeName(bidEntry) : '');
      setText(bidPrice, s === 0 && bid ? fmtPrice(bid.price) : '');
      setText(askPrice, s === 0 && ask ? fmtPrice(ask.price) : '');
      setText(askExchange, askEntry ? exchangeName(askEntry) : '');
      setText(askSize, askEntry ? String(askEntry[1]) : '');
    }
  }
  if (added !== null) {
    bookBody.appendChild(added);
  } else if (r < kept) {
    if (r === 0) {
      bookBody.replaceChildren();
    } else {
      const rest = document.createRange();
      rest.setStartBefore(existing[r]);
      rest.setEndAfter(bookBody.lastChild);
      rest.deleteContents();
    }
  }
}

// Set while the book body waits to be drawn from the newest frame.
let bookRenderPending = false;

function onDepthUpdate({ payload }) {
  lastBids = payload.bids;
  lastAsks = payload.asks;
  // Frames that arrive together in one delivery are never painted in between:
  // the body is drawn once, from the newest, as soon as the delivery has
  // been handled (before anything else runs). A page that fell behind thus
  // catches up instead of rebuilding every frame it missed.
  if (!bookRenderPending) {
    bookRenderPending = true;
    queueMicrotask(() => {
      bookRenderPending = false;
      renderBook(lastBids, lastAsks);
    });
  }
  // Each text is set only where it changed (a frame at a quiet moment changes
  // little but its update count).
  setText(tobBid, payload.best_bid == null ? '--' : fmtPrice(payload.best_bid));
  setText(tobAsk, payload.best_ask == null ? '--' : fmtPrice(payload.best_ask));
  setText(tobSpread, payload.spread == null ? '--' : fixed(payload.spread, 4));
  setText(updateCount, `Updates: ${payload.update_count}`);
  if (
    payload.update_count !== lastUpdateCount ||
    (awaitingBook && (payload.bids.length > 0 || payload.asks.length > 0))
  ) {
    lastUpdateCount = payload.update_count;
    bookChanged();
  }
  setText(
    spreadDisplay,
    payload.spread == null ? 'Spread: --' : `Spread: $${fmtPrice(payload.spread)}`,
  );
  updateStats(payload);
}

// ---- whether the book is live ----
//
// A session's book is awaited until one of its frames shows that it has
// changed: an update count above none, or levels. (The first frame, sent at
// the session's start, is an empty book with no update; a symbol the relay
// never answers sends nothing after it.) From then on, once the update count
// has stood still for quietAfterMs, the footer tells how long ago the page saw
// it change, so that a quiet book is not taken for a live one.

let awaitingBook = false;
// The update count of the newest frame, and when the page saw it change.
let lastUpdateCount = 0;
let lastChangeAt = 0;
// The pending timer that shows or refreshes the book's age, or null. Pending
// only while a session runs and its book has changed at least once.
let bookAgeTimer = null;

function startAwaitingBook() {
  awaitingBook = true;
  lastUpdateCount = 0;
  stopBookAge();
  bookWaiting.textContent = `Waiting for ${sessionSymbol ? sessionSymbol : 'the book'}\u2026`;
}

function stopAwaitingBook() {
  awaitingBook = false;
  bookWaiting.textContent = '';
}

function stopBookAge() {
  if (bookAgeTimer !== null) {
    clearTimeout(bookAgeTimer);
    bookAgeTimer = null;
  }
  updateAge.textContent = '';
}

function bookChanged() {
  if (awaitingBook) {
    stopAwaitingBook();
  }
  lastChangeAt = performance.now();
  if (updateAge.firstChild !== null) {
    updateAge.textContent = '';
  }
  // A live book never moves the timer (frames may come thousands a second):
  // when it fires it finds the newer change and waits for the rest.
  if (bookAgeTimer === null && connected) {
    bookAgeTimer = setTimeout(showBookAge, quietAfterMs);
  }
}

// Shows the book's age once it has been quiet long enough, and wakes again
// only when the text would change: every ten seconds in the first minute, then
// each minute, then each hour. (Each new text costs both processes a paint: a
// quiet window should sleep, and a coarser age tells a trader as much.)
function showBookAge() {
  bookAgeTimer = null;
  const quiet = performance.now() - lastChangeAt;
  if (quiet < quietAfterMs) {
    bookAgeTimer = setTimeout(showBookAge, quietAfterMs - quiet);
    return;
  }
  setText(updateAge, ageText(quiet));
  bookAgeTimer = setTimeout(showBookAge, untilAgeTextChanges(quiet));
}

// Tens of seconds under a minute, whole minutes under an hour, whole hours
// beyond; each rounded down (the change was at least that long ago). `step`
// is how long one text stands, `ms` the length of the unit it is written in.
const AGE_UNITS = [
  { below: 60_000, step: 10_000, ms: 1000, name: 's' },
  { below: 3_600_000, step: 60_000, ms: 60_000, name: 'min' },
  { below: Infinity, step: 3_600_000, ms: 3_600_000, name: 'h' },
];

const ageUnit = (ms) => AGE_UNITS.find((unit) => ms < unit.below);

function ageText(ms) {
  const unit = ageUnit(ms);
  return `last change ${(Math.floor(ms / unit.step) * unit.step) / unit.ms} ${unit.name} ago`;
}

// How long after an age of `ms` its text changes.
function untilAgeTextChanges(ms) {
  const unit = ageUnit(ms);
  return (Math.floor(ms / unit.step) + 1) * unit.step - ms;
}

// ---- stats ----

function setStat(element, text, bull, bear) {
  setText(element, text);
  const cls = bull ? 'stat-value stat-bull' : bear ? 'stat-value stat-bear' : 'stat-value';
  if (element.className !== cls) {
    element.className = cls;
  }
}

function updateStats(p) {
  setStat(statPressure, fixed(p.pressure, 2), p.pressure > 1.05, p.pressure < 0.95);
  const z = p.pressure_z;
  if (z == null) {
    setStat(statZscore, '--', false, false);
  } else {
    setStat(statZscore, signed(z, 2), z > 1, z < -1);
  }
  const delta = p.cumulative_delta;
  setStat(statDelta, signed(delta, 1), delta > 0.5, delta < -0.5);
  setStat(
    statTicks,
    `\u2191${p.upticks} \u2193${p.downticks}`,
    p.upticks > p.downticks + 2,
    p.downticks > p.upticks + 2,
  );
  // Volume and VWAP are 0 until the relay first reports them: keep the last.
  if (p.total_volume > 0) {
    setText(statVol, fmtVolume(p.total_volume));
  }
  if (p.vwap > 0) {
    setText(statVwap, fmtPrice(p.vwap));
  }
}

function resetStats() {
  for (const element of [statPressure, statZscore, statDelta, statTicks, statVol, statVwap]) {
    setStat(element, '--', false, false);
  }
}

// ---- company line ----

function setCompanyInfo(info) {
  let text = info.long_name;
  if (info.industry || info.category) {
    text += ` | ${info.industry} / ${info.category}`;
  }
  companyInfo.textContent = text;
}

// ---- time and sales ----

// Prints handed over but not yet on the tape, oldest first, and whether
// drawing them is queued.
let waitingTrades = [];
let tradesRenderPending = false;

// Prints that arrive together in one delivery are drawn together, as soon as
// the delivery has been handled: each still colours the next, but only the
// newest ones that fit on the tape get rows, added in one step.
function onTradeUpdate({ payload }) {
  waitingTrades.push(payload);
  if (!tradesRenderPending) {
    tradesRenderPending = true;
    queueMicrotask(() => {
      tradesRenderPending = false;
      const trades = waitingTrades;
      waitingTrades = [];
      renderTrades(trades);
    });
  }
}

// The tape of the session being left; the first trade after it is flat
// whatever came before.
function resetTape() {
  lastTradePrice = null;
  waitingTrades = [];
  tasBody.replaceChildren();
}

// The class of a print's price move from the print before it, which it then
// becomes.
function tradeDirection(price) {
  let direction = 'tas-flat';
  if (lastTradePrice !== null && price !== lastTradePrice) {
    direction = price > lastTradePrice ? 'tas-up' : 'tas-down';
  }
  lastTradePrice = price;
  return direction;
}

// Draws one print as a row on top of `rows` (the rows on their way to the
// tape: see renderTrades).
function renderTrade(trade, rows) {
  const direction = tradeDirection(trade.price);
  const row = document.createElement('tr');
  row.className = direction;
  td(row, String(trade.time), '');
  td(row, fmtPrice(trade.price), direction);
  td(row, String(trade.size), direction);
  td(row, trade.exchange ? String(trade.exchange) : '', '');
  rows.prepend(row);
}

// Puts `trades` (oldest first) on top of the tape in one step, newest on top,
// and keeps the newest MAX_TAS_ROWS rows. Prints that would not stay on the
// tape get no row, but still colour the next.
function renderTrades(trades) {
  const shown = Math.max(0, trades.length - MAX_TAS_ROWS);
  const rows = document.createDocumentFragment();
  for (let i = 0; i < trades.length; i++) {
    if (i >= shown) {
      renderTrade(trades[i], rows);
    } else {
      tradeDirection(trades[i].price);
    }
  }
  tasBody.prepend(rows);
  const excess = tasBody.rows.length - MAX_TAS_ROWS;
  if (excess > 0) {
    const old = document.createRange();
    old.setStartBefore(tasBody.rows[MAX_TAS_ROWS]);
    old.setEndAfter(tasBody.lastChild);
    old.deleteContents();
  }
}

// ---- price bands ----

function hideLuld() {
  show(luldBar, false);
  luldBar.classList.remove('stale');
  luldUp.textContent = '--';
  luldDown.textContent = '--';
}

// A band feed that went down keeps its last bands on screen, marked as not
// live, until it is back or the session ends.
function onLuldConnectionStatus({ payload }) {
  const up = payload.connected === true;
  luldDot.className = up ? 'luld-dot connected' : 'luld-dot disconnected';
  luldBar.classList.toggle('stale', !up);
}

function onLuldUpdate({ payload }) {
  // A band can only come over a connected feed: the lamp follows it too, for a
  // page that loaded after the feed's own connected event had gone by.
  luldDot.className = 'luld-dot connected';
  luldBar.classList.remove('stale');
  luldUp.textContent = fmtPrice(payload.limit_up);
  luldDown.textContent = fmtPrice(payload.limit_down);
  show(luldBar, true);
}

// ---- settings dialog ----

const dialogShown = () => !settingsOverlay.classList.contains('hidden');

// Whether the dialog holds the stored settings: a dialog opened without them
// must not save its empty fields over the stored URLs and key.
let settingsLoaded = false;

async function openSettings() {
  settingsLoaded = false;
  settingsSave.disabled = true;
  try {
    const settings = await bridge.invoke('get_settings', {});
    const remote = member(settings, 'remote', 'string');
    const luld = member(settings, 'luld_ws_url', 'string');
    const apiKey = member(settings, 'api_key', 'string');
    settingsRemote.value = remote;
    settingsLuld.value = luld;
    settingsApikey.value = apiKey;
    settingsLoaded = true;
    settingsSave.disabled = false;
  } catch (error) {
    console.error('get_settings failed:', errorText(error));
  }
  settingsOverlay.classList.remove('hidden');
  settingsApikey.focus();
}

function closeSettings() {
  settingsOverlay.classList.add('hidden');
}

async function saveSettings() {
  if (!settingsLoaded) {
    return;
  }
  settingsSave.disabled = true;
  try {
    await bridge.invoke('save_settings', {
      remote: settingsRemote.value.trim(),
      api_key: settingsApikey.value,
      luld_ws_url: settingsLuld.value.trim(),
    });
    closeSettings();
  } catch (error) {
    alert(`Failed to save settings: ${errorText(error)}`);
  } finally {
    settingsSave.disabled = !settingsLoaded;
  }
}

// ---- start-up ----

async function init() {
  try {
    const state = await bridge.invoke('get_state', {});
    const symbol = state.symbol;
    if (typeof symbol === 'string' && symbol !== '') {
      symbolInput.value = symbol;
    }
    const depth = member(state, 'depth', 'number');
    // The slider holds itself within 10..50; the number shows what was set.
    depthSlider.value = String(depth);
    depthValue.textContent = String(depth);
    if (member(state, 'connected', 'boolean')) {
      connected = true;
      sessionSymbol = symbol;
      setConnectedDisplay(symbol);
      startAwaitingBook();
    }
    const info = member(state, 'company_info', 'object');
    if (info !== null) {
      setCompanyInfo(info);
    }
    const statsVisible = member(state, 'stats_visible', 'boolean');
    statsCheckbox.checked = statsVisible;
    show(statsBar, statsVisible);
    show(volumeBar, statsVisible);
    aotCheckbox.checked = member(state, 'always_on_top', 'boolean');
    // The band feed may be on from the command line (--luld-enabled).
    if (typeof state.luld_enabled === 'boolean') {
      luldCheckbox.checked = state.luld_enabled;
    }
  } catch (error) {
    console.error('init failed:', errorText(error));
  }
  if (!connected) {
    symbolInput.focus();
  }
  // From here on the events tell the state, beginning with the newest of
  // everything sent so far (a session started before this page loaded, or a
  // page loaded again): they come after the answer above and override it.
  bridge.ready();
  // Start-up is over, whatever its outcome (the window tests wait for this).
  document.body.dataset.ready = 'true';
}

// ---- wiring ----

connectBtn.addEventListener('click', () => {
  if (connected) {
    handleDisconnect();
  } else {
    handleConnect();
  }
});

depthSlider.addEventListener('input', () => {
  applyDepth(parseInt(depthSlider.value, 10));
});

statsCheckbox.addEventListener('change', () => {
  const visible = statsCheckbox.checked;
  show(statsBar, visible);
  show(volumeBar, visible);
  send('set_stats_visible', { visible });
});

aotCheckbox.addEventListener('change', () => {
  send('set_always_on_top', { enabled: aotCheckbox.checked });
});

luldCheckbox.addEventListener('change', () => {
  const enabled = luldCheckbox.checked;
  send('set_luld_enabled', { enabled });
  if (!enabled) {
    hideLuld();
  }
});

settingsBtn.addEventListener('click', () => {
  openSettings();
});
settingsCancel.addEventListener('click', closeSettings);
settingsSave.addEventListener('click', () => {
  saveSettings();
});

// Only a click that both began and ended on the backdrop closes the dialog:
// a drag that starts in a field (selecting its text) and ends outside the
// box must not throw the typed text away.
let pressOnBackdrop = false;
settingsOverlay.addEventListener('mousedown', (event) => {
  pressOnBackdrop = event.target === settingsOverlay;
});
settingsOverlay.addEventListener('click', (event) => {
  if (event.target === settingsOverlay && pressOnBackdrop) {
    closeSettings();
  }
  pressOnBackdrop = false;
});

// Runs before the document's handler for the same key press.
symbolInput.addEventListener('keydown', (event) => {
  if (event.ctrlKey && event.key === 'w') {
    event.preventDefault();
    send('close_window', {});
    return;
  }
  if (event.key === 'Enter') {
    handleConnect();
  }
});

document.addEventListener('keydown', (event) => {
  if (event.ctrlKey && event.key === ',') {
    event.preventDefault();
    openSettings();
    return;
  }
  if (event.key === 'Escape' && dialogShown()) {
    closeSettings();
    return;
  }
  if (document.activeElement === symbolInput) {
    return;
  }
  // A "+" or "-" typed into a settings field (a URL, a key) is text, and must
  // not also change the depth behind the dialog.
  const focused = document.activeElement;
  const typing = focused.tagName === 'INPUT' && settingsOverlay.contains(focused);
  if (!typing && (event.key === '+' || event.key === '=')) {
    adjustDepth(1);
  } else if (!typing && event.key === '-') {
    adjustDepth(-1);
  } else if (event.ctrlKey && event.key === 'w') {
    event.preventDefault();
    send('close_window', {});
  }
});

bridge.listen('depth-update', onDepthUpdate);
bridge.listen('connection-status', onConnectionStatus);
bridge.listen('relay-connection-status', onRelayConnectionStatus);
bridge.listen('company-info', ({ payload }) => setCompanyInfo(payload));
bridge.listen('trade-update', onTradeUpdate);
bridge.listen('luld-connection-status', onLuldConnectionStatus);
bridge.listen('luld-update', onLuldUpdate);

init();
