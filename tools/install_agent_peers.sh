#!/usr/bin/env bash
# Installs the pinned agent command-line tools (Claude Code, Codex) that the peer tests
# run, into a cache directory outside the checkout, and prints that directory. An
# install already present at the pinned versions is reused without touching npm.
#
#   MURMEX_PEER_CACHE  the cache directory (default $HOME/.cache/murmex-agent-peers)
#
# Exit status: 0 installed or reused; 3 npm is not available; anything else a failed
# install (its output on stderr).
set -euo pipefail

claude_version=2.1.347
codex_version=0.177.3

cache="${MURMEX_PEER_CACHE:-${HOME:-/root}/.cache/murmex-agent-peers}"
stamp="$cache/installed-claude-${claude_version}-codex-${codex_version}"
claude_bin="$cache/node_modules/@anthropic-ai/claude-code-linux-x64/claude"
codex_bin="$cache/node_modules/.bin/codex"

if [[ -f "$stamp" && -x "$claude_bin" && -e "$codex_bin" ]]; then
  echo "$cache"
  exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
  echo "install_agent_peers: npm is not installed" >&2
  exit 3
fi

mkdir -p "$cache"
# One installer at a time: parallel test cases may all ask for the peers at once.
exec 9>"$cache/.install.lock"
flock 9
if [[ -f "$stamp" && -x "$claude_bin" && -e "$codex_bin" ]]; then
  echo "$cache"
  exit 0
fi

rm -f "$cache"/installed-*
[[ -f "$cache/package.json" ]] || echo '{"name":"murmex-agent-peers","private":true}' >"$cache/package.json"
echo "install_agent_peers: installing @anthropic-ai/claude-code@${claude_version} @openai/codex@${codex_version} into $cache" >&2
npm install --prefix "$cache" --no-audit --no-fund --save-exact --loglevel=error \
  "@anthropic-ai/claude-code@${claude_version}" "@openai/codex@${codex_version}" >&2

if [[ ! -x "$claude_bin" ]]; then
  echo "install_agent_peers: $claude_bin is missing after the install" >&2
  exit 1
fi
if [[ ! -e "$codex_bin" ]]; then
  echo "install_agent_peers: $codex_bin is missing after the install" >&2
  exit 1
fi
touch "$stamp"
echo "$cache"
