// The core as the page sees it, for the browser tests only: installed before any page script
// runs, it answers commands from scenario data, records every call, emits events on demand
// and fails commands when told to. The page's real bridge runs on top of it.
export function installFakeCore(scenario) {
  const answers = { installer_language: null, set_ui_context: null, ...(scenario.answers || {}) };
  const failures = { ...(scenario.failures || {}) };
  const calls = [];
  const listeners = new Map();
  // Commands whose answers wait until the test releases them (an update's download, say).
  const held = new Map();
  let nextListener = 1;

  if (scenario.storage && !sessionStorage.getItem('fake.seeded')) {
    sessionStorage.setItem('fake.seeded', '1');
    for (const [k, v] of Object.entries(scenario.storage)) localStorage.setItem(k, v);
  }

  // Answers come on a later turn, as the real bridge's do; `pending` counts those not yet given,
  // so a test can wait until the page has had every answer it asked for.
  let pending = 0;
  const later = (fn) => {
    pending++;
    return new Promise((resolve, reject) =>
      setTimeout(() => {
        pending--;
        fn(resolve, reject);
      }, 0)
    );
  };

  window.__TOVRA_FAKE__ = {
    calls,
    pending: () => pending,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.payload),
    answer(cmd, value) {
      delete failures[cmd];
      answers[cmd] = value;
    },
    fail(cmd, error) {
      failures[cmd] = error;
    },
    emit(event, payload) {
      for (const [id, l] of listeners) if (l.event === event) l.handler({ event, id, payload });
    },
    listenerCount: (event) => [...listeners.values()].filter((l) => l.event === event).length,
    // Sends to one listener by its id, as the shell sends a call's own events (the updater's).
    emitTo(id, payload) {
      const l = listeners.get(id);
      if (l) l.handler({ event: l.event, id, payload });
    },
    hold(cmd) {
      if (!held.has(cmd)) held.set(cmd, []);
    },
    release(cmd) {
      const waiting = held.get(cmd) || [];
      held.delete(cmd);
      for (const go of waiting) go();
    }
  };

  window.__TOVRA_INTERNALS__ = {
    invoke(cmd, payload) {
      calls.push({ cmd, payload: payload === undefined ? null : JSON.parse(JSON.stringify(payload)) });
      const answer = () =>
        later((resolve, reject) => {
          if (cmd in failures) reject(failures[cmd]);
          else resolve(cmd in answers ? answers[cmd] : null);
        });
      // A held answer is not owed until it is released: waits for the page to settle pass over it.
      if (held.has(cmd)) return new Promise((go) => held.get(cmd).push(go)).then(answer);
      return answer();
    },
    listen(event, handler) {
      calls.push({ cmd: 'plugin:event|listen', payload: { event } });
      const id = nextListener++;
      listeners.set(id, { event, handler });
      return later((resolve) => resolve(id));
    },
    unlisten(event, id) {
      calls.push({ cmd: 'plugin:event|unlisten', payload: { event, eventId: id } });
      listeners.delete(id);
      return later((resolve) => resolve(null));
    }
  };
}
