// Writes the listener page that the app embeds. For now the page is the one file
// index.html; later the page's modules are joined here into that one document.
// Usage: node join.mjs <out.html>
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) {
  console.error('usage: node join.mjs <out.html>');
  process.exit(2);
}
writeFileSync(out, readFileSync(join(here, 'index.html')));
