// The time and sales tape: prints drawn in batches, newest on top, coloured by
// their move from the print before.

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
