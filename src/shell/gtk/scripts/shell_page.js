// The shell's page side in the main world of every top-level document:
// the bridge object and the window-drag regions. It runs before the page's
// own scripts, so it keeps its own references to the built-ins it uses.
(function () {
  'use strict';
  if (window.top !== window) return;
  var NAME = '@BV_GLOBAL@';
  var DRAG_ATTRIBUTE = '@BV_DRAG_ATTRIBUTE@';
  var START_DRAGGING = '@BV_START_DRAGGING@';
  var TOGGLE_MAXIMIZE = '@BV_TOGGLE_MAXIMIZE@';
  if (Object.prototype.hasOwnProperty.call(window, NAME)) return;

  var doc = document;
  var apply = Reflect.apply;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var PromiseCtor = Promise;
  var CustomEventCtor = CustomEvent;
  var ArrayBufferCtor = ArrayBuffer;
  var isView = ArrayBuffer.isView;
  var Uint8ArrayCtor = Uint8Array;
  var fromCharCode = String.fromCharCode;
  var toBase64Text = window.btoa;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var addListener = EventTarget.prototype.addEventListener;
  var removeListener = EventTarget.prototype.removeEventListener;
  var appendChild = Node.prototype.appendChild;
  var removeChild = Node.prototype.removeChild;
  var hasAttribute = Element.prototype.hasAttribute;
  var closest = Element.prototype.closest;
  var push = Array.prototype.push;

  // The channel to our relay in the bridge's own script world: a node that
  // never stays in the document, so only this closure can reach it.
  var channel = doc.createElement('bv-shell-channel');
  var connected = false;
  var queued = [];
  var pending = Object.create(null);
  var nextId = 1;

  function send(text) {
    apply(dispatch, channel, [new CustomEventCtor('bv-shell-request', { detail: text })]);
  }

  function tryConnect() {
    var parent = doc.documentElement || doc;
    apply(appendChild, parent, [channel]);
    var event = new CustomEventCtor('bv-shell-connect', { bubbles: true, cancelable: true });
    var accepted = !apply(dispatch, channel, [event]);
    apply(removeChild, parent, [channel]);
    return accepted;
  }

  function onRelayReady() {
    if (connected || !tryConnect()) return;
    connected = true;
    apply(removeListener, doc, ['bv-shell-relay-ready', onRelayReady, true]);
    var waiting = queued;
    queued = [];
    for (var i = 0; i < waiting.length; i++) send(waiting[i]);
  }

  apply(addListener, channel, ['bv-shell-reply', function (event) {
    var answer;
    try {
      answer = parse(event.detail);
    } catch (e) {
      return;
    }
    var entry = pending[answer.id];
    if (!entry) return;
    delete pending[answer.id];
    if (answer.ok === true) entry.resolve(answer.value);
    else entry.reject(String(answer.error));
  }]);

  if (tryConnect()) connected = true;
  else apply(addListener, doc, ['bv-shell-relay-ready', onRelayReady, true]);

  function bytesToBase64(bytes) {
    var parts = '';
    for (var i = 0; i < bytes.length; i += 32768) {
      parts += apply(fromCharCode, null, bytes.subarray(i, i + 32768));
    }
    return apply(toBase64Text, window, [parts]);
  }

  function invoke(command, args) {
    return new PromiseCtor(function (resolve, reject) {
      var id = nextId++;
      var request = { id: id, cmd: String(command) };
      var text;
      try {
        if (args instanceof ArrayBufferCtor) request.raw = bytesToBase64(new Uint8ArrayCtor(args));
        else if (isView(args)) request.raw = bytesToBase64(new Uint8ArrayCtor(args.buffer, args.byteOffset, args.byteLength));
        else request.args = args === undefined ? {} : args;
        text = stringify(request);
      } catch (e) {
        reject(String(e && e.message ? e.message : e));
        return;
      }
      pending[id] = { resolve: resolve, reject: reject };
      if (connected) send(text);
      else apply(push, queued, [text]);
    });
  }

  Object.defineProperty(window, NAME, {
    value: Object.freeze({ invoke: invoke }),
    writable: false,
    enumerable: false,
    configurable: false
  });

  // Window-drag regions: a primary-button press on an element that itself
  // carries the attribute moves the window; the second press of a double
  // press toggles maximize. Form controls and links are never regions.
  function ignore() {}
  apply(addListener, window, ['mousedown', function (event) {
    if (event.button !== 0) return;
    var target = event.target;
    if (!target || target.nodeType !== 1 || !apply(hasAttribute, target, [DRAG_ATTRIBUTE])) return;
    if (apply(closest, target, ['button, a, input, select, textarea'])) return;
    var command = event.detail === 2 ? TOGGLE_MAXIMIZE : START_DRAGGING;
    invoke(command, {}).then(ignore, ignore);
  }, true]);
})();
