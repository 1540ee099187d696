# Files that compile on their own in the unity builds of the test executables and the
# libraries: each defines helpers under the same names as another file of its target, or
# (the keyboard's audio stream) meets g++ 12's false "may be used uninitialized" on a
# moved std::expected once inlined into a larger unit (paths from the top of the tree).
set(MURMEX_UNITY_ALONE
  agents/agent-codex/tests/app_server_client_test.cpp
  agents/agent-codex/tests/session_reader_test.cpp
  libs/murmex-keyboard/src/qv71640/audio/stream.cpp
)
