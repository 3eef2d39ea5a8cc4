#!/usr/bin/python3
"""Drives the page in WebKitGTK, the web view of the program's window, against a running engine.

Loads the page from the engine, then through the page's own controls: a quick and a deep scan of
the sample image (when the engine has the scan routes), the preview of the JPEG, and a small full
drive test of a temporary folder up to its verdict card. Every uncaught error and unhandled
promise rejection of the page fails the run. A snapshot of each main state goes to the artefacts
folder. Needs a display (the suite runs it under Xvfb).

Usage: page_in_webkit.py ARTIFACTS_DIR DRIVE_TEST_FOLDER
"""

import json
import os
import sys
import time
import urllib.error
import urllib.request

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

ORIGIN = "http://127.0.0.1:8080"
# The engine's access token (the harness fixes it for the engine it starts): sent with every
# request of this script, and set as the page's cookie by the link the page is opened through.
TOKEN = os.environ["RAVLEN_TOKEN"]
AUTHORIZATION = {"Authorization": "Bearer " + TOKEN}
SAMPLE_NAMES = [
    "Sample_Audio_Track.mp3", "Studio_Voice_Recording.wav", "Financial_Q3_Report_2026.pdf",
    "Project_Architecture_Diagram.png", "Database_Passwords_Secret.txt", "Family_Vacation_HighRes.jpg",
]

# Installed before the page's own scripts: keeps what the page fails to handle.
ERROR_TRAP = """
window.__pageErrors = [];
window.addEventListener('error', (e) => window.__pageErrors.push('error: ' + e.message));
window.addEventListener('unhandledrejection', (e) => window.__pageErrors.push('rejection: ' + String(e.reason)));
"""


def route_missing(method, path):
    """An unknown route answers 404 with an empty body; a known one answers JSON."""
    req = urllib.request.Request(ORIGIN + path, method=method, headers=AUTHORIZATION,
                                 data=b"{}" if method == "POST" else None)
    try:
        with urllib.request.urlopen(req, timeout=10) as res:
            return False if res.read() else res.status == 404
    except urllib.error.HTTPError as err:
        return err.code == 404 and not err.read()


def api_get(path):
    req = urllib.request.Request(ORIGIN + path, headers=AUTHORIZATION)
    with urllib.request.urlopen(req, timeout=60) as res:
        return json.loads(res.read())


