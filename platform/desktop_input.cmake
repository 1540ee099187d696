# Desktop input families: focus and accessibility snapshots, the clipboard, key event
# posting and the URL opener (Linux backends and the recording fakes).
target_sources(platform PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/desktop_input.cpp)
target_sources(platform_fake PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/fake/desktop_input.cpp)
if(TARGET platform_test)
  target_sources(platform_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/desktop_input_test.cpp)
endif()
# Keyboard input sources (no Linux service here) and their fake.
target_sources(platform PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/input_sources.cpp)
target_sources(platform_fake PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/fake/input_sources.cpp)
# The keyboard event tap (none on Linux) and its scriptable fake.
target_sources(platform PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/keyboard_event_tap.cpp)
target_sources(platform_fake PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/fake/keyboard_event_tap.cpp)
if(TARGET platform_test)
  target_sources(platform_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/keyboard_event_tap_test.cpp)
endif()
