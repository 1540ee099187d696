# The linear stage of the echo canceller: transforms, adaptive filters and their gains,
# the subtractor, the filter analyzer, ERL and ERLE estimation, the reverb model and
# the echo path state.
target_sources(tambrel_aec3 PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/aec3_fft.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/adaptive_fir_filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/filter_update_gain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/subtractor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/filter_analyzer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/erle_estimator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/erl_estimator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/reverb_model_estimator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/aec_state.cpp
)

murmex_test(tambrel_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/adaptive_filter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/subtractor_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/erle_estimator_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/reverb_model_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/aec_state_test.cpp
  LIBS tambrel_aec3 base_allocation_counter
)
