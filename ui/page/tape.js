// The time and sales tape: the prints of a delivery drawn together, with its
// depth frame where it brings one, newest on top, coloured by their move from
// the print before.

// Prints handed over but not yet on the tape, oldest first.
let waitingTrades = [];
// Set while a draw of the waiting prints is queued.
let tradeDrawQueued = false;

// The prints of one delivery are drawn together, once it has been handled,
// and with the book where a depth frame came in the same delivery (drawTrades
// runs with it): the shell holds prints a little for the next frame, so that
// most reach the page with one and cost no paint of their own. Each still
// colours the next, but only the newest ones that fit on the tape get rows,
// added in one step.
function onTradeUpdate({ payload }) {
  waitingTrades.push(payload);
  if (!tradeDrawQueued) {
    tradeDrawQueued = true;
    queueMicrotask(drawTrades);
  }
}

// Puts every waiting print on the tape now.
function drawTrades() {
  tradeDrawQueued = false;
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
  tapeNewest = -1;
  tapeCount = 0;
  tasBody.replaceChildren();
  showTapeHiddenHeight();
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

// The prints on the tape, as the texts and class their rows show: a ring of
// MAX_TAS_ROWS records, tapeNewest the index of the newest (-1: none yet),
// tapeCount how many there are. Row r of the body shows the record r places
// before the newest; each row keeps the record it shows as its tapeRecord, so
// that it is compared with what it shows without reading the document.
const tapeRing = new Array(MAX_TAS_ROWS).fill(null);
let tapeNewest = -1;
let tapeCount = 0;

// The most new rows a batch moves from the bottom of the tape to its top;
// a larger batch rewrites the rows where they are. A moved row costs its
// style and layout again but leaves the rows it passes unchanged; a rewrite
// changes texts in every row, however few prints came. In WebKitGTK 4.1 the
// two cost the same at about 75 new rows of a full tape.
const TAPE_MOVED_ROWS_MAX = 60;

// One empty tape row: time, price, size and exchange cells.
const TAPE_ROW = (() => {
  const row = document.createElement('tr');
  for (let c = 0; c < 4; c++) {
    td(row, '', '');
  }
  return row;
})();

function tradeRecord(trade, direction) {
  return {
    time: String(trade.time),
    price: fmtPrice(trade.price),
    size: String(trade.size),
    exchange: trade.exchange ? String(trade.exchange) : '',
    direction,
  };
}

const tapeRecordAt = (r) => tapeRing[(tapeNewest - r + MAX_TAS_ROWS) % MAX_TAS_ROWS];

// `row` shows `record` after this, its cells written only where they differ
// from what it showed.
function showTrade(row, record) {
  const was = row.tapeRecord || null;
  if (was === record) {
    return;
  }
  row.tapeRecord = record;
  const time = row.firstChild;
  const price = time.nextSibling;
  const size = price.nextSibling;
  const exchange = size.nextSibling;
  if (was === null || was.direction !== record.direction) {
    row.className = record.direction;
    price.className = record.direction;
    size.className = record.direction;
  }
  if (was === null || was.time !== record.time) {
    setText(time, record.time);
  }
  if (was === null || was.price !== record.price) {
    setText(price, record.price);
  }
  if (was === null || was.size !== record.size) {
    setText(size, record.size);
  }
  if (was === null || was.exchange !== record.exchange) {
    setText(exchange, record.exchange);
  }
}

// Puts `trades` (oldest first) on top of the tape in one step, newest on top,
// and keeps the newest MAX_TAS_ROWS. Prints that would not stay on the tape
// get no row, but still colour the next. No row is made once the tape is
// full: a few new prints take the rows that fall off the bottom, moved to the
// top; many rewrite every row's texts and classes where they change.
function renderTrades(trades) {
  const shown = Math.max(0, trades.length - MAX_TAS_ROWS);
  for (let i = 0; i < trades.length; i++) {
    const direction = tradeDirection(trades[i].price);
    if (i >= shown) {
      tapeNewest = (tapeNewest + 1) % MAX_TAS_ROWS;
      tapeRing[tapeNewest] = tradeRecord(trades[i], direction);
    }
  }
  const fresh = trades.length - shown;
  const kept = tapeCount;
  tapeCount = Math.min(MAX_TAS_ROWS, kept + fresh);
  const rows = tasBody.rows;
  if (tapeHeadRows === 0 && tapeViewHeight > 0) {
    queueMicrotask(setTapeHead); // the first rows give the rows' height
  }
  if (fresh <= TAPE_MOVED_ROWS_MAX) {
    // The rows beyond the tape's length after this go to the top, with new
    // ones where there are not enough.
    const moved = kept + fresh - tapeCount;
    const moving = [];
    for (let r = kept - moved; r < kept; r++) {
      moving.push(rows[r]);
    }
    const top = document.createDocumentFragment();
    for (let r = 0; r < fresh; r++) {
      const row = r < moved ? moving[r] : TAPE_ROW.cloneNode(true);
      top.appendChild(row);
      showTrade(row, tapeRecordAt(r));
    }
    tasBody.prepend(top);
    tapeRowsPlaced();
    return;
  }
  let added = null;
  for (let r = 0; r < tapeCount; r++) {
    let row;
    if (r < kept) {
      row = rows[r];
    } else {
      row = TAPE_ROW.cloneNode(true);
      if (added === null) {
        added = document.createDocumentFragment();
      }
      added.appendChild(row);
    }
    showTrade(row, tapeRecordAt(r));
  }
  if (added !== null) {
    tasBody.appendChild(added);
  }
  tapeRowsPlaced();
}

// After rows were added or moved: which are below the head, and the
// stand-in's height.
function tapeRowsPlaced() {
  if (tapeHeadRows > 0) {
    markTapeBelow();
  }
  showTapeHiddenHeight();
}

// While the tape is scrolled to its top, as it is but for a moment, only the
// rows a trader can see (and a few more) are displayed: the rows below them
// keep being written as every print gives them, which costs nothing while
// they are not displayed, and an empty block of their height stands in for
// them, so the scroll bar is the same. Scrolled away from the top, the tape
// displays them all, current as they always are. In a fast market a rewrite of
// the whole tape would otherwise cost the page more than its book does.
const TAPE_HEAD_MARGIN_ROWS = 10;
let tapeHeadRows = 0; // 0: not known yet, every row displayed
let tapeRowHeight = 0; // CSS pixels, measured from the first row shown
let tapeViewHeight = 0;
let tapeHiddenHeight = -1;

// The head: the rows that fit in the tape's view, and the margin.
function setTapeHead() {
  if (tapeRowHeight === 0 && tasBody.rows.length > 0) {
    tapeRowHeight = tasBody.rows[0].getBoundingClientRect().height;
  }
  const rows =
    tapeRowHeight > 0 && tapeViewHeight > 0
      ? Math.ceil(tapeViewHeight / tapeRowHeight) + TAPE_HEAD_MARGIN_ROWS
      : 0;
  if (rows !== tapeHeadRows) {
    tapeHeadRows = rows;
    markTapeBelow();
  }
  showTapeHiddenHeight();
}

// Marks the rows below the head, which are not displayed while only the head
// is. An attribute of its own, so that a row that crosses the head's edge is
// the only one restyled.
function markTapeBelow() {
  const rows = tasBody.rows;
  for (let r = 0; r < rows.length; r++) {
    const below = tapeHeadRows > 0 && r >= tapeHeadRows;
    if (rows[r].tapeBelow !== below) {
      rows[r].tapeBelow = below;
      rows[r].toggleAttribute('data-below', below);
    }
  }
}

// The stand-in's height: as many rows as are not displayed.
function showTapeHiddenHeight() {
  const height = tapeHeadRows > 0 ? Math.max(0, tapeCount - tapeHeadRows) * tapeRowHeight : 0;
  if (height !== tapeHiddenHeight) {
    tapeHiddenHeight = height;
    tasScroll.style.setProperty('--tas-hidden-height', `${height}px`);
  }
}

new ResizeObserver((entries) => {
  tapeViewHeight = entries[entries.length - 1].contentRect.height;
  setTapeHead();
}).observe(tasScroll);

tasScroll.classList.add('tas-head');
tasScroll.addEventListener(
  'scroll',
  () => {
    tasScroll.classList.toggle('tas-head', tasScroll.scrollTop === 0);
  },
  { passive: true },
);
