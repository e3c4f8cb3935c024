"""Installing the program, registering its URL scheme and removing it again,
on the roads README.md gives (the release tarball and `cmake --install`,
each into a user's ~/.local), and the Debian package.

The README's own command blocks are run, so the steps a user reads are the
steps tested. Each case works in a home folder of its own."""
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import unittest
from pathlib import Path

BUILD = Path(os.environ["BV_BUILD_DIR"])
SOURCE = Path(os.environ["BV_SOURCE_DIR"])
CMAKE = os.environ["BV_CMAKE"]
VERSION = os.environ["BV_VERSION"]
ENDPOINT = os.environ["BV_UPDATE_ENDPOINT"]
PROGRAM = Path(os.environ["BV_PROGRAM"])
TARBALL = Path(os.environ["BV_RELEASE_TARBALL"])
PACKAGE_DIR = Path(os.environ["BV_PACKAGE_DIR"])
LINTIAN = os.environ.get("BV_LINTIAN", "lintian")

TARBALL_PLACEHOLDER = "brenvolta-<version>-linux-<arch>.tar.gz"
# A time long past, so that any change to a folder's time shows.
OLD_TIME_NS = 978_307_200 * 10**9


def readme_block(marker: str) -> str:
    """The ```sh block of README.md that holds `marker`."""
    text = (SOURCE / "README.md").read_text()
    blocks = re.findall(r"^```sh\n(.*?)^```$", text, re.M | re.S)
    found = [b for b in blocks if marker in b]
    assert len(found) == 1, f"README.md has {len(found)} sh blocks with {marker!r}"
    return found[0]


def run(args, env, check=True, **kwargs) -> subprocess.CompletedProcess:
    r = subprocess.run(args, env=env, capture_output=True, text=True, **kwargs)
    if check and r.returncode != 0:
        raise AssertionError(f"{args} ended with {r.returncode}:\n{r.stdout}\n{r.stderr}")
    return r


class Home:
    """A user's home folder of its own, with the environment of a session in it
    (no desktop, the XDG folders at their defaults)."""

    def __init__(self, case: unittest.TestCase):
        self._dir = tempfile.TemporaryDirectory(prefix="bv-install-")
        case.addCleanup(self._dir.cleanup)
        self.path = Path(self._dir.name)
        self.prefix = self.path / ".local"
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "DESKTOP_", "GNOME_", "KDE_"))}
        # Desktops offer a handler only when its program is on the PATH.
        self.env.update(HOME=str(self.path), LC_ALL="C.UTF-8",
                        PATH=f"{self.prefix / 'bin'}:{os.environ.get('PATH', '/usr/bin:/bin')}")
        self.env.pop("DESTDIR", None)
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)

    def make_prefix_folders(self) -> dict:
        """~/.local as GLib leaves it (0700 folders), every folder old; returns
        each folder's mode and time."""
        folders = [self.prefix, self.prefix / "share", self.prefix / "bin", self.prefix / "lib",
                   self.prefix / "share" / "applications", self.prefix / "share" / "icons"]
        for f in folders:
            f.mkdir(mode=0o700, exist_ok=True)
            f.chmod(0o700)
        for f in reversed(folders):
            os.utime(f, ns=(OLD_TIME_NS, OLD_TIME_NS))
        return {str(f): (f.stat().st_mode, f.stat().st_mtime_ns) for f in folders}

    def default_handler(self) -> str | None:
        """The desktop's (GIO's) default handler of brenvolta:// links."""
        r = run(["gio", "mime", "x-scheme-handler/brenvolta"], self.env, check=False)
        m = re.search(r"^Default application for .*: (\S+)$", r.stdout, re.M)
        return m.group(1) if m else None

    def mimeapps(self) -> str:
        path = self.path / ".config" / "mimeapps.list"
        return path.read_text() if path.exists() else ""


def simulate_updates(prefix: Path) -> None:
    """What updates leave in an installation: a newer version made current
    beside the first, and the staging folder of one cut short."""
    lib = prefix / "lib" / "brenvolta"
    shutil.copytree(lib / "versions" / VERSION, lib / "versions" / "99.0.0", symlinks=True)
    (lib / "current").unlink()
    (lib / "current").symlink_to("versions/99.0.0")
    (lib / ".brenvolta-update-4242").mkdir()
    (lib / ".brenvolta-update-4242" / "part").write_bytes(b"x")


def leftovers(prefix: Path) -> list[str]:
    """Whatever of the program is still under the prefix: paths that name it,
    links that lead nowhere, and a desktop cache that still lists it."""
    found = []
    for folder, dirs, files in os.walk(prefix):
        for name in dirs + files:
            path = Path(folder) / name
            if "brenvolta" in name:
                found.append(str(path))
            elif path.is_symlink() and not path.exists():
                found.append(f"{path} (dangling link)")
            elif name == "mimeinfo.cache" and "brenvolta" in path.read_text():
                found.append(f"{path} still lists the program")
    return found


