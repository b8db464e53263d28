// The depth control: the slider and the keys change the rows shown at once and
// tell the native side once the changes pause.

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
