// The bandwidth list: a click anywhere on an address's row opens its page.
// The link comes from the row's data-href, which the console built; only a
// path of the bandwidth pages is followed.
(function () {
  'use strict';
  document.addEventListener('click', function (ev) {
    var row = ev.target.closest && ev.target.closest('tr[data-href]');
    if (!row || (ev.target.closest && ev.target.closest('a'))) return;
    var href = row.getAttribute('data-href') || '';
    if (href.indexOf('/ui/bandwidth/') === 0) window.location.href = href;
  });
})();
