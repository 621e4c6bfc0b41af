// The configuration page's system actions: replacing the executable and
// restarting the node, with the restart's wait for the node to answer
// again. Texts are set with textContent only.
(function () {
  'use strict';

  function csrfToken() {
    var meta = document.querySelector('meta[name="csrf-token"]');
    return meta ? meta.getAttribute('content') : '';
  }

  function post(url) {
    return fetch(url, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'X-CSRF-Token': csrfToken(), 'Accept': 'application/json' }
    });
  }

  function status(text) {
    var el = document.getElementById('system-action-status');
    if (el) el.textContent = text;
  }

  function updateBinary(button) {
    if (!window.confirm('Download and replace the current binary with the latest version? The service will NOT restart automatically.')) return;
    button.disabled = true;
    status('Downloading update...');
    post('/ui/config/update')
      .then(function (res) { return res.json(); })
      .then(function (body) {
        if (body && body.error) {
          status('Update failed: ' + body.error);
        } else {
          status('Binary updated. Click Restart to apply.');
        }
      })
      .catch(function (err) { status('Update failed: ' + err.message); })
      .then(function () { button.disabled = false; });
  }

  function waitForHealth() {
    var attempts = 0;
    var timer = window.setInterval(function () {
      attempts++;
      fetch('/health', { cache: 'no-store' })
        .then(function (res) {
          if (res.ok) {
            window.clearInterval(timer);
            window.location.href = '/ui/dashboard';
          }
        })
        .catch(function () {});
      if (attempts >= 30) {
        window.clearInterval(timer);
        status('Restart may have failed. Please check the service manually.');
      }
    }, 1000);
  }

  function restartService() {
    if (!window.confirm('Are you sure you want to restart the service? This will briefly interrupt all connections.')) return;
    status('Restarting... waiting for service to come back up.');
    post('/ui/config/restart').then(waitForHealth, waitForHealth);
  }

  document.addEventListener('click', function (ev) {
    var button = ev.target.closest && ev.target.closest('[data-system-action]');
    if (!button) return;
    var action = button.getAttribute('data-system-action');
    if (action === 'update') updateBinary(button);
    if (action === 'restart') restartService();
  });
})();