class RegisteredAndRemoved:
    """Checks shared by both roads into ~/.local."""

    def assert_registered(self, home: Home) -> None:
        self.assertEqual(home.default_handler(), "brenvolta.desktop")
        cache = home.prefix / "share" / "applications" / "mimeinfo.cache"
        self.assertIn("x-scheme-handler/brenvolta=brenvolta.desktop;", cache.read_text())

    def assert_readme_removes_everything(self, home: Home) -> None:
        simulate_updates(home.prefix)
        run(["sh", "-e", "-c", readme_block("rm -rf ~/.local/lib/brenvolta")], home.env)
        self.assertEqual(leftovers(home.prefix), [])
        self.assertNotIn("brenvolta", home.mimeapps())
        self.assertIsNone(home.default_handler())
        # The user's own folders stay.
        for folder in ("bin", "lib", "share/applications"):
            self.assertTrue((home.prefix / folder).is_dir(), folder)


class ReleaseTarball(unittest.TestCase, RegisteredAndRemoved):
    def test_members_are_files_and_links_only(self):
        with tarfile.open(TARBALL, "r:gz") as t:
            members = {m.name: m for m in t.getmembers()}
        folders = [n for n, m in members.items() if m.isdir()]
        self.assertEqual(folders, [])
        self.assertEqual([n for n in members if n.startswith("./") or n in (".", "")], [])
        tree = f"lib/brenvolta/versions/{VERSION}"
        self.assertTrue(members["bin/brenvolta"].issym())
        self.assertEqual(members["lib/brenvolta/current"].linkname, f"versions/{VERSION}")
        self.assertTrue(members["lib/brenvolta/installation"].isfile())
        self.assertEqual(members[f"{tree}/bin/brenvolta"].mode & 0o777, 0o755)
        self.assertTrue(members[f"{tree}/lib/brenvolta/web-extensions/libbv-navigation.so"].isfile())
        self.assertTrue(members["share/applications/brenvolta.desktop"].issym())

    def test_unpacking_leaves_the_prefix_folders_alone(self):
        home = Home(self)
        before = home.make_prefix_folders()
        unpack = readme_block(TARBALL_PLACEHOLDER).splitlines()[0].replace(TARBALL_PLACEHOLDER, str(TARBALL))
        run(["sh", "-e", "-c", unpack], home.env)
        for folder, (mode, mtime) in before.items():
            self.assertEqual(oct(Path(folder).stat().st_mode), oct(mode), folder)
        # Folders that get no new entry of their own keep their time too.
        for folder in (home.prefix, home.prefix / "share"):
            self.assertEqual(folder.stat().st_mtime_ns, before[str(folder)][1], folder)
        r = run([str(home.prefix / "bin" / "brenvolta"), "--version"], home.env)
        self.assertEqual(r.stdout.strip(), f"brenvolta {VERSION}")

    def test_readme_steps_register_the_scheme_and_remove_everything(self):
        home = Home(self)
        home.make_prefix_folders()
        steps = readme_block(TARBALL_PLACEHOLDER).replace(TARBALL_PLACEHOLDER, str(TARBALL))
        # Unpacked alone, the desktop does not know the handler yet.
        run(["sh", "-e", "-c", steps.splitlines()[0]], home.env)
        self.assertIsNone(home.default_handler())
        run(["sh", "-e", "-c", steps], home.env)
        self.assert_registered(home)
        self.assert_readme_removes_everything(home)


