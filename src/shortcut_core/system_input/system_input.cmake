# Posting of synthetic hotkeys, key events and mouse events (part of the shortcut core).
target_sources(${app_layer} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/posting.cpp)
murmex_app_test(shortcut_core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/posting_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/desktop_wiring_test.cpp
)