class Page:
    def __init__(self, artifacts):
        self.artifacts = artifacts
        self.shots = 0
        manager = WebKit2.UserContentManager()
        manager.add_script(WebKit2.UserScript.new(
            ERROR_TRAP, WebKit2.UserContentInjectedFrames.TOP_FRAME,
            WebKit2.UserScriptInjectionTime.START, None, None))
        self.view = WebKit2.WebView.new_with_user_content_manager(manager)
        self.window = Gtk.Window(title="page in WebKitGTK")
        self.window.set_default_size(1400, 900)
        self.window.add(self.view)
        self.window.show_all()

    def _wait(self, start, timeout=30):
        """Runs the GTK loop until start(done) has called done(value); returns that value."""
        box = {}
        loop = GLib.MainLoop()

        def done(value=None, error=None):
            if "value" not in box:
                box["value"], box["error"] = value, error
                loop.quit()

        def expired():
            box["expired"] = True
            done(error="timed out")
            return False

        timer = GLib.timeout_add(int(timeout * 1000), expired)
        start(done)
        if "value" not in box:
            loop.run()
        if not box.get("expired"):
            GLib.source_remove(timer)
        if box.get("error"):
            raise RuntimeError(box["error"])
        return box.get("value")

    def js(self, expression):
        """The value of a JavaScript expression in the page, passed through JSON."""
        script = "JSON.stringify((() => { return (%s); })())" % expression

        def start(done):
            def finished(view, result):
                try:
                    value = view.evaluate_javascript_finish(result)
                    done(json.loads(value.to_string()) if not value.is_undefined() else None)
                except Exception as err:  # noqa: BLE001 - reported, not swallowed
                    done(error="JavaScript failed: %s\n%s" % (getattr(err, "message", err), expression))
            self.view.evaluate_javascript(script, -1, None, None, None, finished)

        return self._wait(start)

    def until(self, expression, what, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            value = self.js(expression)
            if value:
                return value
            self.pause(0.1)
        state = self.js("[document.querySelector('#scan-phase').textContent, document.querySelector('#status-line').textContent, window.ravlen && window.ravlen.recovery.store.length, document.visibilityState]")
        raise AssertionError("timed out waiting for %s; page state: %r" % (what, state))

    def pause(self, seconds):
        self._wait(lambda done: GLib.timeout_add(int(seconds * 1000), lambda: done() or False),
                   timeout=seconds + 5)

    def load(self, url):
        def start(done):
            def changed(view, event):
                if event == WebKit2.LoadEvent.FINISHED:
                    view.disconnect(handler)
                    done()
            handler = self.view.connect("load-changed", changed)
            self.view.load_uri(url)

        self._wait(start)

    def snapshot(self, name):
        def start(done):
            def finished(view, result):
                try:
                    done(view.get_snapshot_finish(result))
                except Exception as err:  # noqa: BLE001 - reported, not swallowed
                    done(error="snapshot failed: %s" % err)
            self.view.get_snapshot(WebKit2.SnapshotRegion.VISIBLE, WebKit2.SnapshotOptions.NONE,
                                   None, finished)

        surface = self._wait(start)
        self.shots += 1
        surface.write_to_png(os.path.join(self.artifacts, "%02d-webkit-%s.png" % (self.shots, name)))


STARTED = time.monotonic()


def step(text):
    print("[%5.1f s] %s" % (time.monotonic() - STARTED, text), flush=True)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def scan_sample(page, mode):
    page.js("document.querySelector('#btn-show-setup').offsetParent && document.querySelector('#btn-show-setup').click()")
    before = page.js("window.ravlen.recovery.startedAt")
    page.js("document.querySelector('.target-sample input').click()")
    page.js("document.querySelector('input[name=\"mode\"][value=\"%s\"]').click()" % mode)
    page.js("document.querySelector('#btn-start-scan').click()")
    page.until("window.ravlen.recovery.startedAt !== %s && document.querySelector('#scan-phase').textContent === 'Finished'"
               % json.dumps(before), "the %s scan to finish" % mode)
    page.pause(0.2)
    results = api_get("/api/results")
    names = page.js("[...document.querySelectorAll('#list .row:not([hidden]) .name')].map((n) => n.textContent)")
    check(names == [f["filename"] for f in results["files"]],
          "%s scan: the list shows %r, the engine holds %r" % (mode, names, [f["filename"] for f in results["files"]]))
    for name in SAMPLE_NAMES:
        check(name in names, "%s scan: %s is not listed" % (mode, name))
    check(any(n.startswith("Carved_") for n in names) == (mode == "deep"),
          "%s scan: carved files only in a deep scan" % mode)
    page.snapshot("sample-%s" % mode)
    step("%s scan of the sample image listed" % mode)


def main():
    artifacts, folder = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    page = Page(artifacts)
    # A load can fail on a machine under heavy load; the page itself is what is tested here.
    for _ in range(5):
        page.load(ORIGIN + "/?token=" + TOKEN)
        if page.js("document.querySelector('#app') !== null"):
            break
        page.pause(1)
    page.until("!document.querySelector('#app').hidden && document.querySelector('#engine-state').textContent === 'Engine running'",
               "the page to start")
    step("page started")

    if route_missing("GET", "/api/results") or route_missing("POST", "/api/start-scan"):
        print("page in WebKitGTK: this engine has no scan routes yet; scans not checked")
    else:
        for mode in ("quick", "deep"):
            scan_sample(page, mode)
        page.js("[...document.querySelectorAll('#list .row')].find((r) => r.textContent.includes('Family_Vacation_HighRes.jpg')).click()")
        dump = page.until("(document.querySelector('#preview-body .hexdump') || {}).textContent",
                          "the preview's hex dump")
        check(dump.startswith("00000000: FF D8 FF E0 00 10 4A 46 49 46"), "unexpected hex dump: " + dump[:80])
        page.snapshot("preview-jpeg")
        step("JPEG previewed")

    page.js("document.querySelector('#tab-drivetest').click()")
    page.js("""(() => {
      const set = (sel, v) => { const n = document.querySelector(sel); n.value = v; n.dispatchEvent(new Event('input')); n.dispatchEvent(new Event('change')); };
      set('#dt-folder', %s); set('#dt-unit', 'bytes'); set('#dt-claimed', '50331648'); set('#dt-cap', '');
      document.querySelector('#dt-start').click();
    })()""" % json.dumps(folder))
    title = page.until("!document.querySelector('#dt-verdict').hidden && document.querySelector('#dt-verdict h2').textContent",
                       "the drive test's verdict", timeout=120)
    check("Genuine" in title, "unexpected verdict: " + title)
    check(not os.listdir(folder), "the drive test left files behind")
    page.snapshot("drivetest-verdict")
    step("drive test verdict shown")

    errors = page.js("window.__pageErrors")
    check(errors == [], "the page reported errors: %r" % errors)
    print("page in WebKitGTK %d.%d.%d: all checks passed" % (
        WebKit2.get_major_version(), WebKit2.get_minor_version(), WebKit2.get_micro_version()))


if __name__ == "__main__":
    try:
        main()
    except (AssertionError, RuntimeError) as err:
        print("page in WebKitGTK: FAILED: %s" % err, file=sys.stderr)
        sys.exit(1)
