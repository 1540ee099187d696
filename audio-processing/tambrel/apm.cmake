# The processing module (tambrel_audio_processing): the configured stages run frame by
# frame, the echo canceller among them. It lives beside `tambrel` because the echo
# canceller links `tambrel` itself.
murmex_library(tambrel_audio_processing
  SOURCES
    src/audio_processing.cpp
    src/audio_processing_impl.cpp
  PUBLIC_LIBS tambrel tambrel_ns tambrel_echo_canceller3 base_core
)

# Echo fixtures (far-end and near-end talkers by espeak-ng, two generated room
# responses, the far end played through each by sox), made at build time.
set(TAMBREL_ECHO_FIXTURES ${CMAKE_BINARY_DIR}/echo-fixtures)
if(TAMBREL_ESPEAK_NG AND TAMBREL_SOX AND NOT TARGET tambrel_echo_fixtures)
  set(_echo_fixtures ${TAMBREL_ECHO_FIXTURES}/far.raw ${TAMBREL_ECHO_FIXTURES}/near.raw
                     ${TAMBREL_ECHO_FIXTURES}/echo_a.raw ${TAMBREL_ECHO_FIXTURES}/echo_b.raw
                     ${TAMBREL_ECHO_FIXTURES}/rooms.txt)
  add_custom_command(OUTPUT ${_echo_fixtures}
    COMMAND sh ${PROJECT_SOURCE_DIR}/tools/make_echo_fixtures.sh ${TAMBREL_ECHO_FIXTURES}
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/make_echo_fixtures.sh
    COMMENT "Making the echo fixtures")
  add_custom_target(tambrel_echo_fixtures ALL DEPENDS ${_echo_fixtures})
  if(MURMEX_BUILD_TESTS)
    # The fixtures are the same samples at every run, so an output hash taken on one
    # machine holds on another (no dither at the conversions).
    add_test(NAME tambrel_echo_fixtures_repeatable
             COMMAND sh -c "t=$(mktemp -d) && trap 'rm -rf \"$t\"' EXIT && sh \"$0\" \"$t/a\" && sh \"$0\" \"$t/b\" && for f in far near echo_a echo_b; do cmp \"$t/a/$f.raw\" \"$t/b/$f.raw\" || exit 1; done"
                     ${PROJECT_SOURCE_DIR}/tools/make_echo_fixtures.sh)
  endif()
endif()

murmex_test(tambrel_test
  SOURCES
    tests/audio_processing_test.cpp
    tests/audio_processing_echo_test.cpp
  LIBS tambrel_audio_processing tambrel_testing base_allocation_counter base_test_fixtures
)
if(TARGET tambrel_test)
  target_compile_definitions(tambrel_test PRIVATE
    TAMBREL_ECHO_FIXTURES="${TAMBREL_ECHO_FIXTURES}")
  if(TARGET tambrel_echo_fixtures)
    add_dependencies(tambrel_test tambrel_echo_fixtures)
  endif()
endif()
