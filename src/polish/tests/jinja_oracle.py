# Renders template cases with python3-jinja2 (default environment) for the engine's
# differential tests. stdin: JSON list of {"template", "context"}; stdout: JSON list of
# {"ok": true, "out": text} or {"ok": false, "error": text}.
import json
import sys

import jinja2

env = jinja2.Environment()
results = []
for case in json.loads(sys.stdin.read()):
    try:
        out = env.from_string(case["template"]).render(case["context"])
        results.append({"ok": True, "out": out})
    except Exception as exc:  # any template or render failure counts as failure
        results.append({"ok": False, "error": f"{type(exc).__name__}: {exc}"})
sys.stdout.write(json.dumps(results))
