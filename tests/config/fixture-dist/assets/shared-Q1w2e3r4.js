export function icon(name) { return name; }
