// The setup wizard's steps: one panel of the form shown at a time, the
// progress line, the checks before leaving a step and before posting, the
// prefix rows and the review summary. Texts are set with textContent only.
(function () {
  'use strict';

  var STEPS = 6;

  function byId(id) { return document.getElementById(id); }

  function init() {
    var form = byId('setup-form');
    if (!form) return;
    var current = 1;

    function panel(n) { return form.querySelector('.setup-panel[data-step="' + n + '"]'); }

    function mark(input, bad) {
      input.classList.toggle('border-red-500', bad);
      input.classList.toggle('border-gray-700', !bad);
    }

    function passwordsDiffer() {
      var pw = byId('admin_password').value;
      var confirm = byId('admin_password_confirm').value;
      return pw !== '' && confirm !== '' && pw !== confirm;
    }

    function updateMismatch() {
      var pw = byId('admin_password').value;
      var confirm = byId('admin_password_confirm').value;
      // An empty confirmation of a new password differs too once submitted;
      // the note shows while both are filled and differ.
      byId('password-mismatch').classList.toggle('hidden', !passwordsDiffer());
      mark(byId('admin_password_confirm'), pw !== '' && confirm !== '' && pw !== confirm);
    }

    // The first step (of those up to `upTo`) whose entries do not pass, or 0.
    function failingStep(upTo) {
      var name = byId('edge_name');
      if (upTo >= 1 && name.value.trim() === '') return 1;
      if (upTo >= 5) {
        var pw = byId('admin_password').value;
        var confirm = byId('admin_password_confirm').value;
        if (byId('current_password').value === '') return 5;
        if (pw !== '' && pw !== confirm) return 5;
        if (pw !== '' && pw.length < 8) return 5;
      }
      return 0;
    }

    function focusProblem(step) {
      if (step === 1) {
        var name = byId('edge_name');
        mark(name, true);
        name.focus();
      } else if (step === 5) {
        var cur = byId('current_password');
        var pw = byId('admin_password');
        if (cur.value === '') {
          mark(cur, true);
          cur.focus();
        } else if (pw.value !== '' && pw.value.length < 8) {
          mark(pw, true);
          pw.focus();
        } else {
          byId('password-mismatch').classList.remove('hidden');
          mark(byId('admin_password_confirm'), true);
          byId('admin_password_confirm').focus();
        }
      }
    }

    function enabledText(id) { return byId(id).checked ? 'Enabled' : 'Disabled'; }

    function prefixes() {
      var out = [];
      Array.prototype.forEach.call(form.querySelectorAll('input[name="network_prefixes[]"]'), function (input) {
        var v = input.value.trim();
        if (v !== '') out.push(v);
      });
      return out;
    }

    function fillReview() {
      function set(id, text) { byId('review-' + id).textContent = text; }
      ['edge_name', 'region', 'datacenter', 'bgp_asn', 'bgp_router_id', 'bgp_neighbors', 'bgp_hold_time',
        'ipfix_listen_addr', 'ipfix_our_interfaces'].forEach(function (id) {
        set(id, byId(id).value);
      });
      ['bgp_enabled', 'ipfix_enabled', 'detection_enabled', 'auto_mitigate'].forEach(function (id) {
        set(id, enabledText(id));
      });
      var rate = parseInt(byId('ipfix_sampling_rate').value, 10);
      set('ipfix_sampling_rate', rate > 1 ? '1:' + rate : 'None (1:1)');
      var list = prefixes();
      set('network_prefixes', list.length ? list.join(', ') : 'None');
      set('admin_password', byId('admin_password').value !== '' ? 'Will be changed' : 'Not changed');
    }

    function show(n) {
      current = n;
      for (var i = 1; i <= STEPS; i++) panel(i).classList.toggle('hidden', i !== n);
      Array.prototype.forEach.call(document.querySelectorAll('#setup-steps .setup-dot'), function (dot) {
        var step = parseInt(dot.getAttribute('data-step'), 10);
        var m = dot.querySelector('.setup-dot-mark');
        m.classList.toggle('bg-green-500', step < n);
        m.classList.toggle('bg-blue-500', step === n);
        m.classList.toggle('ring-2', step === n);
        m.classList.toggle('ring-blue-300', step === n);
        m.classList.toggle('bg-gray-600', step > n);
        dot.classList.toggle('setup-dot-done', step < n);
        dot.classList.toggle('setup-dot-current', step === n);
      });
      byId('setup-step-number').textContent = String(n);
      byId('setup-progress-bar').style.width = (n / STEPS * 100).toFixed(2) + '%';
      byId('setup-prev').classList.toggle('hidden', n === 1);
      byId('setup-next').classList.toggle('hidden', n === STEPS);
      byId('setup-submit').classList.toggle('hidden', n !== STEPS);
      if (n === STEPS) fillReview();
    }

    function dim() {
      Array.prototype.forEach.call(form.querySelectorAll('input[data-controls]'), function (box) {
        var target = byId(box.getAttribute('data-controls'));
        if (target) target.classList.toggle('opacity-50', !box.checked);
      });
    }

    byId('setup-next').addEventListener('click', function () {
      var bad = failingStep(current);
      if (bad === current) {
        focusProblem(bad);
        return;
      }
      if (current < STEPS) show(current + 1);
    });
    byId('setup-prev').addEventListener('click', function () {
      if (current > 1) show(current - 1);
    });
    form.addEventListener('submit', function (ev) {
      var bad = failingStep(STEPS);
      if (bad !== 0) {
        ev.preventDefault();
        show(bad);
        focusProblem(bad);
      }
    });

    byId('edge_name').addEventListener('input', function () { mark(byId('edge_name'), false); });
    byId('current_password').addEventListener('input', function () { mark(byId('current_password'), false); });
    byId('admin_password').addEventListener('input', function () {
      mark(byId('admin_password'), false);
      updateMismatch();
    });
    byId('admin_password_confirm').addEventListener('input', updateMismatch);

    var list = byId('prefix-list');
    var template = list.querySelector('.prefix-row').cloneNode(true);
    byId('add-prefix').addEventListener('click', function () {
      var row = template.cloneNode(true);
      row.querySelector('input').value = '';
      list.appendChild(row);
      row.querySelector('input').focus();
    });
    list.addEventListener('click', function (ev) {
      var button = ev.target.closest && ev.target.closest('.prefix-remove');
      if (!button) return;
      var row = button.closest('.prefix-row');
      if (list.querySelectorAll('.prefix-row').length > 1) {
        row.remove();
      } else {
        row.querySelector('input').value = '';
      }
    });

    Array.prototype.forEach.call(form.querySelectorAll('input[data-controls]'), function (box) {
      box.addEventListener('change', dim);
    });
    dim();
    // A refused save comes back with the answers filled in and names the
    // step whose entry was refused: the wizard opens there, with the
    // refusal inside that step.
    var errorStep = parseInt(form.getAttribute('data-error-step'), 10);
    if (errorStep >= 1 && errorStep <= STEPS) {
      var errors = byId('setup-errors');
      var heading = panel(errorStep).querySelector('h2');
      if (errors && heading) heading.insertAdjacentElement('afterend', errors);
      show(errorStep);
      var field = byId(form.getAttribute('data-error-field') || '');
      if (field && panel(errorStep).contains(field)) {
        mark(field, true);
        field.focus();
      }
    } else {
      show(1);
    }
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', init);
  } else {
    init();
  }
})();
