// Dialogs are drawn in one layer at the end of the body. Left where they are declared, a card's
// backdrop blur (or any filtered or transformed ancestor) would become the containing block of
// their fixed scrim, which would then cover the card instead of the window and let clicks
// through around it. Each dialog keeps an empty home where it was declared; the layer keeps the
// homes' document order, so a dialog declared later still draws over an earlier one.

const HOME = 'data-dialog-home';
const scrims = new WeakMap<Element, HTMLElement>();
let layer: HTMLElement | null = null;

/** A press on the backdrop itself keeps the focus in the dialog, so Escape still reaches it. */
export function keepFocus(e: MouseEvent): void {
  if (e.target === e.currentTarget) e.preventDefault();
}

/** Moves a dialog's scrim out of its home into the layer; the answer takes it out again. */
export function intoDialogLayer(home: HTMLElement, scrim: HTMLElement): () => void {
  if (!layer?.isConnected) {
    layer = document.createElement('div');
    layer.className = 'dialog-layer';
    document.body.append(layer);
  }
  home.setAttribute(HOME, '');
  scrims.set(home, scrim);
  const homes = [...document.querySelectorAll(`[${HOME}]`)];
  const next = homes
    .slice(homes.indexOf(home) + 1)
    .map((h) => scrims.get(h))
    .find((s) => s?.parentNode === layer);
  // A move takes the focus away from an element inside; a child may have set it already.
  const focused = document.activeElement;
  layer.insertBefore(scrim, next ?? null);
  if (focused instanceof HTMLElement && scrim.contains(focused) && document.activeElement !== focused) focused.focus();
  return () => {
    scrims.delete(home);
    home.removeAttribute(HOME);
    scrim.remove();
  };
}
