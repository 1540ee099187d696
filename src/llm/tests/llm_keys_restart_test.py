#!/usr/bin/python3
"""The shipped `murmex` on a private session bus with no Secret Service: a language-model
key the user saves through the main window's page is in settings.json (private to the
user), the answer and the start-up entry say so, and the next run has it.

Usage: llm_keys_restart_test.py MURMEX_BINARY
"""
import json
import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import desktop_session_test as desktop  # noqa: E402

import dbus.mainloop.glib  # noqa: E402


class KeyWithoutSecretServiceTest(desktop.DesktopCase):
    def settings(self):
        with open(os.path.join(self.home, ".config/com.murmex.app/settings.json")) as f:
            return f.read()

    def test_a_saved_key_is_there_after_a_restart(self):
        first = self.started()
        page = self.page()
        saved = page.call(1, "set_llm_config", {"config": {"activeProviderId": "deepseek", "providers": [
            {"id": "deepseek", "apiKey": "sk-typed-by-the-user", "enabled": True}]}})
        self.assertIsNotNone(saved, page.messages)
        self.assertNotIn("error", saved)
        self.assertEqual(saved["ok"]["apiKeysStoredIn"], "settings.json")
        self.assertNotIn("sk-typed-by-the-user", json.dumps(saved))
        self.assertIn("sk-typed-by-the-user", self.settings())
        path = os.path.join(self.home, ".config/com.murmex.app/settings.json")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        services = page.call(2, "get_startup_services", {})
        entry = [s for s in services["ok"] if s["id"] == "llm_api_keys"]
        self.assertEqual(len(entry), 1, services)
        self.assertEqual(entry[0]["status"], "deferred")
        self.assertIn("stay in settings.json", entry[0]["message"])
        page.close()
        first.stop()
        self.assertEqual(first.proc.returncode, 0, first.stderr())
        self.assertIn("sk-typed-by-the-user", self.settings())
        self.assertNotIn("sk-typed-by-the-user", first.stderr())

        second = self.started()
        page = self.page()
        shown = page.call(3, "get_llm_config", {})
        deepseek = [p for p in shown["ok"]["providers"] if p["id"] == "deepseek"][0]
        self.assertTrue(deepseek["apiKeySet"], shown)
        self.assertEqual(shown["ok"]["activeProviderId"], "deepseek")
        self.assertIn("1 API key(s) stay in settings.json", second.stderr())


if __name__ == "__main__":
    desktop.MURMEX = os.path.abspath(sys.argv.pop(1))
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    unittest.main()
