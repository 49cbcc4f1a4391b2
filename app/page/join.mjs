// Joins the listener page's sources into the one document the app serves.
// Usage: node join.mjs <out.html>
//
// The page is written as ES modules under src/ so that its logic can be tested under node.
// Here each module becomes a function scope inside one closure: `export` declarations are
// returned from it, and `import { a, b as c } from './x.mjs'` reads them from the module that
// ran before. Modules run in dependency order (depth first, in import order), so the output
// is the same for the same sources. Only node's standard library is used.
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve, basename } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const SRC = join(here, 'src');

const IMPORT = /^import\s*\{([^}]*)\}\s*from\s*'(\.\/[^']+)';?[ \t]*$/gm;
const EXPORT = /^export\s+(?:async\s+)?(function\*?|class|const|let)\s+([A-Za-z_$][\w$]*)/gm;

function moduleName(file) {
  return 'M_' + basename(file, '.mjs').replace(/[^\w$]/g, '_');
}

// Returns the joined script of the module at `entry` and everything it imports.
export function bundle(entry) {
  const order = [];
  const seen = new Set();
  const visiting = new Set();
  const parsed = new Map();

  function visit(file) {
    if (seen.has(file)) return;
    if (visiting.has(file)) throw new Error(`import cycle through ${basename(file)}`);
    visiting.add(file);
    const text = readFileSync(file, 'utf8');
    const imports = [];
    for (const m of text.matchAll(IMPORT)) imports.push({ names: m[1], from: resolve(dirname(file), m[2]) });
    const exports = [];
    for (const m of text.matchAll(EXPORT)) {
      if (m[1] === 'let') throw new Error(`${basename(file)}: exported let ${m[2]} would not stay live`);
      exports.push(m[2]);
    }
    if (/^export\s+(default|\{|\*)/m.test(text)) throw new Error(`${basename(file)}: only named declarations may be exported`);
    if (/^import\s/m.test(text.replace(IMPORT, ''))) throw new Error(`${basename(file)}: unsupported import form`);
    parsed.set(file, { text, imports, exports });
    for (const i of imports) visit(i.from);
    visiting.delete(file);
    seen.add(file);
    order.push(file);
  }
  visit(resolve(entry));

  const parts = [];
  for (const file of order) {
    const { text, imports, exports } = parsed.get(file);
    const head = imports.map((i) => {
      const names = i.names.split(',').map((s) => s.trim()).filter(Boolean)
        .map((s) => s.replace(/^([\w$]+)\s+as\s+([\w$]+)$/, '$1: $2'));
      return `const { ${names.join(', ')} } = ${moduleName(i.from)};`;
    });
    const body = text.replace(IMPORT, '').replace(/^export\s+/gm, '').trim();
    parts.push(`// ${basename(file)}\nconst ${moduleName(file)} = (() => {\n${head.join('\n')}${head.length ? '\n' : ''}`
      + `${body}\nreturn { ${exports.join(', ')} };\n})();`);
  }
  return `(() => {\n'use strict';\n${parts.join('\n\n')}\n})();`;
}

// The document: the template with its style, the head's language script and the main script.
export function joinPage() {
  const safe = (s) => s.replace(/<\/(script)/gi, '<\\/$1');
  const tpl = readFileSync(join(SRC, 'index.html'), 'utf8');
  const parts = {
    style: readFileSync(join(SRC, 'style.css'), 'utf8').replace(/<\/style/gi, ''),
    head: safe(bundle(join(SRC, 'lang.mjs'))),
    main: safe(bundle(join(SRC, 'main.mjs'))),
  };
  let out = tpl;
  for (const [k, v] of Object.entries(parts)) {
    const mark = `<!--rv:${k}-->`;
    if (!out.includes(mark)) throw new Error(`index.html lacks ${mark}`);
    out = out.replace(mark, () => v);
  }
  return out;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const out = process.argv[2];
  if (!out) {
    console.error('usage: node join.mjs <out.html>');
    process.exit(2);
  }
  try {
    writeFileSync(out, joinPage());
  } catch (e) {
    console.error(`join.mjs: ${e.message}`);
    process.exit(1);
  }
}
