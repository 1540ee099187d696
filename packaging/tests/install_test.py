#!/usr/bin/python3
"""Installing Murmex from the build tree.

install_test.py BUILD_DIR prefix   cmake --install into a temporary prefix: the files, the
                                   desktop entry (desktop-file-validate) and the user unit
                                   (systemd-analyze verify, where systemd is present).
install_test.py BUILD_DIR package  cpack -G DEB, then apt install, `murmex --version` from
                                   /usr/bin, apt purge and no file of the package left.
                                   Needs root and changes this machine's packages.
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = None
EXPECTED = [
    "bin/murmex",
    "bin/kivo-hook-bridge",
    "share/applications/murmex.desktop",
    "share/icons/hicolor/scalable/apps/murmex.svg",
    "lib/systemd/user/murmex.service",
]


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=600, **kwargs)


class PrefixInstallTest(unittest.TestCase):
    def test_installs_entry_icon_unit_and_both_programs(self):
        prefix = tempfile.mkdtemp(prefix="murmex-install-")
        self.addCleanup(shutil.rmtree, prefix, True)
        done = run("cmake", "--install", BUILD, "--prefix", prefix)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        for path in EXPECTED:
            self.assertTrue(os.path.isfile(os.path.join(prefix, path)), path)
        self.assertTrue(os.access(os.path.join(prefix, "bin/murmex"), os.X_OK))

        entry = os.path.join(prefix, "share/applications/murmex.desktop")
        valid = run("desktop-file-validate", entry)
        self.assertEqual(valid.returncode, 0, valid.stdout + valid.stderr)
        self.assertEqual(valid.stdout.strip(), "")
        text = open(entry).read()
        # The entry starts the installed program, wherever the prefix put it.
        self.assertIn(f"Exec={prefix}/bin/murmex\n", text)
        self.assertIn("Icon=murmex\n", text)
        self.assertIn("StartupNotify=false\n", text)

        unit = os.path.join(prefix, "lib/systemd/user/murmex.service")
        unit_text = open(unit).read()
        self.assertIn(f"ExecStart={prefix}/bin/murmex\n", unit_text)
        self.assertIn("PartOf=graphical-session.target\n", unit_text)
        self.assertIn("Restart=on-failure\n", unit_text)
        with self.subTest("systemd-analyze verify"):
            if not shutil.which("systemd-analyze"):
                self.skipTest("systemd is not installed: the unit is not verified")
            # Checked as a unit file (the system manager's rules; no user manager is needed).
            verified = run("systemd-analyze", "verify", unit)
            self.assertEqual(verified.returncode, 0, verified.stderr)

        version = run(os.path.join(prefix, "bin/murmex"), "--version")
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertTrue(version.stdout.startswith("murmex "), version.stdout)


class PackageTest(unittest.TestCase):
    def test_apt_installs_runs_and_removes_without_a_trace(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: installs and removes a package with apt")
        out = tempfile.mkdtemp(prefix="murmex-deb-")
        self.addCleanup(shutil.rmtree, out, True)
        built = run("cpack", "-G", "DEB", "-B", out, "--config", os.path.join(BUILD, "CPackConfig.cmake"))
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        debs = glob.glob(os.path.join(out, "murmex_*_amd64.deb"))
        self.assertEqual(len(debs), 1, os.listdir(out))
        fields = run("dpkg-deb", "-f", debs[0], "Depends", "Recommends").stdout
        self.assertIn("libc6", fields)
        self.assertIn("Recommends: tmux", fields)

        install = run("apt-get", "-o", "DPkg::Lock::Timeout=600", "install", "-y", "-qq", "--no-install-recommends",
                      debs[0])
        self.assertEqual(install.returncode, 0, install.stdout + install.stderr)
        try:
            listed = run("dpkg", "-L", "murmex").stdout.split("\n")
            files = [p for p in listed if p and os.path.isfile(p)]
            for path in EXPECTED:
                self.assertIn("/usr/" + path, files)
            version = run("/usr/bin/murmex", "--version")
            self.assertEqual(version.returncode, 0, version.stderr)
            self.assertTrue(version.stdout.startswith("murmex "), version.stdout)
            valid = run("desktop-file-validate", "/usr/share/applications/murmex.desktop")
            self.assertEqual(valid.returncode, 0, valid.stdout + valid.stderr)
        finally:
            removed = run("apt-get", "-o", "DPkg::Lock::Timeout=600", "purge", "-y", "-qq", "murmex")
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        self.assertEqual([p for p in files if os.path.lexists(p)], [])


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    mode = sys.argv.pop(1)
    suite = {"prefix": PrefixInstallTest, "package": PackageTest}[mode]
    sys.argv[1:] = []
    unittest.main(defaultTest=None, argv=[sys.argv[0], suite.__name__])
