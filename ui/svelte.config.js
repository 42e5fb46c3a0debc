import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// The CMake build points the output and the working folder into the build tree;
// a plain `npm run build` writes ./build.
const out = process.env.TOVRA_UI_OUT || 'build';

/** @type {import('@sveltejs/kit').Config} */
export default {
  preprocess: vitePreprocess(),
  kit: {
    adapter: adapter({ pages: out, assets: out, fallback: undefined, precompress: false, strict: true }),
    // The page's own policy, on top of the one the shell sends: the boot script runs by its hash.
    csp: {
      mode: 'hash',
      directives: { 'object-src': ['none'], 'script-src': ['self'], 'base-uri': ['self'] }
    },
    router: { type: 'pathname' },
    paths: { relative: false },
    output: { bundleStrategy: 'split' }
  }
};
