// The book ladder: one row per exchange of each price level, updated in place
// from the newest depth frame, and the top-of-book figures around it.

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
      // The prints waiting for a frame go into the same paint.
      drawTrades();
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
