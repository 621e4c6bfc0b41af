// The traffic map: one circle per located country, drawn from the page's
// embedded list at load and refreshed from the geo traffic feed every 5 s;
// tooltips, pop-ups and the table are built from text nodes.
(function () {
  'use strict';

  function shortCount(n) {
    n = Number(n) || 0;
    if (n >= 1e9) return (n / 1e9).toFixed(1) + 'G';
    if (n >= 1e6) return (n / 1e6).toFixed(1) + 'M';
    if (n >= 1e3) return (n / 1e3).toFixed(1) + 'K';
    return String(Math.round(n));
  }

  function bandwidth(bps) {
    bps = Number(bps) || 0;
    if (bps >= 1e9) return (bps / 1e9).toFixed(2) + ' Gbps';
    if (bps >= 1e6) return (bps / 1e6).toFixed(2) + ' Mbps';
    if (bps >= 1e3) return (bps / 1e3).toFixed(2) + ' Kbps';
    return Math.round(bps) + ' bps';
  }

  function colorOf(ratio) {
    if (ratio > 0.7) return '#ef4444';
    if (ratio > 0.4) return '#f59e0b';
    if (ratio > 0.15) return '#3b82f6';
    return '#22c55e';
  }

  function el(tag, className, text) {
    var e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function countryTitle(c) {
    return String(c.country_name || '') + ' (' + String(c.country_code || '') + ')';
  }

  function detailOf(c) {
    var box = el('div');
    box.appendChild(el('div', 'font-semibold', countryTitle(c)));
    box.appendChild(el('div', '', 'Flows: ' + shortCount(c.flow_count)));
    box.appendChild(el('div', '', 'Packets: ' + shortCount(c.packets)));
    box.appendChild(el('div', '', 'PPS: ' + shortCount(c.pps)));
    box.appendChild(el('div', '', 'Bandwidth: ' + bandwidth(c.bps)));
    (Array.isArray(c.top_asns) ? c.top_asns : []).slice(0, 3).forEach(function (a) {
      var org = String(a.asn_org || '').slice(0, 25);
      box.appendChild(el('div', '', 'AS' + String(Number(a.asn) || 0) + ' (' + org + ')'));
    });
    (Array.isArray(c.top_ips) ? c.top_ips : []).slice(0, 3).forEach(function (t) {
      box.appendChild(el('div', '', String(t.ip || '')));
    });
    return box;
  }

  function badge(text, title) {
    var b = el('span', 'mr-1 rounded bg-gray-700 px-1.5 py-0.5 text-xs', text);
    if (title) b.title = title;
    return b;
  }

  function rebuildTable(list) {
    var body = document.getElementById('tm-rows');
    if (!body) return;
    body.textContent = '';
    list.forEach(function (c) {
      var tr = el('tr', 'border-t border-gray-700');
      tr.setAttribute('data-country', String(c.country_code || ''));
      tr.appendChild(el('td', '', countryTitle(c)));
      tr.appendChild(el('td', '', shortCount(c.flow_count)));
      tr.appendChild(el('td', '', shortCount(c.packets)));
      tr.appendChild(el('td', '', bandwidth(c.bps)));
      tr.appendChild(el('td', '', shortCount(c.pps)));
      var asns = el('td');
      (Array.isArray(c.top_asns) ? c.top_asns : []).forEach(function (a) {
        asns.appendChild(badge('AS' + String(Number(a.asn) || 0), String(a.asn_org || '')));
      });
      tr.appendChild(asns);
      var ips = el('td');
      (Array.isArray(c.top_ips) ? c.top_ips : []).forEach(function (t) {
        var tip = 'AS' + String(Number(t.asn) || 0) + (t.asn_org ? ' ' + String(t.asn_org) : '');
        ips.appendChild(badge(String(t.ip || ''), tip));
      });
      tr.appendChild(ips);
      body.appendChild(tr);
    });
  }

  function init() {
    var mapEl = document.getElementById('traffic-map');
    if (!mapEl || typeof window.L !== 'object') return;
    var L = window.L;
    var map = L.map(mapEl, { center: [30, 0], zoom: 2, minZoom: 2, maxZoom: 8 });
    L.tileLayer('https://{s}.basemaps.cartocdn.com/dark_all/{z}/{x}/{y}{r}.png', {
      minZoom: 2,
      maxZoom: 8,
      attribution: '<a href="https://carto.com/attributions">CARTO</a> | <a href="https://db-ip.com">DB-IP</a>'
    }).addTo(map);
    var circles = {};

    var draw = function (list, withTable) {
      if (!Array.isArray(list) || list.length === 0) return;
      var flows = 0, maxPackets = 0;
      list.forEach(function (c) {
        flows += Number(c.flow_count) || 0;
        maxPackets = Math.max(maxPackets, Number(c.packets) || 0);
      });
      var countries = document.getElementById('tm-countries');
      if (countries) countries.textContent = String(list.length);
      var total = document.getElementById('tm-flows');
      if (total) total.textContent = shortCount(flows);
      var seen = {};
      list.forEach(function (c) {
        var code = String(c.country_code || '');
        var lat = Number(c.latitude) || 0, lng = Number(c.longitude) || 0;
        if (lat === 0 && lng === 0) return;
        seen[code] = true;
        var ratio = maxPackets > 0 ? (Number(c.packets) || 0) / maxPackets : 0;
        var radius = Math.min(40, Math.max(8, Math.sqrt(ratio) * 40));
        var style = { radius: radius, color: colorOf(ratio), fillColor: colorOf(ratio), fillOpacity: 0.35, weight: 1, opacity: 0.8 };
        var circle = Object.prototype.hasOwnProperty.call(circles, code) ? circles[code] : null;
        if (circle) {
          circle.setLatLng([lat, lng]);
          circle.setStyle(style);
          circle.setRadius(radius);
          circle.setTooltipContent(detailOf(c));
          circle.setPopupContent(detailOf(c));
        } else {
          circle = L.circleMarker([lat, lng], style);
          circle.bindTooltip(detailOf(c));
          circle.bindPopup(detailOf(c), { autoClose: false, closeOnClick: false });
          circle.addTo(map);
          circles[code] = circle;
        }
      });
      Object.keys(circles).forEach(function (code) {
        if (!seen[code]) {
          map.removeLayer(circles[code]);
          delete circles[code];
        }
      });
      if (withTable) rebuildTable(list);
    };

    var embedded = [];
    try {
      embedded = JSON.parse(mapEl.getAttribute('data-countries') || '[]');
    } catch (e) {
      embedded = [];
    }
    draw(embedded, false);

    var url = mapEl.getAttribute('data-feed');
    var interval = parseInt(mapEl.getAttribute('data-interval'), 10) || 5000;
    if (!url || url.charAt(0) !== '/') return;
    setInterval(function () {
      fetch(url, { credentials: 'same-origin', headers: { 'Accept': 'application/json' } })
        .then(function (res) {
          if (!res.ok) throw new Error('geo traffic: HTTP ' + res.status);
          return res.json();
        })
        .then(function (list) { draw(list, true); })
        .catch(function (e) { console.warn('geo traffic fetch failed', e); });
    }, interval);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
