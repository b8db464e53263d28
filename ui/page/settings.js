// The settings dialog: loading the stored settings, checking and saving them,
// keeping the keyboard inside the dialog while it is shown, closing.

const dialogShown = () => !settingsOverlay.classList.contains('hidden');

// Whether the dialog holds the stored settings: a dialog opened without them
// must not save its empty fields over the stored URLs and key.
let settingsLoaded = false;

// What had the focus when the dialog opened; it gets it back on close.
let focusBeforeSettings = null;

// The two URL fields, each with the line under it that says what is wrong.
// The API key is never checked: any text is a key, and none is ever shown.
const settingsUrlFields = [
  { input: settingsRemote, error: $('settings-remote-error') },
  { input: settingsLuld, error: $('settings-luld-error') },
];

// The characters a URL may hold as written (RFC 3986). The URL constructor
// alone would take more: it drops tabs and line breaks, encodes spaces and
// other bytes and turns "\" into "/", where the native side refuses the text.
const URL_TEXT = /^[A-Za-z0-9\-._~:/?#[\]@!$&'()*+,;=%]+$/;
const BAD_ESCAPE = /%(?![0-9A-Fa-f]{2})/;
// A scheme, "//" and then a host: the constructor also reads "ws:host" and
// "ws:///host" as having a host, which the native side does not.
const WITH_AUTHORITY = /^[A-Za-z][A-Za-z0-9+.-]*:\/\/[^/?#]/;

// Why the text is no relay or band URL, or null when it is one: it parses
// (so a port above 65535 fails), names a host, and its scheme is ws or wss.
// An empty text is no URL either: a feed with it fails every attempt.
function wsUrlProblem(text) {
  let url = null;
  if (URL_TEXT.test(text) && !BAD_ESCAPE.test(text) && WITH_AUTHORITY.test(text)) {
    try {
      url = new URL(text);
    } catch {
      url = null;
    }
  }
  if (url !== null && url.protocol !== 'ws:' && url.protocol !== 'wss:') {
    return 'Use a ws:// or wss:// URL';
  }
  if (url === null || url.hostname === '' || url.port === '0') {
    return 'Not a valid URL';
  }
  return null;
}

function markUrlField(field, problem) {
  field.input.classList.toggle('invalid', problem !== null);
  if (problem === null) {
    field.input.removeAttribute('aria-invalid');
  } else {
    field.input.setAttribute('aria-invalid', 'true');
  }
  field.error.textContent = problem === null ? '' : problem;
  field.error.hidden = problem === null;
}

// Marks every URL field that is wrong, clears the marks of the others, and
// gives the first wrong one the focus; true when all are right.
function checkUrlFields() {
  let first = null;
  for (const field of settingsUrlFields) {
    const problem = wsUrlProblem(field.input.value.trim());
    markUrlField(field, problem);
    if (problem !== null && first === null) {
      first = field.input;
    }
  }
  if (first !== null) {
    first.focus();
  }
  return first === null;
}

async function openSettings() {
  // Opened again while shown, it keeps where the focus goes back to.
  if (!dialogShown()) {
    focusBeforeSettings = document.activeElement;
  }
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
  for (const field of settingsUrlFields) {
    markUrlField(field, null);
  }
  settingsOverlay.classList.remove('hidden');
  settingsApikey.focus();
}

function closeSettings() {
  settingsOverlay.classList.add('hidden');
  const back = focusBeforeSettings;
  focusBeforeSettings = null;
  if (back !== null && back !== document.body && back.isConnected) {
    back.focus();
  } else if (settingsOverlay.contains(document.activeElement)) {
    // Nothing had the focus: no hidden field keeps it.
    document.activeElement.blur();
  }
}

// As the Save button: does nothing while it is disabled (settings not loaded,
// or a save still running).
async function saveSettings() {
  if (!settingsLoaded || settingsSave.disabled) {
    return;
  }
  if (!checkUrlFields()) {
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

// Tab and Shift+Tab go round the dialog's fields and buttons, never to the
// page behind the backdrop. From outside them (the focus on the dialog's
// frame after a click there) Tab goes to the first, Shift+Tab to the last.
function cycleSettingsFocus(backwards) {
  const stops = [settingsRemote, settingsLuld, settingsApikey, settingsSave, settingsCancel].filter(
    (element) => !element.disabled,
  );
  const at = stops.indexOf(document.activeElement);
  let next;
  if (at === -1) {
    next = backwards ? stops.length - 1 : 0;
  } else {
    next = (at + (backwards ? stops.length - 1 : 1)) % stops.length;
  }
  stops[next].focus();
}
