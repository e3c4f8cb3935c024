// The relay of the bridge, in the bridge's own script world (page scripts
// cannot see it). It takes requests from our main-world script over a
// private DOM node, adds the document's URL as this world sees it and the
// page id our web-process extension put into this world before any script
// ran, and forwards them to the native handler at once. Without that id (no
// extension) it adds the view identity the shell tells it after the document
// is committed, and holds requests until then.
(function () {
  'use strict';
  if (window.top !== window) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers['@BV_HANDLER@'];
  if (!handler) return;

  var channel = null;
  var pageId = typeof window['@BV_PAGE_ID@'] === 'number' ? window['@BV_PAGE_ID@'] : null;
  var viewId = null;
  var held = [];

  // The reply is the text of [id, ok, value or error text]: always three
  // entries, so the main world reads nothing but its own array's entries.
  function send(detail) {
    channel.dispatchEvent(new CustomEvent('bv-shell-reply', { detail: detail }));
  }
  function reply(id, ok, payload) {
    send(JSON.stringify([id, ok, payload === undefined ? null : payload]));
  }

  function forward(text) {
    var request;
    try {
      request = JSON.parse(text);
    } catch (e) {
      return;
    }
    if (!request || typeof request !== 'object' || typeof request.id !== 'number' || typeof request.cmd !== 'string') return;
    // `text` parsed as one JSON value, so it can be embedded as it is.
    var message = '{"page":' + JSON.stringify(pageId) + ',"view":' + JSON.stringify(viewId) + ',"href":' + JSON.stringify(location.href) + ',"req":' + text + '}';
    handler.postMessage(message).then(function (answerText) {
      // The shell's answer is "true,<value>" or "false,<error text>" in
      // JSON, the rest of the reply as it is.
      if (typeof answerText === 'string' && (answerText.startsWith('true,') || answerText.startsWith('false,'))) {
        send('[' + request.id + ',' + answerText + ']');
      } else {
        reply(request.id, false, 'The shell gave no answer');
      }
    }, function (error) {
      reply(request.id, false, String(error && error.message ? error.message : error));
    });
  }

  // Called by the shell (in this world) once per document.
  window.__bvSetViewId = function (id) {
    if (viewId !== null) return;
    viewId = String(id);
    var waiting = held;
    held = [];
    for (var i = 0; i < waiting.length; i++) forward(waiting[i]);
  };
  if (typeof window.__bvPendingViewId === 'string') window.__bvSetViewId(window.__bvPendingViewId);

  document.addEventListener('bv-shell-connect', function onConnect(event) {
    if (channel !== null) return;
    channel = event.target;
    event.preventDefault();
    event.stopImmediatePropagation();
    document.removeEventListener('bv-shell-connect', onConnect, true);
    channel.addEventListener('bv-shell-request', function (request) {
      if (typeof request.detail !== 'string') return;
      if (pageId === null && viewId === null) held.push(request.detail);
      else forward(request.detail);
    });
  }, true);
  document.dispatchEvent(new CustomEvent('bv-shell-relay-ready'));
})();
