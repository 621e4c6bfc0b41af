// The dashboard's edge totals: the "Global Network" box sums the edge map
// data at load and every 15 s. The charts and top tables are drawn by the
// shared script from their data-feed elements.
(function () {
  'use strict';

  function setText(id, text) {
    var el = document.getElementById(id);
    if (el) el.textContent = text;
  }

  function drawTotals(markers) {
    if (!Array.isArray(markers)) return;
    var attacks = 0, inbound = 0, outbound = 0;
    markers.forEach(function (m) {
      attacks += Number(m.attacks) || 0;
      inbound += Number(m.inbound_gbps) || 0;
      outbound += Number(m.outbound_gbps) || 0;
    });
    setText('global-edges', String(markers.length));
    setText('global-attacks', String(attacks));
    setText('global-inbound', window.Torvane.formatGbps(inbound, 1) + ' Gbps');
    setText('global-outbound', window.Torvane.formatGbps(outbound, 1) + ' Gbps');
  }

  function init() {
    var box = document.getElementById('global-network');
    if (!box) return;
    var url = box.getAttribute('data-feed');
    if (!url || url.charAt(0) !== '/') return;
    var interval = parseInt(box.getAttribute('data-interval'), 10) || 15000;
    var load = function () {
      fetch(url, { credentials: 'same-origin', headers: { 'Accept': 'application/json' } })
        .then(function (res) { return res.ok ? res.json() : null; })
        .then(function (data) { if (data) drawTotals(data); })
        .catch(function () { /* the next tick tries again */ });
    };
    load();
    setInterval(load, interval);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
