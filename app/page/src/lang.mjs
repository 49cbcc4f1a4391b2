// The language script: runs in the head before the page's main script, which writes English;
// it translates what the page shows, now and whenever the page changes it.
import { LANGS, LANG_NAMES, pickLang, translate } from './texts.mjs';

function stored(key) {
  try { return localStorage.getItem(key); } catch (e) { return null; }
}

const query = new URLSearchParams(location.search).get('lang');
const lang = pickLang(query, stored('ruvostream.lang'), navigator.languages || [navigator.language]);
document.documentElement.lang = lang;

const ATTRS = ['placeholder', 'title', 'aria-label'];

// Chat lines and logs are the listeners' own words: never translated.
function excluded(node) {
  for (let n = node; n; n = n.parentNode) {
    if (n.nodeType !== 1) continue;
    const tag = n.tagName;
    if (tag === 'SCRIPT' || tag === 'STYLE' || tag === 'TEXTAREA') return true;
    if (n.id === 'chatLog' || n.id === 'log') return true;
    if (n.classList && n.classList.contains('msg')) return true;
  }
  return false;
}

function doText(t) {
  const v = translate(t.nodeValue, lang);
  if (v !== t.nodeValue) t.nodeValue = v;
}

function doAttrs(e) {
  for (const a of ATTRS) {
    const v = e.getAttribute(a);
    if (v) { const w = translate(v, lang); if (w !== v) e.setAttribute(a, w); }
  }
}

function walk(root) {
  if (excluded(root)) return;
  if (root.nodeType === 3) { doText(root); return; }
  if (root.nodeType !== 1) return;
  const it = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, {
    acceptNode: (n) => (n.nodeType === 1 && (excluded(n)) ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT),
  });
  for (let n = it.currentNode; n; n = it.nextNode()) {
    if (n.nodeType === 3) doText(n); else doAttrs(n);
  }
}

function addMenu() {
  const links = document.getElementById('links');
  if (!links) return;
  const sel = document.createElement('select');
  sel.setAttribute('aria-label', 'Language');
  LANGS.forEach((code, i) => {
    const o = document.createElement('option');
    o.value = code;
    o.textContent = LANG_NAMES[i];
    o.selected = code === lang;
    sel.appendChild(o);
  });
  sel.addEventListener('change', () => {
    try { localStorage.setItem('ruvostream.lang', sel.value); } catch (e) { /* no storage */ }
    location.reload();
  });
  links.appendChild(document.createTextNode(' · '));
  links.appendChild(sel);
}

document.addEventListener('DOMContentLoaded', () => {
  addMenu();
  if (lang === 'en') return;
  walk(document.body);
  new MutationObserver((list) => {
    for (const m of list) {
      if (m.type === 'childList') m.addedNodes.forEach(walk);
      else if (m.type === 'characterData') { if (!excluded(m.target)) doText(m.target); }
      else if (m.type === 'attributes') { if (!excluded(m.target)) doAttrs(m.target); }
    }
  }).observe(document.documentElement, { childList: true, subtree: true, characterData: true,
    attributes: true, attributeFilter: ATTRS });
});
