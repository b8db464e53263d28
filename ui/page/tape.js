// The time and sales tape: prints drawn in batches, with the next depth frame
// where one comes soon, newest on top, coloured by their move from the print
// before.

// Prints handed over but not yet on the tape, oldest first.
let waitingTrades = [];
// The timer that draws them if no depth frame comes first, or null.
let tradeHoldTimer = null;

// How long a print may wait for the next depth frame. Each paint costs both
// processes a few milliseconds however little it changes, and a depth frame
// repaints the area the tape is in anyway: a print drawn with the frame costs
// next to nothing more. Prints come when they come and frames on a 100 ms
// beat, so of a feed of 20 prints a second about half are drawn with a frame
// or with another print (the tape's paints fall from 20 a second to about 9),
// each shown at most this much later. Kept well inside the 60 ms in which a
// print must be on the tape, also on a slow machine.
const TRADE_HOLD_MS = 30;

// Prints wait for the next depth frame (drawTrades runs with its book), at
// most TRADE_HOLD_MS; the prints that waited together are drawn together: each
// still colours the next, but only the newest ones that fit on the tape get
// rows, added in one step.
function onTradeUpdate({ payload }) {
  waitingTrades.push(payload);
  if (tradeHoldTimer === null) {
    tradeHoldTimer = setTimeout(drawTrades, TRADE_HOLD_MS);
  }
}

// Puts every waiting print on the tape now.
function drawTrades() {
  if (tradeHoldTimer !== null) {
    clearTimeout(tradeHoldTimer);
    tradeHoldTimer = null;
  }
  if (waitingTrades.length > 0) {
    const trades = waitingTrades;
    waitingTrades = [];
    renderTrades(trades);
  }
}

// The tape of the session being left; the first trade after it is flat
// whatever came before.
function resetTape() {
  lastTradePrice = null;
  waitingTrades = [];
  if (tradeHoldTimer !== null) {
    clearTimeout(tradeHoldTimer);
    tradeHoldTimer = null;
  }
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
