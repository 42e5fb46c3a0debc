import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';
import { noticesPlugin } from './scripts/notices.mjs';

export default defineConfig({
  plugins: [sveltekit(), noticesPlugin()],
  // Component tests mount the client build of Svelte.
  resolve: (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env.VITEST
    ? { conditions: ['browser'] }
    : undefined,
  build: { assetsInlineLimit: 0, reportCompressedSize: false },
  test: {
    include: ['src/**/*.test.ts', 'scripts/**/*.test.ts'],
    environment: 'node'
  }
});
