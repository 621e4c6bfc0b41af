// The console's shared browser script: toasts, the top-bar search, the
// navigation state, the CSRF header of HTMX requests, copy buttons,
// confirmations and dialogs, and the dashboard's canvas charts.
//
// Safety: nothing here builds markup from data. Texts are set with
// textContent; data comes from data-* attributes or JSON feeds; a toast
// shows only a message the node itself put on the page, never a text
// someone put in a link.
(function () {
  'use strict';

  // ---- toasts ------------------------------------------------------------------

  function showToast(text, kind) {
    var box = document.getElementById('toast-container');
    if (!box) return;
    var toast = document.createElement('div');
    toast.className = 'toast ' + (kind === 'error' ? 'toast-error' : 'toast-success');
    toast.setAttribute('role', kind === 'error' ? 'alert' : 'status');
    toast.textContent = text;
    var remove = function () {
      if (toast.parentNode) toast.parentNode.removeChild(toast);
    };
    toast.addEventListener('click', remove);
    setTimeout(remove, 5000);
    box.appendChild(toast);
  }

  function toastsFromQuery() {
    var url;
    try {
      url = new URL(window.location.href);
    } catch (e) {
      return;
    }
    // The link carries only a code; the node put the text it stands for
    // (when it made that code for this session) on the toast container.
    var box = document.getElementById('toast-container');
    var changed = false;
    ['success', 'error'].forEach(function (kind) {
      var text = box ? box.getAttribute('data-toast-' + kind) : null;
      if (text) showToast(text, kind);
      if (url.searchParams.get(kind) === null) return;
      url.searchParams.delete(kind);
      changed = true;
    });
    if (changed && window.history && window.history.replaceState) {
      window.history.replaceState(null, '', url.pathname + url.search + url.hash);
    }
  }

  // ---- navigation sections --------------------------------------------------------

  var NAV_KEY = 'nav-state';

  function readNavState() {
    try {
      var v = JSON.parse(window.localStorage.getItem(NAV_KEY) || '{}');
      return v && typeof v === 'object' ? v : {};
    } catch (e) {
      return {};
    }
  }

  function writeNavState(state) {
    try {
      window.localStorage.setItem(NAV_KEY, JSON.stringify(state));
    } catch (e) {
      // Storage may be off; the sections still toggle.
    }
  }

  function initNav() {
    var state = readNavState();
    var sections = document.querySelectorAll('.nav-section[data-section]');
    Array.prototype.forEach.call(sections, function (section) {
      var name = section.getAttribute('data-section');
      var holdsActive = section.querySelector('.nav-link.active') !== null;
      if (!holdsActive && state[name] === 'c') section.classList.add('collapsed');
      var header = section.querySelector('[data-nav-toggle]');
      if (!header) return;
      header.addEventListener('click', function () {
        section.classList.toggle('collapsed');
        var all = readNavState();
        Array.prototype.forEach.call(sections, function (s) {
          all[s.getAttribute('data-section')] = s.classList.contains('collapsed') ? 'c' : 'o';
        });
        writeNavState(all);
      });
    });
  }

  // ---- top-bar search --------------------------------------------------------------

  function searchInput() { return document.getElementById('topbar-search-input'); }
  function searchDropdown() { return document.getElementById('topbar-search-dropdown'); }

  function hideDropdown() {
    var d = searchDropdown();
    if (d) d.classList.add('hidden');
  }

  function typingTarget(el) {
    if (!el) return false;
    var tag = el.tagName;
    return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || el.isContentEditable;
  }

  function initSearch() {
    document.addEventListener('keydown', function (ev) {
      var input = searchInput();
      if (!input) return;
      var ctrlK = (ev.ctrlKey || ev.metaKey) && (ev.key === 'k' || ev.key === 'K');
      var slash = ev.key === '/' && !typingTarget(document.activeElement) &&
        String(window.getSelection ? window.getSelection() : '') === '';
      if (ctrlK || slash) {
        ev.preventDefault();
        input.focus();
        input.select();
        return;
      }
      if (ev.key === 'Escape' && document.activeElement === input) {
        hideDropdown();
        input.blur();
      }
    });
    document.addEventListener('click', function (ev) {
      var area = document.getElementById('topbar-search');
      if (area && !area.contains(ev.target)) hideDropdown();
    });
    document.body.addEventListener('htmx:afterSwap', function (ev) {
      var d = searchDropdown();
      var input = searchInput();
      if (!d || !input || ev.target !== d) return;
      if (input.value.trim() !== '') {
        d.classList.remove('hidden');
      } else {
        d.classList.add('hidden');
      }
    });
  }

  // ---- HTMX: CSRF header, 401 -----------------------------------------------------

  function csrfToken() {
    var meta = document.querySelector('meta[name="csrf-token"]');
    return meta ? meta.getAttribute('content') || '' : '';
  }

  function initHTMX() {
    document.body.addEventListener('htmx:configRequest', function (ev) {
      var token = csrfToken();
      if (token && ev.detail && ev.detail.headers) ev.detail.headers['X-CSRF-Token'] = token;
    });
    document.body.addEventListener('htmx:responseError', function (ev) {
      if (ev.detail && ev.detail.xhr && ev.detail.xhr.status === 401) window.location.href = '/login';
    });
    document.body.addEventListener('htmx:beforeSwap', function (ev) {
      if (ev.detail && ev.detail.xhr && ev.detail.xhr.status === 401) {
        ev.detail.shouldSwap = false;
        window.location.href = '/login';
      }
    });
  }

  // ---- copy, confirm, dialogs, bars --------------------------------------------------

  function copyToClipboard(text, button) {
    var done = function () {
      if (!button) return;
      var before = button.textContent;
      button.textContent = 'Copied!';
      button.classList.add('copy-success');
      setTimeout(function () {
        button.textContent = before;
        button.classList.remove('copy-success');
      }, 2000);
    };
    var fallback = function () {
      var area = document.createElement('textarea');
      area.value = text;
      area.setAttribute('readonly', '');
      area.style.position = 'fixed';
      area.style.opacity = '0';
      document.body.appendChild(area);
      area.select();
      try {
        document.execCommand('copy');
      } catch (e) {
        // Nothing more to try; the text stays selectable on the page.
      }
      document.body.removeChild(area);
      done();
    };
    if (navigator.clipboard && window.isSecureContext) {
      navigator.clipboard.writeText(text).then(done, fallback);
    } else {
      fallback();
    }
  }

  function initWidgets() {
    document.addEventListener('click', function (ev) {
      var copy = ev.target.closest && ev.target.closest('[data-copy-target]');
      if (copy) {
        var src = document.getElementById(copy.getAttribute('data-copy-target'));
        if (src) copyToClipboard(src.textContent, copy);
        return;
      }
      var open = ev.target.closest && ev.target.closest('[data-open-dialog]');
      if (open) {
        var dlg = document.getElementById(open.getAttribute('data-open-dialog'));
        if (dlg && dlg.showModal) dlg.showModal();
        return;
      }
      var close = ev.target.closest && ev.target.closest('[data-close-dialog]');
      if (close) {
        var d = document.getElementById(close.getAttribute('data-close-dialog'));
        if (d && d.close) d.close();
      }
    });
    document.addEventListener('submit', function (ev) {
      var form = ev.target;
      var question = form.getAttribute && form.getAttribute('data-confirm');
      if (question && !window.confirm(question)) ev.preventDefault();
    }, true);
    applyDataStyles(document);
    // Fragments swapped in later carry their bars and colours the same way.
    document.body.addEventListener('htmx:load', function (ev) { applyDataStyles(ev.target); });
  }

  // The pages' policy allows no inline style, so templates give a bar's
  // width (data-bar-percent) and a chip's colours (data-bg, data-fg) as
  // data, applied here through the element's style object.
  var colourPattern = /^#[0-9a-fA-F]{3,8}$/;

  function applyDataStyles(root) {
    if (!root || !root.querySelectorAll) return;
    var els = Array.prototype.slice.call(root.querySelectorAll('[data-bar-percent], [data-bg], [data-fg]'));
    if (root.matches && root.matches('[data-bar-percent], [data-bg], [data-fg]')) els.push(root);
    els.forEach(function (el) {
      var pct = parseFloat(el.getAttribute('data-bar-percent'));
      if (!isNaN(pct)) el.style.width = Math.max(0, Math.min(100, pct)) + '%';
      var bg = el.getAttribute('data-bg');
      if (bg && colourPattern.test(bg)) el.style.backgroundColor = bg;
      var fg = el.getAttribute('data-fg');
      if (fg && colourPattern.test(fg)) el.style.color = fg;
    });
  }

  // ---- formatters --------------------------------------------------------------------

  function formatPktCount(n) {
    if (n >= 1e9) return (n / 1e9).toFixed(1) + 'G';
    if (n >= 1e6) return (n / 1e6).toFixed(1) + 'M';
    if (n >= 1e3) return (n / 1e3).toFixed(1) + 'K';
    return String(Math.round(n));
  }

  // A rate with `decimals` decimals, or, when that would round a rate that
  // flows to nothing, with two significant digits (0.034, 0.0012): traffic
  // that flows never reads 0. The node's pages follow the same rule.
  function formatFigure(v, decimals) {
    v = Number(v) || 0;
    if (v <= 0 || v >= Math.pow(10, -decimals)) return v.toFixed(decimals);
    var more = Math.min(12, 1 - Math.floor(Math.log10(v)));
    var text = v.toFixed(more);
    // Trailing zeros beyond the usual decimals say nothing.
    while (more > decimals && text.charAt(text.length - 1) === '0') {
      text = text.slice(0, -1);
      more--;
    }
    return text.charAt(text.length - 1) === '.' ? text.slice(0, -1) : text;
  }

  function formatGbps(gbps, decimals) {
    return formatFigure(gbps, decimals === undefined ? 1 : decimals);
  }

  function formatBps(n) {
    if (n >= 1e9) return formatFigure(n / 1e9, 1) + ' Gbps';
    if (n >= 1e6) return formatFigure(n / 1e6, 1) + ' Mbps';
    if (n >= 1e3) return formatFigure(n / 1e3, 1) + ' Kbps';
    return formatFigure(n, 0) + ' bps';
  }

  function formatPps(n) {
    if (n >= 1e6) return (n / 1e6).toFixed(1) + 'M';
    if (n >= 1e3) return (n / 1e3).toFixed(1) + 'K';
    return String(Math.round(n));
  }

  var SERVICE_BADGES = {
    generic: 'badge-generic', web: 'badge-web', game: 'badge-game', dns: 'badge-dns',
    voip: 'badge-voip', mail: 'badge-mail', streaming: 'badge-streaming'
  };

  function serviceBadgeClass(type) {
    return Object.prototype.hasOwnProperty.call(SERVICE_BADGES, type) ? SERVICE_BADGES[type] : 'badge-generic';
  }

  // ---- charts ------------------------------------------------------------------------

  function canvasContext(canvas) {
    var ctx = canvas.getContext && canvas.getContext('2d');
    if (!ctx) return null;
    var width = canvas.clientWidth || canvas.width;
    if (width && canvas.width !== width) canvas.width = width;
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    return ctx;
  }

  // Five grid lines at distinct round values: the step is 1, 2 or 5 times a
  // power of ten, so that four steps cover the scale's maximum, and the
  // labels carry as many decimals as the step needs (at least one).
  function chartTicks(max) {
    var raw = max / 4;
    var power = Math.pow(10, Math.floor(Math.log10(raw)));
    var step = power * 10;
    [1, 2, 5].some(function (m) {
      if (m * power >= raw * (1 - 1e-9)) {
        step = m * power;
        return true;
      }
      return false;
    });
    var decimals = Math.max(1, -Math.floor(Math.log10(step) + 1e-9));
    var ticks = [];
    for (var i = 0; i <= 4; i++) ticks.push({ value: step * i, label: (step * i).toFixed(decimals) });
    return ticks;
  }

  function pad2(n) { return (n < 10 ? '0' : '') + n; }

  // A point's time on the clock of the node's other pages (UTC): hours and
  // minutes, with seconds when the chart spans less than five minutes.
  function clockLabel(unixSeconds, withSeconds) {
    var d = new Date(unixSeconds * 1000);
    var text = pad2(d.getUTCHours()) + ':' + pad2(d.getUTCMinutes());
    return withSeconds ? text + ':' + pad2(d.getUTCSeconds()) : text;
  }

  var CHART_IN = { stroke: '#3b82f6', fill: 'rgba(59,130,246,0.12)' };
  var CHART_OUT = { stroke: '#22c55e', fill: 'rgba(34,197,94,0.12)' };

  function renderBandwidthChart(canvas, points) {
    var ctx = canvasContext(canvas);
    if (!ctx || !points || points.length === 0) return;
    var w = canvas.width, h = canvas.height;
    var max = 0.1;
    points.forEach(function (p) { max = Math.max(max, p.in || 0, p.out || 0); });
    max *= 1.15;
    var ticks = chartTicks(max);
    var top = ticks[ticks.length - 1].value;

    ctx.font = '11px sans-serif';
    ctx.textBaseline = 'middle';
    var labelWidth = 0;
    ticks.forEach(function (t) { labelWidth = Math.max(labelWidth, ctx.measureText(t.label).width); });
    // The axis title stands on its own, turned along the axis, left of the
    // tick labels.
    var titleBand = 16;
    var left = titleBand + labelWidth + 8, right = 10, topPad = 10, bottom = 22;
    var plotW = Math.max(1, w - left - right), plotH = Math.max(1, h - topPad - bottom);
    var yOf = function (v) { return topPad + plotH - (plotH * (v || 0)) / top; };

    ctx.strokeStyle = '#374151';
    ctx.fillStyle = '#9ca3af';
    ctx.lineWidth = 1;
    ctx.textAlign = 'right';
    ticks.forEach(function (t) {
      var y = Math.round(yOf(t.value)) + 0.5;
      ctx.beginPath();
      ctx.moveTo(left, y);
      ctx.lineTo(w - right, y);
      ctx.stroke();
      ctx.fillText(t.label, left - 6, y);
    });
    ctx.save();
    ctx.translate(10, topPad + plotH / 2);
    ctx.rotate(-Math.PI / 2);
    ctx.textAlign = 'center';
    ctx.fillText('Gbps', 0, 0);
    ctx.restore();

    // Points stand at their own times, so a gap in the polling shows.
    var t0 = points[0].t || 0, t1 = points[points.length - 1].t || 0;
    var span = t1 - t0;
    var xOf = function (t) { return span > 0 ? left + (plotW * ((t || 0) - t0)) / span : left + plotW / 2; };

    var withSeconds = span < 300;
    var xLabels = [];
    var lastRight = -Infinity;
    ctx.textBaseline = 'top';
    var slots = span > 0 ? 4 : 0;
    for (var i = 0; i <= slots; i++) {
      var t = span > 0 ? t0 + (span * i) / slots : t0;
      var label = clockLabel(Math.round(t), withSeconds);
      if (xLabels.length && xLabels[xLabels.length - 1] === label) continue;
      var x = xOf(t);
      var width = ctx.measureText(label).width;
      var align = i === 0 && span > 0 ? 'left' : (i === slots && span > 0 ? 'right' : 'center');
      var from = align === 'left' ? x : (align === 'right' ? x - width : x - width / 2);
      if (from < lastRight + 8) continue;
      ctx.textAlign = align;
      ctx.fillText(label, x, topPad + plotH + 6);
      lastRight = from + width;
      xLabels.push(label);
    }

    var line = function (key, colours) {
      ctx.beginPath();
      points.forEach(function (p, idx) {
        if (idx === 0) ctx.moveTo(xOf(p.t), yOf(p[key]));
        else ctx.lineTo(xOf(p.t), yOf(p[key]));
      });
      if (points.length === 1) ctx.lineTo(xOf(points[0].t) + 1, yOf(points[0][key]));
      ctx.strokeStyle = colours.stroke;
      ctx.lineWidth = 2;
      ctx.stroke();
      ctx.lineTo(xOf(points[points.length - 1].t), topPad + plotH);
      ctx.lineTo(xOf(points[0].t), topPad + plotH);
      ctx.closePath();
      ctx.fillStyle = colours.fill;
      ctx.fill();
    };
    line('out', CHART_OUT);
    line('in', CHART_IN);

    // What the drawing says, for assistive technology (and the page's tests).
    canvas.setAttribute('data-y-ticks', ticks.map(function (t) { return t.label; }).join(' '));
    canvas.setAttribute('data-x-ticks', xLabels.join(' '));
    canvas.setAttribute('aria-label', 'Traffic in Gbps from ' + xLabels[0] + ' to ' + xLabels[xLabels.length - 1] +
      ', axis 0 to ' + ticks[ticks.length - 1].label);
  }

  function renderProtocolPie(canvas, entries, legend) {
    var ctx = canvasContext(canvas);
    if (!ctx) return;
    canvas.width = 200;
    canvas.height = 200;
    entries = entries || [];
    var total = 0;
    entries.forEach(function (e) { total += e.packets || 0; });
    var cx = 100, cy = 100, outer = 80, inner = 50;
    if (total === 0) {
      ctx.beginPath();
      ctx.arc(cx, cy, outer, 0, 2 * Math.PI);
      ctx.arc(cx, cy, inner, 0, 2 * Math.PI, true);
      ctx.fillStyle = '#374151';
      ctx.fill();
      ctx.fillStyle = '#9ca3af';
      ctx.font = '13px sans-serif';
      ctx.textAlign = 'center';
      ctx.fillText('No data', cx, cy + 4);
    } else {
      var start = -Math.PI / 2;
      entries.forEach(function (e) {
        var angle = (2 * Math.PI * (e.packets || 0)) / total;
        ctx.beginPath();
        ctx.arc(cx, cy, outer, start, start + angle);
        ctx.arc(cx, cy, inner, start + angle, start, true);
        ctx.closePath();
        ctx.fillStyle = /^#[0-9a-fA-F]{6}$/.test(e.color) ? e.color : '#6b7280';
        ctx.fill();
        start += angle;
      });
      ctx.fillStyle = '#f3f4f6';
      ctx.textAlign = 'center';
      ctx.font = 'bold 16px sans-serif';
      ctx.fillText(formatPktCount(total), cx, cy);
      ctx.font = '11px sans-serif';
      ctx.fillStyle = '#9ca3af';
      ctx.fillText('packets', cx, cy + 16);
    }
    if (!legend) return;
    legend.textContent = '';
    entries.forEach(function (e) {
      var row = document.createElement('div');
      row.className = 'flex justify-between';
      var name = document.createElement('span');
      name.textContent = e.name;
      var share = document.createElement('span');
      share.textContent = total > 0 ? ((100 * (e.packets || 0)) / total).toFixed(1) + '%' : '0.0%';
      row.appendChild(name);
      row.appendChild(share);
      legend.appendChild(row);
    });
  }

  function renderTopTable(container, rows, type) {
    container.textContent = '';
    rows = (rows || []).slice(0, 8);
    if (rows.length === 0) {
      var empty = document.createElement('div');
      empty.className = 'text-gray-500 text-sm';
      empty.textContent = 'No data';
      container.appendChild(empty);
      return;
    }
    rows.forEach(function (r) {
      var row = document.createElement('div');
      row.className = 'top-row';
      var ip = document.createElement('span');
      ip.className = 'ip';
      ip.textContent = r.ip;
      row.appendChild(ip);
      var mid = document.createElement('span');
      if (type === 'dest') {
        mid.className = serviceBadgeClass(r.service_type);
        mid.textContent = r.service_type || 'generic';
      } else {
        mid.className = 'text-gray-400';
        mid.textContent = r.country || '';
      }
      row.appendChild(mid);
      var rate = document.createElement('span');
      rate.className = 'rate';
      rate.textContent = formatBps(type === 'dest' ? r.inbound_bps || 0 : r.bps || 0);
      row.appendChild(rate);
      container.appendChild(row);
    });
  }

  function poll(el, draw) {
    var url = el.getAttribute('data-feed');
    if (!url || url.charAt(0) !== '/') return;
    var interval = parseInt(el.getAttribute('data-interval'), 10) || 10000;
    var load = function () {
      fetch(url, { credentials: 'same-origin', headers: { 'Accept': 'application/json' } })
        .then(function (res) {
          if (res.status === 401) {
            window.location.href = '/login';
            return null;
          }
          return res.ok ? res.json() : undefined;
        })
        // A failed fetch leaves the last drawing until the next tick.
        .then(function (data) { if (data !== undefined) draw(data || []); })
        .catch(function () {});
    };
    load();
    setInterval(load, interval);
  }

  function initCharts() {
    Array.prototype.forEach.call(document.querySelectorAll('canvas[data-chart][data-feed]'), function (canvas) {
      var kind = canvas.getAttribute('data-chart');
      var legend = document.getElementById(canvas.getAttribute('data-legend') || '');
      poll(canvas, function (data) {
        if (kind === 'bandwidth') renderBandwidthChart(canvas, data);
        else if (kind === 'pie') renderProtocolPie(canvas, data, legend);
      });
    });
    Array.prototype.forEach.call(document.querySelectorAll('[data-table][data-feed]'), function (el) {
      var type = el.getAttribute('data-table');
      poll(el, function (data) { renderTopTable(el, data, type); });
    });
  }

  window.Torvane = {
    showToast: showToast,
    copyToClipboard: copyToClipboard,
    renderBandwidthChart: renderBandwidthChart,
    renderProtocolPie: renderProtocolPie,
    renderTopTable: renderTopTable,
    formatPktCount: formatPktCount,
    formatBps: formatBps,
    formatGbps: formatGbps,
    formatPps: formatPps,
    serviceBadgeClass: serviceBadgeClass
  };
  window.copyToClipboard = copyToClipboard;
  window.renderBandwidthChart = renderBandwidthChart;
  window.renderProtocolPie = renderProtocolPie;
  window.renderTopTable = renderTopTable;
  window.formatPktCount = formatPktCount;
  window.formatBps = formatBps;
  window.formatPps = formatPps;

  function init() {
    toastsFromQuery();
    initNav();
    initSearch();
    initHTMX();
    initWidgets();
    initCharts();
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', init);
  } else {
    init();
  }
})();
