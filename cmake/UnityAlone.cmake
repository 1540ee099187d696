# Files that compile on their own in the unity builds of the test executables and the
# libraries (paths from the top of the tree). A file that defines helpers under the same
# names as another file of its target belongs here unless they move into a namespace of
# the file's own. Today: the keyboard's audio stream, which meets g++ 12's false "may be
# used uninitialized" on a moved std::expected once inlined into a larger unit.
set(MURMEX_UNITY_ALONE
  libs/murmex-keyboard/src/qv71640/audio/stream.cpp
)
