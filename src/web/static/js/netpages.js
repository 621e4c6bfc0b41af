// The rule and webhook pages' shared add/edit dialogs. The Edit button of
// a row carries the record's values as JSON in a data-* attribute and the
// form's target in another; nothing here builds markup.
(function () {
  'use strict';

  function parse(text) {
    try {
      var v = JSON.parse(text || '{}');
      return v && typeof v === 'object' ? v : {};
    } catch (e) {
      return {};
    }
  }

  function setValue(form, name, value) {
    var field = form.elements.namedItem(name);
    if (field) field.value = value === undefined || value === null ? '' : String(value);
  }

  function openDialog(id) {
    var dlg = document.getElementById(id);
    if (dlg && dlg.showModal) dlg.showModal();
  }

  // ---- rules

  var RULE_DEFAULTS = {
    name: '', action: 'block', direction: 'both', source_ip: '', dest_ip: '', protocol: '', dest_port: 0, priority: 0
  };

  function fillRule(values, action, title) {
    var form = document.getElementById('rule-form');
    if (!form) return;
    form.setAttribute('action', action);
    Object.keys(RULE_DEFAULTS).forEach(function (k) {
      setValue(form, k, Object.prototype.hasOwnProperty.call(values, k) ? values[k] : RULE_DEFAULTS[k]);
    });
    var heading = document.getElementById('rule-dialog-title');
    if (heading) heading.textContent = title;
    openDialog('rule-dialog');
  }

  // ---- webhooks

  function fillWebhook(values, action, editing) {
    var form = document.getElementById('webhook-form');
    if (!form) return;
    form.setAttribute('action', action);
    setValue(form, 'url', values.url || '');
    setValue(form, 'secret', '');
    var events = Array.isArray(values.events) ? values.events : ['attack_detected', 'attack_ended'];
    Array.prototype.forEach.call(form.querySelectorAll('input[name="events"]'), function (box) {
      box.checked = events.indexOf(box.value) >= 0;
    });
    var hint = document.getElementById('webhook-secret-hint');
    if (hint) hint.textContent = hint.getAttribute(editing ? 'data-edit-hint' : 'data-add-hint') || '';
    var heading = document.getElementById('webhook-dialog-title');
    if (heading) heading.textContent = editing ? 'Edit Webhook' : 'Add Webhook';
    openDialog('webhook-dialog');
  }

  document.addEventListener('click', function (ev) {
    if (!ev.target.closest) return;
    if (ev.target.closest('#add-rule-button')) {
      fillRule({}, '/ui/rules', 'Add Rule');
      return;
    }
    var ruleEdit = ev.target.closest('[data-rule-edit]');
    if (ruleEdit) {
      fillRule(parse(ruleEdit.getAttribute('data-rule-edit')), ruleEdit.getAttribute('data-rule-action'), 'Edit Rule');
      return;
    }
    if (ev.target.closest('#add-webhook-button')) {
      fillWebhook({}, '/ui/webhooks', false);
      return;
    }
    var hookEdit = ev.target.closest('[data-webhook-edit]');
    if (hookEdit) {
      fillWebhook(parse(hookEdit.getAttribute('data-webhook-edit')), hookEdit.getAttribute('data-webhook-action'), true);
    }
  });
})();
