# The console as the program uses it: item printing with the break test, the
# key wait, and the terminal's bytes turned into keys on the event loop.
add_library(sorvel_console STATIC
  ${CMAKE_CURRENT_LIST_DIR}/console.cpp
  ${CMAKE_CURRENT_LIST_DIR}/terminal_input.cpp)
target_link_libraries(sorvel_console PUBLIC sorvel_screen sorvel_keys sorvel_loop sorvel_platform)

sorvel_add_tests(console_tests LINK sorvel_console SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/console_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/terminal_input_test.cpp)
