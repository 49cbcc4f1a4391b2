// Shared helpers of the page's node tests.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const SRC = join(here, '../../app/page/src');
export const src = (name) => join(SRC, name);

export function fixture(name) {
  return JSON.parse(readFileSync(join(here, '../fixtures', name), 'utf8'));
}

export function bytes(hex) {
  return new Uint8Array(Buffer.from(hex, 'hex'));
}
