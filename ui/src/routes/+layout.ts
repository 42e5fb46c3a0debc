// The page runs only in the window: nothing is rendered ahead, the shell document is an empty frame.
export const ssr = false;
export const prerender = true;
