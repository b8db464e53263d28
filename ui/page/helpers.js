// Small helpers the other parts share: error texts, commands whose outcome
// does not matter, table cells, showing a bar, members of a command's result.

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
