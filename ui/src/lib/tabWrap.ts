// The window holds nothing but the page, so Tab past the last control would leave the focus on the
// document itself: a stop that shows nothing and where Enter and Space do nothing. Tab and
// Shift+Tab therefore go round within the page.

const CANDIDATES =
  'a[href], button, input, select, textarea, [tabindex], [contenteditable=""], [contenteditable="true"]';

function isTabStop(el: HTMLElement): boolean {
  if (el.tabIndex < 0 || el.matches(":disabled") || el.closest("[inert]")) return false;
  if (el instanceof HTMLInputElement && el.type === "hidden") return false;
  // No boxes: the element or one of its ancestors is not displayed.
  if (el.getClientRects().length === 0) return false;
  return getComputedStyle(el).visibility === "visible";
}

function tabStops(doc: Document = document): HTMLElement[] {
  return Array.from(doc.querySelectorAll<HTMLElement>(CANDIDATES)).filter(isTabStop);
}

export function wrapTabWithinPage(doc: Document = document): () => void {
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== "Tab" || event.defaultPrevented) return;
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const stops = tabStops(doc);
    if (stops.length === 0) return;
    const [first, last] = [stops[0], stops[stops.length - 1]];
    if (doc.activeElement !== (event.shiftKey ? first : last)) return;
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  };
  doc.addEventListener("keydown", onKeyDown);
  return () => doc.removeEventListener("keydown", onKeyDown);
}
