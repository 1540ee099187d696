# Stop and cancel of shortcut actions and the hand-over of the voice-process decisions to
# the action flows (part of the shortcut app_lib module).
target_sources(${app_layer} PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/stop_cancel.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/action_flows.cpp
)
foreach(test stop_cancel_test action_flows_test)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${test}.cpp)
    murmex_app_test(shortcut SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/${test}.cpp)
  endif()
endforeach()
