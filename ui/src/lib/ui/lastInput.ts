// Whether the user's last input was a key or a pointer, kept on the root element as
// data-input="key" or "pointer"; the base styles draw the focus ring on any focused element while
// it is "key". The engine's own :focus-visible is not enough: the shipped web view lets a focus
// that a script moves (a dialog's Tab, the tab bar's arrows, the focus given back when a dialog
// closes) match it only when the focus it replaces did, so after a click the keyboard would move
// an invisible focus.

const MODIFIERS = new Set(['Shift', 'Control', 'Alt', 'AltGraph', 'Meta', 'OS', 'CapsLock', 'Fn']);

// A key that works on the focus: neither a modifier alone nor a chord with Ctrl, Alt or Meta
// (shortcuts such as Ctrl+1 leave the focus where it is).
function worksOnFocus(e: KeyboardEvent): boolean {
  return !e.ctrlKey && !e.altKey && !e.metaKey && !MODIFIERS.has(e.key);
}

/** Starts keeping the record on `root`; the answer stops it and removes the attribute. */
export function trackLastInput(root: HTMLElement = document.documentElement): () => void {
  const key = (e: KeyboardEvent) => {
    if (worksOnFocus(e)) root.dataset.input = 'key';
  };
  const pointer = () => {
    root.dataset.input = 'pointer';
  };
  // Capture on the window: handlers that stop a key or a press further down still leave a record.
  window.addEventListener('keydown', key, true);
  window.addEventListener('pointerdown', pointer, true);
  return () => {
    window.removeEventListener('keydown', key, true);
    window.removeEventListener('pointerdown', pointer, true);
    delete root.dataset.input;
  };
}
