import { defineConfig } from 'vite';
import { mockApi } from './dev/mock-api.js';

// `npm run dev` serves the page with hot reload. With ZV_API=http://127.0.0.1:34120 it sends
// "/api" (the channel socket included) to a running program; without it a small in-memory
// stand-in answers, so the screens can be worked on before their routes exist.
const target = process.env.ZV_API;

// The program's cross-site guard lets through requests that carry no browser origin
// headers; the dev server's page is not the program's, so the proxy drops them.
function dropBrowserHeaders(proxyReq) {
  for (const h of ['origin', 'referer', 'sec-fetch-site', 'sec-fetch-mode', 'sec-fetch-dest']) {
    proxyReq.removeHeader(h);
  }
}

export default defineConfig(({ command }) => ({
  base: './',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    target: 'es2020',
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
  plugins: command === 'serve' && !target ? [mockApi()] : [],
  server: {
    host: '127.0.0.1',
    proxy: target
      ? {
          '/api': {
            target,
            ws: true,
            configure(proxy) {
              proxy.on('proxyReq', dropBrowserHeaders);
              proxy.on('proxyReqWs', dropBrowserHeaders);
            },
          },
        }
      : undefined,
  },
  test: {
    include: ['test/**/*.test.js'],
    environment: 'node',
  },
}));
