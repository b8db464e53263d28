// Whether the book is live: awaited until a session's book first changes, then
// the footer tells its age once it has stood still for a while.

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
