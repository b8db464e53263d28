// The settings dialog: loading the stored settings, saving them, closing.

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
