# Files that compile on their own in the unity builds of the test executables and the
# libraries (paths from the top of the tree). A file that defines helpers under the same
# names as another file of its target belongs here unless they move into a namespace of
# the file's own. Today:
# - base_core's hashes, the one file of the hook bridge's libraries that needs libcrypto:
#   the statically linked bridge takes whole objects from an archive and must not take
#   the hashes' libcrypto with them;
# - the keyboard's audio stream, which meets g++ 12's false "may be used uninitialized"
#   on a moved std::expected once inlined into a larger unit;
# - the keyboard emulators' pseudo-terminal settings, which need the kernel's own termios
#   structures, declared again by the C library's <termios.h> that another emulator uses;
# - where benchmark figures are taken (MURMEX_BENCH_FIGURES), the prompt template engine,
#   whose render of a compiled template ran 25 to 60 % slower inside one unit with the
#   other polish files (the polish render benchmark), and the language-model client's
#   stream reader and chunk scan, whose stream parse took 2.8 % more instructions inside
#   one unit with the client's other files (the stream benchmark, counted by callgrind).
#   A tree that takes no figure (CI's) compiles them in the units.
set(MURMEX_UNITY_ALONE
  base/core/src/hash.cpp
  libs/murmex-keyboard/src/qv71640/audio/stream.cpp
  libs/murmex-keyboard/testing/src/pty_settings.cpp
)
if(MURMEX_BENCH_FIGURES)
  list(APPEND MURMEX_UNITY_ALONE
    src/polish/prompt_templates/engine.cpp
    voice/kivo_llm/src/chunk_scan.cpp
    voice/kivo_llm/src/stream.cpp)
endif()
