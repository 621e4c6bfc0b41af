// The edge network's world map: markers from the edge map data at load
// and every 30 s, pop-ups built as text nodes, and the totals tiles.
(function () {
  'use strict';

  var STATUS_COLORS = { local: '#3b82f6', online: '#22c55e', offline: '#ef4444' };

  function setText(id, text) {
    var el = document.getElementById(id);
    if (el) el.textContent = text;
  }

  function line(parent, label, value) {
    var row = document.createElement('div');
    if (label) {
      var b = document.createElement('span');
      b.className = 'font-semibold';
      b.textContent = label + ' ';
      row.appendChild(b);
    }
    row.appendChild(document.createTextNode(value));
    parent.appendChild(row);
  }

  function popupOf(m) {
    var box = document.createElement('div');
    var title = document.createElement('div');
    title.className = 'font-semibold';
    title.textContent = String(m.name);
    box.appendChild(title);
    line(box, 'Region:', String(m.region || ''));
    line(box, 'DC:', String(m.datacenter || ''));
    line(box, 'Version:', String(m.version || ''));
    line(box, 'Bandwidth:', window.Torvane.formatGbps(m.inbound_gbps, 1) + ' / ' +
      window.Torvane.formatGbps(m.outbound_gbps, 1) + ' Gbps');
    line(box, 'Attacks:', String(Number(m.attacks) || 0));
    line(box, 'Routers:', String(m.routers || '0'));
    return box;
  }

  function init() {
    var el = document.getElementById('edge-map');
    if (!el || typeof window.L !== 'object') return;
    var L = window.L;
    var map = L.map(el, { center: [30, 0], zoom: 2, maxZoom: 18 });
    L.tileLayer('https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png', {
      maxZoom: 18,
      attribution: '&copy; <a href="https://www.openstreetmap.org/copyright">OpenStreetMap</a>'
    }).addTo(map);
    var layer = L.layerGroup().addTo(map);

    var draw = function (markers) {
      if (!Array.isArray(markers)) return;
      layer.clearLayers();
      var attacks = 0, inbound = 0, outbound = 0, points = [];
      markers.forEach(function (m) {
        var lat = Number(m.lat), lng = Number(m.lng);
        attacks += Number(m.attacks) || 0;
        inbound += Number(m.inbound_gbps) || 0;
        outbound += Number(m.outbound_gbps) || 0;
        if (!isFinite(lat) || !isFinite(lng)) return;
        var color = Object.prototype.hasOwnProperty.call(STATUS_COLORS, m.status) ? STATUS_COLORS[m.status] : '#6b7280';
        var marker = L.circleMarker([lat, lng], { radius: 8, color: color, fillColor: color, fillOpacity: 0.8, weight: 2 });
        marker.bindPopup(popupOf(m));
        marker.addTo(layer);
        points.push([lat, lng]);
      });
      setText('total-attacks', String(attacks));
      setText('total-inbound', window.Torvane.formatGbps(inbound, 1));
      setText('total-outbound', window.Torvane.formatGbps(outbound, 1));
      if (points.length > 1) map.fitBounds(L.latLngBounds(points).pad(0.2));
      else if (points.length === 1) map.setView(points[0], 5);
    };

    var url = el.getAttribute('data-feed');
    var interval = parseInt(el.getAttribute('data-interval'), 10) || 30000;
    var load = function () {
      fetch(url, { credentials: 'same-origin', headers: { 'Accept': 'application/json' } })
        .then(function (res) {
          if (!res.ok) throw new Error('edge map data: HTTP ' + res.status);
          return res.json();
        })
        .then(draw)
        .catch(function (e) { console.warn('edge map data fetch failed', e); });
    };
    if (url && url.charAt(0) === '/') {
      load();
      setInterval(load, interval);
    }
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
