/** Keeps the pointer's moves on the element; a pointer the browser no longer knows is ignored. */
export function capture(el: HTMLElement, pointerId: number): void {
  try {
    el.setPointerCapture(pointerId);
  } catch {
    // the moves still arrive while the pointer stays over the element
  }
}
