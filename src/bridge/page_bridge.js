// Injected at the start of every page of `content` and of child windows, in
// the top-level document only. On the web application and the local pages it
// takes over blob/data downloads and API PDF exports, reports through
// spike_log, hooks printing, adds the sidebar style and defines
// window.__BRENVOLTA_DESKTOP__. On any other origin it changes nothing.
(function () {
  "use strict";

  var ALLOWED_ORIGINS = new Set([
    "@@WEB_APP_ORIGIN@@",
    "@@LOCAL_ORIGIN@@",
    "http://@@LOCAL_HOST@@",
    "https://@@LOCAL_HOST@@",
  ]);
  if (!ALLOWED_ORIGINS.has(window.location.origin)) {
    return;
  }

  var API_ORIGIN = "@@API_ORIGIN@@";
  // The shell's page-side bridge object (name fixed by the shell).
  var SHELL_BRIDGE_NAME = "__BRENVOLTA_SHELL__";
  var POLL_INTERVAL_MS = 25;
  var BRIDGE_WAIT_LIMIT_MS = 3000;
  var CHUNK_SIZE = 0x8000;
  var SIDEBAR_STYLE_ID = "bv-desktop-sidebar-style";
  var SIDEBAR_COLLAPSED_CLASS = "bv-sidebar-collapsed";

  var platformText = navigator.platform || navigator.userAgent || "";
  var IS_MACOS = /Mac|Macintosh/i.test(platformText);

  var activeBlobUrls = new Set();
  var deferredRevokes = new Set();
  var handledAnchors = new WeakSet();

  var nativeRevokeObjectURL =
    typeof URL !== "undefined" && typeof URL.revokeObjectURL === "function" ? URL.revokeObjectURL.bind(URL) : null;
  var nativeAnchorClick = HTMLAnchorElement.prototype.click;
  var nativeDispatchEvent = EventTarget.prototype.dispatchEvent;
  var nativePrint = typeof window.print === "function" ? window.print.bind(window) : null;
  var NativeURL = URL;

  // --- bridge -------------------------------------------------------------

  function currentInvoke() {
    var bridge = window[SHELL_BRIDGE_NAME];
    if (bridge && typeof bridge.invoke === "function") {
      return bridge.invoke.bind(bridge);
    }
    return null;
  }

  function waitForInvoke(timeoutMs) {
    var limit = typeof timeoutMs === "number" ? timeoutMs : BRIDGE_WAIT_LIMIT_MS;
    return new Promise(function (resolve, reject) {
      var startedAt = Date.now();
      (function poll() {
        var invoke = currentInvoke();
        if (invoke) {
          resolve(invoke);
          return;
        }
        if (Date.now() - startedAt >= limit) {
          reject(new Error("brenvolta desktop shell IPC bridge unavailable (window." + SHELL_BRIDGE_NAME + ".invoke)"));
          return;
        }
        setTimeout(poll, POLL_INTERVAL_MS);
      })();
    });
  }

  function invokeBridge(command, args) {
    // A bridge that is already there is called in the same turn, so the
    // message leaves before anything that blocks the page (a print dialog).
    var invoke = currentInvoke();
    if (invoke) {
      try {
        return Promise.resolve(invoke(command, args));
      } catch (err) {
        return Promise.reject(err);
      }
    }
    return waitForInvoke(BRIDGE_WAIT_LIMIT_MS).then(function (waited) {
      return waited(command, args);
    });
  }

  function errorMessage(err) {
    if (err && typeof err.message === "string" && err.message !== "") {
      return err.message;
    }
    return String(err);
  }

  function logQuietly(message) {
    return invokeBridge("spike_log", { message: message }).catch(function () {});
  }

  // --- blob and data downloads ----------------------------------------------

  function arrayBufferToBase64(buffer) {
    var bytes = new Uint8Array(buffer);
    var chunks = [];
    for (var offset = 0; offset < bytes.length; offset += CHUNK_SIZE) {
      chunks.push(String.fromCharCode.apply(null, bytes.subarray(offset, offset + CHUNK_SIZE)));
    }
    return window.btoa(chunks.join(""));
  }

  function inferFilename(anchor, type) {
    var attribute = anchor && anchor.getAttribute ? (anchor.getAttribute("download") || "").trim() : "";
    if (attribute) {
      return attribute;
    }
    var mime = type || "";
    if (mime.indexOf("csv") !== -1) {
      return "brenvolta-export.csv";
    }
    if (mime.indexOf("pdf") !== -1) {
      return "brenvolta-bericht.pdf";
    }
    if (mime.indexOf("spreadsheetml") !== -1 || mime.indexOf("excel") !== -1) {
      return "brenvolta-export.xlsx";
    }
    return "brenvolta-download.bin";
  }

  // A revocation asked for while a download still reads the blob waits until
  // that download ends (the page's download library revokes right after its click).
  if (nativeRevokeObjectURL) {
    URL.revokeObjectURL = function (url) {
      if (activeBlobUrls.has(url)) {
        deferredRevokes.add(url);
        return;
      }
      return nativeRevokeObjectURL(url);
    };
  }

  function releaseBlobUrl(url) {
    activeBlobUrls.delete(url);
    if (deferredRevokes.has(url)) {
      deferredRevokes.delete(url);
      try {
        if (nativeRevokeObjectURL) {
          nativeRevokeObjectURL(url);
        }
      } catch (ignored) {
        // The page's blob may be gone already.
      }
    }
  }

  function isBlobOrDataHref(href) {
    return href.startsWith("blob:") || href.startsWith("data:");
  }

  function isAnchor(el) {
    return el instanceof HTMLAnchorElement;
  }

  function isBlobDownloadAnchor(el) {
    if (!isAnchor(el) || !isBlobOrDataHref(el.href || "")) {
      return false;
    }
    return el.hasAttribute("download") || (typeof el.download === "string" && el.download !== "");
  }

  function startBlobOrDataDownload(anchor) {
    var href = anchor.href || "";
    if (!isBlobOrDataHref(href)) {
      return false;
    }
    var explicitName = (anchor.getAttribute("download") || anchor.download || "").trim();
    var isBlob = href.startsWith("blob:");
    if (isBlob) {
      activeBlobUrls.add(href);
    }
    // Started in the caller's turn, before the page can revoke the URL.
    var blobPromise = fetch(href).then(function (response) {
      return response.blob();
    });

    (async function () {
      try {
        var blob = await blobPromise;
        var buffer = await blob.arrayBuffer();
        var filename = explicitName || inferFilename(anchor, blob.type);
        var dataBase64 = arrayBufferToBase64(buffer);
        await logQuietly(
          "Intercepted blob/data download: " + filename + " (" + blob.size + " bytes, " + (blob.type || "unknown") + ")"
        );
        var saved = await invokeBridge("save_blob_download", { filename: filename, dataBase64: dataBase64 });
        await logQuietly("Blob/data download " + (saved === true ? "saved" : "cancelled") + ": " + filename);
      } catch (err) {
        console.error("[brenvolta-desktop] Blob download interception failed:", err);
        logQuietly("Blob download error: " + errorMessage(err));
      } finally {
        if (isBlob) {
          releaseBlobUrl(href);
        }
      }
    })();
    return true;
  }

  HTMLAnchorElement.prototype.click = function () {
    if (isBlobDownloadAnchor(this)) {
      handledAnchors.add(this);
      startBlobOrDataDownload(this);
      return;
    }
    return nativeAnchorClick.apply(this, arguments);
  };

  EventTarget.prototype.dispatchEvent = function (event) {
    if (
      event &&
      event.type === "click" &&
      isAnchor(this) &&
      !handledAnchors.has(this) &&
      isBlobDownloadAnchor(this)
    ) {
      handledAnchors.add(this);
      startBlobOrDataDownload(this);
      return false;
    }
    return nativeDispatchEvent.apply(this, arguments);
  };

  // --- API PDF exports ----------------------------------------------------------

  function isDirectApiPdfLink(anchor) {
    if (!isAnchor(anchor) || !anchor.href) {
      return false;
    }
    try {
      var parsed = new NativeURL(anchor.href);
      return parsed.origin === API_ORIGIN && parsed.searchParams.get("output") === "pdf";
    } catch (ignored) {
      return false;
    }
  }

  function readAccessToken() {
    try {
      if (!window.localStorage) {
        return null;
      }
      var token = window.localStorage.getItem("accessToken");
      return token ? token : null;
    } catch (ignored) {
      return null;
    }
  }

  async function handleDirectApiPdfLink(anchor) {
    var href = anchor.href;
    var saved;
    try {
      saved = await invokeBridge("download_api_pdf", { url: href, bearerToken: readAccessToken() });
    } catch (err) {
      var message = errorMessage(err);
      console.error("[brenvolta-desktop] Direct PDF download failed, opening fallback:", message);
      logQuietly("Direct PDF export error: " + message);
      window.open(href, "_blank");
      return;
    }
    await logQuietly("Direct PDF export " + (saved === true ? "saved" : "cancelled"));
  }

  document.addEventListener(
    "click",
    function (event) {
      if (event.defaultPrevented) {
        return;
      }
      var target = event.target;
      var anchor = target && typeof target.closest === "function" ? target.closest("a") : null;
      if (!anchor || handledAnchors.has(anchor)) {
        return;
      }
      if (isBlobDownloadAnchor(anchor)) {
        event.preventDefault();
        handledAnchors.add(anchor);
        startBlobOrDataDownload(anchor);
        return;
      }
      if (isDirectApiPdfLink(anchor)) {
        event.preventDefault();
        handleDirectApiPdfLink(anchor);
      }
    },
    true
  );

  // --- printing -------------------------------------------------------------------

  if (typeof window.print === "function") {
    window.print = function () {
      logQuietly("window.print() called on " + window.location.origin + window.location.pathname);
      if (IS_MACOS) {
        invokeBridge("print_current_window", {}).catch(function (err) {
          console.error("[brenvolta-desktop] Native print failed:", err);
          nativePrint();
        });
        return;
      }
      return nativePrint();
    };
  }

  // --- sidebar ----------------------------------------------------------------------

  function ensureSidebarStyle() {
    if (document.getElementById(SIDEBAR_STYLE_ID)) {
      return;
    }
    var style = document.createElement("style");
    style.id = SIDEBAR_STYLE_ID;
    style.textContent = "html." + SIDEBAR_COLLAPSED_CLASS + " .nav-container { display: none !important; }";
    (document.head || document.documentElement).appendChild(style);
  }

  function toggleSidebar() {
    ensureSidebarStyle();
    return document.documentElement.classList.toggle(SIDEBAR_COLLAPSED_CLASS);
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", ensureSidebarStyle, { once: true });
  } else {
    ensureSidebarStyle();
  }

  // --- the global object --------------------------------------------------------------

  Object.defineProperty(window, "__BRENVOLTA_DESKTOP__", {
    value: Object.freeze({
      isDesktop: true,
      platformHint: navigator.platform,
      printNative: function () {
        return invokeBridge("print_current_window", {});
      },
      openExternal: function (url) {
        return invokeBridge("open_external_url", { url: url });
      },
      logSpike: function (message) {
        return invokeBridge("spike_log", { message: message });
      },
      toggleSidebar: toggleSidebar,
    }),
    writable: false,
    configurable: false,
    enumerable: true,
  });
})();
