// The page's side of the native bridge, injected into the top frame before any
// page script runs. It defines window.__VARNEX__ with
//   invoke(name, args) -> Promise resolving with the command's JSON result (null
//                         for none) or rejecting with its error text (a string);
//   listen(event, handler) -> unlisten function; handler({event, payload});
//   ready()              -> the page listens now: no event reaches it before.
//                         It is then given the newest state (the newest event
//                         of every kind, the recent trade prints) and every
//                         event from there on. Once per document; later calls
//                         do nothing.
// The shell delivers events in batches through window.__VARNEX_DELIVER__ and
// receives console output, uncaught errors and CSP violations for its log.
// The page's CSP forbids eval, so nothing here may compile code from text.
(() => {
  'use strict';
  const channels = window.webkit && window.webkit.messageHandlers;
  if (!channels || !channels.varnex || window.__VARNEX__) {
    return;
  }
  const commandChannel = channels.varnex;
  const consoleChannel = channels.varnex_console;
  const readyChannel = channels.varnex_ready;
  const listeners = new Map();

  function toText(value) {
    if (typeof value === 'string') {
      return value;
    }
    if (value instanceof Error) {
      return String(value);
    }
    try {
      const text = JSON.stringify(value);
      if (text !== undefined) {
        return text;
      }
    } catch (_) {
      // fall through: cyclic or otherwise unserialisable
    }
    return String(value);
  }

  function report(level, text) {
    if (!consoleChannel) {
      return;
    }
    try {
      consoleChannel.postMessage(JSON.stringify({ level, text }));
    } catch (_) {
      // The native side is gone; nothing left to tell.
    }
  }

  function invoke(name, args) {
    let message;
    try {
      message = JSON.stringify({
        command: String(name),
        args: args === undefined || args === null ? {} : args,
      });
    } catch (e) {
      return Promise.reject(`the arguments of command "${name}" are not JSON: ${toText(e)}`);
    }
    return commandChannel.postMessage(message).then(
      (reply) => {
        const answer = JSON.parse(reply);
        if (Object.prototype.hasOwnProperty.call(answer, 'error')) {
          throw answer.error;
        }
        return answer.ok === undefined ? null : answer.ok;
      },
      (e) => {
        throw toText(e && e.message !== undefined ? e.message : e);
      });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') {
      throw new TypeError('listen: the handler must be a function');
    }
    const name = String(event);
    let entries = listeners.get(name);
    if (!entries) {
      entries = new Set();
      listeners.set(name, entries);
    }
    // One entry per call: the same function listening twice is called twice.
    const entry = { handler };
    entries.add(entry);
    return () => {
      entries.delete(entry);
    };
  }

  let readySaid = false;
  function ready() {
    if (readySaid || !readyChannel) {
      return;
    }
    readySaid = true;
    readyChannel.postMessage('');
  }

  // batch: [name, payloadJson, name, payloadJson, ...] in emission order.
  function deliver(batch) {
    for (let i = 0; i + 1 < batch.length; i += 2) {
      const name = batch[i];
      const entries = listeners.get(name);
      if (!entries || entries.size === 0) {
        continue;
      }
      let payload;
      try {
        payload = JSON.parse(batch[i + 1]);
      } catch (e) {
        report('error', `event "${name}" carried a payload that is not JSON: ${toText(e)}`);
        continue;
      }
      for (const entry of Array.from(entries)) {
        try {
          entry.handler({ event: name, payload });
        } catch (e) {
          report('error', `a handler of event "${name}" failed: ${toText(e)}`);
        }
      }
    }
  }

  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    const original = console[level].bind(console);
    console[level] = (...args) => {
      report(level, args.map(toText).join(' '));
      original(...args);
    };
  }
  window.addEventListener('error', (e) => {
    report('error', `uncaught ${e.message} (${e.filename}:${e.lineno}:${e.colno})`);
  });
  window.addEventListener('unhandledrejection', (e) => {
    report('error', `unhandled rejection: ${toText(e.reason)}`);
  });
  document.addEventListener('securitypolicyviolation', (e) => {
    const blocked = e.blockedURI || 'inline';
    report('csp', `${e.effectiveDirective} blocked ${blocked} (${e.sourceFile || e.documentURI}:${e.lineNumber})`);
  });

  const fixed = { enumerable: false, configurable: false, writable: false };
  Object.defineProperty(window, '__VARNEX__', { ...fixed, value: Object.freeze({ invoke, listen, ready }) });
  Object.defineProperty(window, '__VARNEX_DELIVER__', { ...fixed, value: deliver });
})();
