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

  // Everything below that runs after the page's own scripts have started
  // uses only what is taken here, before them: a page that later replaces
  // built-ins (CustomEvent, its detail getter, dispatchEvent,
  // addEventListener, JSON, Promise, String, setters on Object.prototype)
  // neither sees our channel and its replies nor changes what we send.
  var doc = document;
  var apply = Reflect.apply;
  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;
  var getOwnPropertyDescriptor = Object.getOwnPropertyDescriptor;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var PromiseCtor = Promise;
  var StringCtor = String;
  var CustomEventCtor = CustomEvent;
  var eventDetail = getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get;
  var arrayBufferByteLength = getOwnPropertyDescriptor(ArrayBuffer.prototype, 'byteLength').get;
  var objectToString = Object.prototype.toString;
  var isView = ArrayBuffer.isView;
  var Uint8ArrayCtor = Uint8Array;
  var typedArrayBuffer = getOwnPropertyDescriptor(Object.getPrototypeOf(Uint8Array.prototype), 'buffer').get;
  var typedArrayByteOffset = getOwnPropertyDescriptor(Object.getPrototypeOf(Uint8Array.prototype), 'byteOffset').get;
  var typedArrayByteLength = getOwnPropertyDescriptor(Object.getPrototypeOf(Uint8Array.prototype), 'byteLength').get;
  var dataViewBuffer = getOwnPropertyDescriptor(DataView.prototype, 'buffer').get;
  var dataViewByteOffset = getOwnPropertyDescriptor(DataView.prototype, 'byteOffset').get;
  var dataViewByteLength = getOwnPropertyDescriptor(DataView.prototype, 'byteLength').get;
  var subarray = Uint8Array.prototype.subarray;
  var fromCharCode = String.fromCharCode;
  var toBase64Text = window.btoa;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var addListener = EventTarget.prototype.addEventListener;
  var removeListener = EventTarget.prototype.removeEventListener;
  var appendChild = Node.prototype.appendChild;
  var removeChild = Node.prototype.removeChild;
  var hasAttribute = Element.prototype.hasAttribute;
  var closest = Element.prototype.closest;

  // The channel to our relay in the bridge's own script world: a node that
  // never stays in the document, so only this closure can reach it. Only
  // strings cross it, read with the getter taken above; the page never gets
  // hold of one of its events.
  var channel = doc.createElement('bv-shell-channel');
  var connected = false;
  var queued = [];
  var pending = { __proto__: null };
  var nextId = 1;

  function send(text) {
    apply(dispatch, channel, [new CustomEventCtor('bv-shell-request', { __proto__: null, detail: text })]);
  }

  function tryConnect() {
    var parent = doc.documentElement || doc;
    apply(appendChild, parent, [channel]);
    var event = new CustomEventCtor('bv-shell-connect', { __proto__: null, bubbles: true, cancelable: true });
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

  // A reply is the text of [id, ok, value or error text].
  apply(addListener, channel, ['bv-shell-reply', function (event) {
    var answer;
    try {
      answer = parse(apply(eventDetail, event, []));
    } catch (e) {
      return;
    }
    if (!answer || answer.length !== 3 || typeof answer[0] !== 'number') return;
    var entry = pending[answer[0]];
    if (!entry) return;
    delete pending[answer[0]];
    if (answer[1] === true) entry.resolve(answer[2]);
    else entry.reject(StringCtor(answer[2]));
  }]);

  if (tryConnect()) connected = true;
  else apply(addListener, doc, ['bv-shell-relay-ready', onRelayReady, true]);

  function bytesToBase64(bytes) {
    var parts = '';
    for (var i = 0; i < bytes.length; i += 32768) {
      parts += apply(fromCharCode, null, apply(subarray, bytes, [i, i + 32768]));
    }
    return apply(toBase64Text, window, [parts]);
  }

  // The bytes of an ArrayBuffer or a view of one, or null for anything else.
  // Only what calls itself an ArrayBuffer is tried as one: the engine's
  // refusal of anything else is an exception, which costs more than the
  // rest of a small call together.
  function rawBytes(args) {
    if (apply(objectToString, args, []) === '[object ArrayBuffer]') {
      try {
        return new Uint8ArrayCtor(args, 0, apply(arrayBufferByteLength, args, []));
      } catch (e) {}
    }
    if (!isView(args)) return null;
    try {
      return new Uint8ArrayCtor(apply(typedArrayBuffer, args, []), apply(typedArrayByteOffset, args, []),
                                apply(typedArrayByteLength, args, []));
    } catch (e) {}
    return new Uint8ArrayCtor(apply(dataViewBuffer, args, []), apply(dataViewByteOffset, args, []),
                              apply(dataViewByteLength, args, []));
  }

  function invoke(command, args) {
    return new PromiseCtor(function (resolve, reject) {
      var id = nextId++;
      var text;
      try {
        var bytes = rawBytes(args);
        // Built whole, so no setter of the page sees the request.
        var request = bytes !== null
          ? { __proto__: null, id: id, cmd: StringCtor(command), raw: bytesToBase64(bytes) }
          : { __proto__: null, id: id, cmd: StringCtor(command), args: args === undefined ? {} : args };
        text = stringify(request);
      } catch (e) {
        reject(StringCtor(e && e.message ? e.message : e));
        return;
      }
      pending[id] = { __proto__: null, resolve: resolve, reject: reject };
      if (connected) send(text);
      else queued[queued.length] = text;
    });
  }

  defineProperty(window, NAME, {
    value: freeze({ invoke: invoke }),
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
