// Emoji in our texts become line icons drawn here, so the page looks the same whatever emoji font
// the system has. Icons are built as SVG elements, never from markup strings.
(function () {
  const SVG = 'http://www.w3.org/2000/svg';
  // Each icon: a list of [element, attributes] on a 24 × 24 grid, stroked in the text colour.
  const ICONS = {
    '💬': [['path', { d: 'M4 5h16v11H9l-5 4z' }]],
    '🔗': [['path', { d: 'M10 14a4 4 0 0 0 6 0l3-3a4 4 0 0 0-6-6l-1 1' }], ['path', { d: 'M14 10a4 4 0 0 0-6 0l-3 3a4 4 0 0 0 6 6l1-1' }]],
    '✕': [['path', { d: 'M6 6l12 12M18 6L6 18' }]],
    '🔒': [['rect', { x: 5, y: 11, width: 14, height: 9, rx: 1 }], ['path', { d: 'M8 11V8a4 4 0 0 1 8 0v3' }]],
    '🔓': [['rect', { x: 5, y: 11, width: 14, height: 9, rx: 1 }], ['path', { d: 'M8 11V8a4 4 0 0 1 7.5-2' }]],
    '▲': [['path', { d: 'M6 15l6-6 6 6' }]],
    '▼': [['path', { d: 'M6 9l6 6 6-6' }]],
    '🗑': [['path', { d: 'M5 7h14M9 7V4h6v3M7 7l1 13h8l1-13' }]],
    '⠿': [['path', { d: 'M9 6h.01M15 6h.01M9 12h.01M15 12h.01M9 18h.01M15 18h.01', 'stroke-width': 3 }]],
    '○': [['circle', { cx: 12, cy: 12, r: 8 }]],
    '■': [['rect', { x: 4, y: 4, width: 16, height: 16, rx: 3 }]],
    '▭': [['rect', { x: 3, y: 6, width: 18, height: 12 }], ['path', { d: 'M3 18L21 6' }]],
    '▬': [['rect', { x: 2, y: 7, width: 20, height: 11.25 }]],
    '✂': [['circle', { cx: 6, cy: 18, r: 3 }], ['circle', { cx: 18, cy: 18, r: 3 }], ['path', { d: 'M8 16L18 4M16 16L6 4' }]],
  };
  const pattern = new RegExp('(' + Object.keys(ICONS).join('|') + ')', 'u');

  function makeIcon(ch) {
    const svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('class', 'icon');
    svg.setAttribute('aria-hidden', 'true');
    for (const [tag, attrs] of ICONS[ch]) {
      const el = document.createElementNS(SVG, tag);
      for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
      svg.appendChild(el);
    }
    return svg;
  }

  // Puts `text` into `el`, each known emoji as its icon and everything else as plain text.
  window.setIconText = function setIconText(el, text) {
    const parts = String(text).split(pattern);
    el.replaceChildren(...parts.filter((p) => p !== '').map((p) => (ICONS[p] ? makeIcon(p) : document.createTextNode(p))));
  };

  // Replaces emoji in the text nodes under `root` (our own markup, at start-up).
  window.replaceIcons = function replaceIcons(root) {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    const hits = [];
    for (let n = walker.nextNode(); n; n = walker.nextNode()) if (pattern.test(n.nodeValue)) hits.push(n);
    for (const n of hits) {
      const span = document.createElement('span');
      setIconText(span, n.nodeValue);
      n.replaceWith(...span.childNodes);
    }
  };
  window.makeIcon = makeIcon;
})();
