// The update card's two actions; the self-update installs them when it starts.
export const updateActions: {
  check: ((silent: boolean) => Promise<void>) | null;
  install: (() => Promise<void>) | null;
} = {
  check: null,
  install: null
};
