"""Later starts and how the desktop knows the program: a start without a
display hands its link over, a launch's activation token reaches the window
it brings to the front, and the windows' class and name match the launcher
entry."""

import configparser
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import unittest

from bvtest import (SOURCE_DIR, WEB_APP_HOST, WEB_APP_ORIGIN, WEB_APP_PORT, WINDOW_TITLE, E2ETestCase, Response,
                    display, find_windows, save_dialog, wait_until, xdotool)

JS = r"^\[desktop\]\[js\] "
LOGGED_APP = f"http://{WEB_APP_HOST}"
SHOWN = """<script>window.__BRENVOLTA_DESKTOP__.logSpike("shown " + location.pathname);</script>"""
ATTACHMENT_PAGE = SHOWN + """<a id="file" href="/files/export">Export</a><script>
setTimeout(function () { document.getElementById("file").click(); }, 0);
</script>"""


SOCKET_NAME = "com.brenvolta.desktop.sock"
SI_LINE = r"^\[desktop\]\[single-instance\] "
NAVIGATED_SETTINGS = r"^\[desktop\]\[deep-link\] Navigating to " + re.escape(LOGGED_APP + "/settings") + "$"


class TricklingClient:
    """A client of our own user that connects to the running instance and
    sends the start of a hand-over a byte at a time, never finishing it."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(str(path))
        self._done = threading.Event()
        # One argument of 4000 bytes announced; its bytes never all come.
        self._pending = struct.pack("=II", 1, 4000) + b"x" * 4000
        self._thread = threading.Thread(target=self._trickle, daemon=True)
        self._thread.start()

    def _trickle(self):
        for byte in self._pending:
            if self._done.wait(0.5):
                return
            try:
                self.sock.send(bytes([byte]))
            except OSError:
                return

    def close(self):
        self._done.set()
        self._thread.join()
        self.sock.close()


def xprop(wid: str, name: str) -> str:
    r = subprocess.run(["xprop", "-id", wid, name], env={**os.environ, "DISPLAY": display()},
                       capture_output=True, text=True)
    return r.stdout.strip()


def user_time(wid: str):
    """The window's _NET_WM_USER_TIME, the time of the last user action the
    window manager weighs against focus stealing."""
    m = re.search(r"= (\d+)$", xprop(wid, "_NET_WM_USER_TIME"))
    return int(m.group(1)) if m else None


def wm_class(wid: str) -> list[str]:
    return re.findall(r'"([^"]*)"', xprop(wid, "WM_CLASS"))


class SecondStartTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.serve(WEB_APP_HOST, WEB_APP_PORT, {"/": Response(body=SHOWN), "/settings": Response(body=SHOWN)})

    def test_a_start_without_a_display_hands_its_link_over(self):
        first = self.start()
        first.main_window()
        first.wait_line(JS + "shown /$")
        second = self.start(args=["brenvolta://settings"], env={"DISPLAY": None, "WAYLAND_DISPLAY": None})
        self.assertEqual(second.wait_exit(), 0, second.stderr)
        first.wait_line(r"^\[desktop\]\[deep-link\] Navigating to " + re.escape(LOGGED_APP + "/settings") + "$")
        first.wait_line(JS + "shown /settings$")

    def test_the_launch_token_of_a_later_start_brings_main_to_the_front(self):
        first = self.start()
        wid = first.main_window()
        first.wait_line(JS + "shown /$")
        # X11's startup-notification id carries the launch's time, which the
        # window manager compares with the window's user time.
        second = self.start(env={"DESKTOP_STARTUP_ID": "bv-launcher-7_TIME4242"})
        self.assertEqual(second.wait_exit(), 0)
        wait_until(lambda: user_time(wid) == 4242, what="the launch time on the main window")
        self.assertEqual(len(find_windows(WINDOW_TITLE)), 1)


class FailedHandOverTest(E2ETestCase):
    """A later start whose command line cannot reach the running instance
    never passes for a handed-over one."""

    def setUp(self):
        super().setUp()
        self.serve(WEB_APP_HOST, WEB_APP_PORT, {"/": Response(body=SHOWN), "/settings": Response(body=SHOWN)})
        self.socket_path = self.sandbox.runtime / SOCKET_NAME

    def test_a_client_holding_the_listener_keeps_no_later_start_out(self):
        first = self.start()
        first.wait_line(JS + "shown /$")
        client = TricklingClient(self.socket_path)
        self.addCleanup(client.close)
        second = self.start(args=["brenvolta://settings"])
        self.assertEqual(second.wait_exit(), 0, second.stderr)
        first.wait_line(NAVIGATED_SETTINGS)
        self.assertEqual(second.stderr, [])

    def test_a_listener_that_does_not_answer_makes_the_start_the_first_instance(self):
        # Something of our own user listens there and never takes a connection.
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(str(self.socket_path))
        listener.listen(4)
        p = self.start(args=["brenvolta://settings"])
        p.wait_line(SI_LINE + "Starting as the first instance: " + re.escape(str(self.socket_path)) +
                    " does not answer within 5 seconds$", "stderr")
        p.main_window()
        p.wait_line(NAVIGATED_SETTINGS)
        self.assertEqual(len(p.lines_matching(SI_LINE, "stderr")), 1)

    def test_a_link_whose_start_gave_up_waiting_is_not_handled_by_the_stopped_instance(self):
        first = self.start()
        first.wait_line(JS + "shown /$")
        os.kill(first.proc.pid, signal.SIGSTOP)
        self.addCleanup(lambda: first.proc.poll() is None and os.kill(first.proc.pid, signal.SIGCONT))
        second = self.start(args=["brenvolta://settings"])
        second.wait_line(SI_LINE + "Starting as the first instance: " + re.escape(str(self.socket_path)) +
                         " does not answer within 5 seconds$", "stderr")
        second.wait_line(NAVIGATED_SETTINGS)
        os.kill(first.proc.pid, signal.SIGCONT)
        # The first instance takes its queue in order: once a third start is
        # handled, the second's connection has been dealt with.
        third = self.start(args=["brenvolta://open?path=/reports/77"])
        self.assertEqual(third.wait_exit(), 0, third.stderr)
        first.wait_line(r"^\[desktop\]\[deep-link\] Navigating to " + re.escape(LOGGED_APP + "/reports/77") + "$")
        self.assertEqual(first.lines_matching(NAVIGATED_SETTINGS), [])

    def test_a_command_line_beyond_the_bound_ends_the_start_with_its_reason(self):
        first = self.start()
        first.wait_line(JS + "shown /$")
        # 1.2 MiB in all, each argument within the system's own limit.
        second = self.start(args=["brenvolta://settings"] + ["x" * 120_000] * 10)
        self.assertEqual(second.wait_exit(), 101)
        self.assertEqual(second.stderr, ["[desktop][single-instance] The running instance does not take this "
                                         "start's command line: it is larger than 1 MiB"])
        self.assertEqual(first.lines_matching(r"^\[desktop\]\[deep-link\] "), [])
        self.assertIsNone(first.proc.poll())

    def test_a_file_or_folder_at_the_socket_path_is_left_alone(self):
        for kind in ("file", "folder"):
            with self.subTest(kind=kind):
                if kind == "file":
                    self.socket_path.write_text("mine")
                else:
                    self.socket_path.mkdir()
                p = self.start()
                p.wait_line(SI_LINE + "Starting as the first instance: " + re.escape(str(self.socket_path)) +
                            " is not a socket$", "stderr")
                p.main_window()
                self.assertEqual(len(p.lines_matching(SI_LINE, "stderr")), 1)
                p.stop()
                if kind == "file":
                    self.assertEqual(self.socket_path.read_text(), "mine")
                    self.socket_path.unlink()
                else:
                    self.assertEqual(os.listdir(self.socket_path), [])
                    self.socket_path.rmdir()


class DesktopEntryTest(E2ETestCase):
    def test_windows_carry_the_launcher_entrys_class_and_the_product_name(self):
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(SOURCE_DIR / "packaging" / "brenvolta.desktop")
        startup_class = entry["Desktop Entry"]["StartupWMClass"]

        self.serve(WEB_APP_HOST, WEB_APP_PORT, {
            "/attachment": Response(body=ATTACHMENT_PAGE),
            "/files/export": Response(body="a;b\n", content_type="text/csv",
                                      headers={"Content-Disposition": 'attachment; filename="x.csv"'}),
        })
        p = self.start(env={"BRENVOLTA_APP_URL": WEB_APP_ORIGIN + "/attachment"})
        main = p.main_window()
        dialog = save_dialog(p)
        for wid in (main, dialog):
            # Instance and class: a desktop matches either against the entry.
            self.assertEqual(wm_class(wid), [startup_class, startup_class])
        # The save dialog has no title of its own: it shows the program's name.
        self.assertEqual(xdotool("getwindowname", dialog), "brenvolta")


if __name__ == "__main__":
    unittest.main()
