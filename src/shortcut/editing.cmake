# Ready-result editing of shortcut actions (part of app_lib).
target_sources(app_lib PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/result_editing.cpp
)
if(TARGET app_lib_test)
  target_sources(app_lib_test PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/result_editing_test.cpp
  )
endif()
