// Dialogs are drawn in one layer at the end of the body. Left where they are declared, a card's
// backdrop blur (or any filtered or transformed ancestor) would become the containing block of
// their fixed scrim, which would then cover the card instead of the window and let clicks
// through around it. Each dialog keeps an empty home where it was declared; the layer keeps the
// homes' document order, so a dialog declared later still draws over an earlier one.
//
// The top dialog holds the keyboard as well: everything else in the body, and every dialog under
// it, is inert, and Tab walks the top dialog's own controls round and round. Tab is moved by hand
// rather than left to the engine, which would step out of the page past the last control.

const HOME = 'data-dialog-home';

export interface DialogParts {
  /** Where the dialog was declared; it stays there, empty, while the scrim is in the layer. */
  home: HTMLElement;
  scrim: HTMLElement;
  surface: HTMLElement;
  /** Where the focus goes on opening: the first selector that matches wins; the surface itself
   * when none does. */
  autofocus: string[];
  /** Read on each Escape, so a dialog may change its answer while it is open; none ignores it. */
  escape: () => (() => void) | undefined;
}

interface Open extends DialogParts {
  before: HTMLElement | null;
}

const open = new Map<HTMLElement, Open>();
// Elements this layer made inert, so it never lifts an inert that someone else set.
const madeInert = new Set<Element>();
let layer: HTMLElement | null = null;

/** A press on the backdrop itself keeps the focus in the dialog, so Escape still reaches it. */
export function keepFocus(e: MouseEvent): void {
  if (e.target === e.currentTarget) e.preventDefault();
}

/** Whether any dialog is open: shortcuts meant for the screen behind stay quiet meanwhile. */
export function dialogOpen(): boolean {
  return open.size > 0;
}

/** Moves a dialog's scrim into the layer, puts the focus in it and makes the rest inert. The
 * answer closes it: out of the layer, the rest live again and the focus back where it was. */
export function openDialog(parts: DialogParts): () => void {
  if (!layer?.isConnected) {
    layer = document.createElement('div');
    layer.className = 'dialog-layer';
    document.body.append(layer);
    document.addEventListener('keydown', keydown, true);
  }
  const { home, scrim } = parts;
  const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  home.setAttribute(HOME, '');
  open.set(home, { ...parts, before });
  const homes = [...document.querySelectorAll(`[${HOME}]`)];
  const next = homes
    .slice(homes.indexOf(home) + 1)
    .map((h) => open.get(h as HTMLElement)?.scrim)
    .find((s) => s?.parentNode === layer);
  // A move takes the focus away from an element inside; a child may have set it already.
  const focused = document.activeElement;
  layer.insertBefore(scrim, next ?? null);
  if (focused instanceof HTMLElement && scrim.contains(focused) && document.activeElement !== focused) focused.focus();
  settle();
  holdFocus();
  return () => {
    open.delete(home);
    home.removeAttribute(HOME);
    scrim.remove();
    settle();
    before?.focus();
    holdFocus();
  };
}

// The focus belongs in the top dialog: where it is elsewhere (behind, in a dialog underneath, or
// nowhere), it goes to the top dialog's first control.
function holdFocus(): void {
  const top = topDialog();
  if (top && !top.surface.contains(document.activeElement)) {
    const first = top.autofocus.map((sel) => top.surface.querySelector<HTMLElement>(sel)).find((e) => e);
    (first ?? top.surface).focus();
  }
}

function topDialog(): Open | null {
  if (!layer) return null;
  for (let s = layer.lastElementChild; s; s = s.previousElementSibling) {
    for (const d of open.values()) if (d.scrim === s) return d;
  }
  return null;
}

// Only the top dialog stays live: the page behind it, the toasts and any dialog under it are inert.
function settle(): void {
  const top = topDialog();
  const wanted = new Set<Element>();
  if (top && layer) {
    for (const child of document.body.children) if (child !== layer) wanted.add(child);
    for (const child of layer.children) if (child !== top.scrim) wanted.add(child);
  }
  for (const e of madeInert) {
    if (!wanted.has(e)) {
      e.removeAttribute('inert');
      madeInert.delete(e);
    }
  }
  for (const e of wanted) {
    if (madeInert.has(e) || e.hasAttribute('inert')) continue;
    e.setAttribute('inert', '');
    madeInert.add(e);
  }
}

const TABBABLE =
  'a[href], button, input, select, textarea, summary, [tabindex], [contenteditable=""], [contenteditable=true]';

// The controls Tab stops at inside a dialog, in document order. Of a group of radio buttons only
// one is a stop: the checked one, else the first.
function stops(surface: HTMLElement): HTMLElement[] {
  const radios = new Set<string>();
  return [...surface.querySelectorAll<HTMLElement>(TABBABLE)].filter((e) => {
    if (e.tabIndex < 0 || (e as HTMLButtonElement).disabled || e.closest('[inert]')) return false;
    if (e instanceof HTMLInputElement && e.type === 'hidden') return false;
    if (e.getClientRects().length === 0 || getComputedStyle(e).visibility === 'hidden') return false;
    if (e instanceof HTMLInputElement && e.type === 'radio' && e.name) {
      const group = [...surface.querySelectorAll<HTMLInputElement>('input[type=radio]')].filter(
        (r) => r.name === e.name && !r.disabled
      );
      const stop = group.find((r) => r.checked) ?? group[0];
      if (radios.has(e.name) || stop !== e) return false;
      radios.add(e.name);
    }
    return true;
  });
}

function sameStop(a: Element | null, b: HTMLElement): boolean {
  if (a === b) return true;
  return (
    a instanceof HTMLInputElement &&
    b instanceof HTMLInputElement &&
    a.type === 'radio' &&
    b.type === 'radio' &&
    a.name !== '' &&
    a.name === b.name
  );
}

// Next stop after (or before) the focused element, round the dialog; from anywhere else (the
// surface itself, the body) the first or the last stop.
function step(surface: HTMLElement, back: boolean): void {
  const list = stops(surface);
  if (list.length === 0) {
    surface.focus();
    return;
  }
  const active = document.activeElement;
  const at = list.findIndex((e) => sameStop(active, e));
  let target: HTMLElement;
  if (at >= 0) {
    target = list[(at + (back ? list.length - 1 : 1)) % list.length];
  } else if (active && active !== surface && surface.contains(active)) {
    // Focus on something that is no stop of its own (a scrolled box): go on from its place.
    const after = list.filter((e) => active.compareDocumentPosition(e) & Node.DOCUMENT_POSITION_FOLLOWING);
    const before = list.filter((e) => active.compareDocumentPosition(e) & Node.DOCUMENT_POSITION_PRECEDING);
    target = back ? (before.at(-1) ?? list.at(-1)!) : (after[0] ?? list[0]);
  } else {
    target = back ? list.at(-1)! : list[0];
  }
  target.focus();
}

function keydown(e: KeyboardEvent): void {
  const top = topDialog();
  if (!top || e.isComposing) return;
  if (e.key === 'Escape') {
    // Closes the top dialog when that dialog takes Escape, wherever the focus is in it; nothing
    // behind it hears the key either way.
    e.preventDefault();
    e.stopPropagation();
    top.escape()?.();
  } else if (e.key === 'Tab' && !e.ctrlKey && !e.altKey && !e.metaKey) {
    e.preventDefault();
    step(top.surface, e.shiftKey);
  } else if (!top.surface.contains(e.target as Node)) {
    // The focus was lost to the body (its element went away): keys do nothing until it is back.
    e.preventDefault();
    e.stopPropagation();
  }
}
