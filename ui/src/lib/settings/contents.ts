// The legal reader's contents list: headings are bold elements alone on their line.

function skipsBack(node: Node | null): Node | null {
  let n = node;
  while (n && (n.nodeType === Node.COMMENT_NODE || (n.nodeType === Node.TEXT_NODE && n.textContent?.trim() === '')))
    n = n.previousSibling;
  return n;
}

function skipsForward(node: Node | null): Node | null {
  let n = node;
  while (n && (n.nodeType === Node.COMMENT_NODE || (n.nodeType === Node.TEXT_NODE && n.textContent?.trim() === '')))
    n = n.nextSibling;
  return n;
}

const isBreak = (n: Node | null) => n instanceof Element && n.tagName === 'BR';

/** The card's direct children that are headings, in document order. */
export function headings(card: Element): HTMLElement[] {
  const out: HTMLElement[] = [];
  for (const child of Array.from(card.children)) {
    if (child.tagName !== 'B') continue;
    const before = skipsBack(child.previousSibling);
    const after = skipsForward(child.nextSibling);
    if ((before === null || isBreak(before)) && isBreak(after)) out.push(child as HTMLElement);
  }
  return out;
}

export const HEADING_OFFSET = 24;
const ACTIVE_SLACK = 8;
const END_SLACK = 4;

/** The active entry for a scroll position: the last one at the end, else the last whose top is reached. */
export function activeEntry(
  tops: readonly number[],
  scrollTop: number,
  clientHeight: number,
  scrollHeight: number
): number {
  if (tops.length === 0) return -1;
  if (scrollTop + clientHeight >= scrollHeight - END_SLACK) return tops.length - 1;
  let active = -1;
  tops.forEach((top, i) => {
    if (top <= scrollTop + HEADING_OFFSET + ACTIVE_SLACK) active = i;
  });
  return active;
}

/** Where a click on an entry scrolls to. */
export function targetPosition(top: number, clientHeight: number, scrollHeight: number): number {
  return Math.min(Math.max(top - HEADING_OFFSET, 0), Math.max(scrollHeight - clientHeight, 0));
}
