# Event traps, error trapping, the keyboard hook, the pause's ticks and signals.
add_library(sorvel_events STATIC
  ${CMAKE_CURRENT_LIST_DIR}/traps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/error_trap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keyboard_hook.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ticks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signals.cpp)
target_link_libraries(sorvel_events PUBLIC sorvel_loop sorvel_platform)

sorvel_add_tests(events_tests LINK sorvel_events SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/event_loop_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/traps_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/error_trap_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/keyboard_hook_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/ticks_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/signals_test.cpp)