class CmakeInstall(unittest.TestCase, RegisteredAndRemoved):
    def install(self, home: Home, prefix: Path, path: str | None = None) -> subprocess.CompletedProcess:
        env = dict(home.env)
        if path is not None:
            env["PATH"] = path
        return run([CMAKE, "--install", str(BUILD), "--prefix", str(prefix)], env)

    def test_install_registers_the_scheme_and_readme_steps_remove_everything(self):
        home = Home(self)
        home.make_prefix_folders()
        r = self.install(home, home.prefix)
        self.assertNotIn("CMake Warning", r.stdout + r.stderr)
        self.assert_registered(home)
        self.assertTrue((home.prefix / "lib" / "brenvolta" / "installation").is_file())
        # The manifest names everything the install wrote, the links included.
        listed = set((BUILD / "install_manifest.txt").read_text().split("\n")) - {""}
        for rel in ("bin/brenvolta", "share/applications/brenvolta.desktop", "lib/brenvolta/current",
                    "lib/brenvolta/installation", "share/icons/hicolor/32x32/apps/brenvolta.png",
                    f"lib/brenvolta/versions/{VERSION}/bin/brenvolta"):
            self.assertIn(str(home.prefix / rel), listed)
        self.assertEqual([p for p in listed if not os.path.lexists(p)], [])
        self.assertEqual([p for p in listed if "/share/doc/" in p or "/lintian/" in p], [])
        self.assert_readme_removes_everything(home)

    def test_install_warns_when_it_cannot_register(self):
        empty_path = tempfile.mkdtemp(prefix="bv-no-tools-")
        self.addCleanup(shutil.rmtree, empty_path)
        cases = [
            # name, prefix below home, PATH, texts the warning must hold
            ("tools missing", ".local", empty_path,
             ["update-desktop-database is missing", "xdg-mime is missing"]),
            ("prefix outside the data folders", "opt", None,
             ["is none of the XDG data folders"]),
        ]
        for name, prefix_name, path, texts in cases:
            with self.subTest(name):
                home = Home(self)
                prefix = home.path / prefix_name
                r = self.install(home, prefix, path)
                out = r.stdout + r.stderr
                self.assertIn("brenvolta:// links cannot be registered", out)
                for text in texts:
                    self.assertIn(text, out)
                self.assertIn(f"update-desktop-database {prefix}/share/applications", out)
                self.assertIn("xdg-mime default brenvolta.desktop x-scheme-handler/brenvolta", out)
                # The installation itself is complete.
                r = run([str(prefix / "bin" / "brenvolta"), "--version"], home.env)
                self.assertEqual(r.stdout.strip(), f"brenvolta {VERSION}")


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        found = sorted(PACKAGE_DIR.glob(f"brenvolta-desktop_{VERSION}_*.deb"))
        assert len(found) == 1, f"expected one package in {PACKAGE_DIR}, found {found}"
        cls.deb = found[0]

    def field(self, name: str) -> str:
        return run(["dpkg-deb", "-f", str(self.deb), name], os.environ).stdout.strip()

    def test_lintian_reports_no_error(self):
        r = run([LINTIAN, "--no-tag-display-limit", str(self.deb)], os.environ, check=False)
        errors = [line for line in r.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], r.stdout + r.stderr)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_control_fields(self):
        self.assertRegex(self.field("Maintainer"), r"^\w[^<]* <[^@>\s]+@[^>\s]+>$")
        depends = self.field("Depends")
        for package in ("libc6", "libstdc++6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libsoup-3.0-0", "libsodium23",
                        "libarchive13", "libbrotli1", "libpng16-16"):
            self.assertRegex(depends, rf"(^|, ){re.escape(package)} \(>= [^)]+\)", package)
        self.assertRegex(depends, r"(^|, )glib-networking(,|$)")
        self.assertNotIn("curl", depends)
        description = self.field("Description").splitlines()
        self.assertGreater(len(description), 2)

    def test_program_has_no_updater_and_is_stripped(self):
        root = Path(tempfile.mkdtemp(prefix="bv-deb-"))
        self.addCleanup(shutil.rmtree, root)
        run(["dpkg-deb", "-x", str(self.deb), str(root)], os.environ)
        usr = root / "usr"
        tree = usr / "lib" / "brenvolta" / "versions" / VERSION
        program = tree / "bin" / "brenvolta"
        self.assertEqual((usr / "bin" / "brenvolta").resolve(), program.resolve())
        self.assertFalse((usr / "lib" / "brenvolta" / "installation").exists())
        # No address of the release host is in the program, while the
        # self-updating program of the same build has it.
        self.assertIn(ENDPOINT.encode(), PROGRAM.read_bytes())
        self.assertNotIn(ENDPOINT.encode(), program.read_bytes())
        r = run([str(usr / "bin" / "brenvolta"), "--version"], os.environ)
        self.assertEqual(r.stdout.strip(), f"brenvolta {VERSION}")
        for binary in (program, tree / "lib" / "brenvolta" / "web-extensions" / "libbv-navigation.so"):
            sections = run(["readelf", "-S", "-W", str(binary)], os.environ).stdout
            self.assertNotIn(".symtab", sections, binary)
            self.assertNotIn(".debug_info", sections, binary)
        docs = usr / "share" / "doc" / "brenvolta-desktop"
        copyright_text = (docs / "copyright").read_text()
        for text in ("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
                     "License: Unicode-3.0", "UNICODE LICENSE V3", "License: Expat"):
            self.assertIn(text, copyright_text)
        changelog = run(["zcat", str(docs / "changelog.gz")], os.environ).stdout
        self.assertTrue(changelog.startswith(f"brenvolta-desktop ({VERSION}) "), changelog)
        self.assertTrue((usr / "share" / "man" / "man1" / "brenvolta.1.gz").is_file())


if __name__ == "__main__":
    unittest.main()
