# Keys: the terminal's bytes decoded into keys, the prompted line input, and
# the owner of the terminal's settings.
add_library(sorvel_keys STATIC
  ${CMAKE_CURRENT_LIST_DIR}/key_decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/line_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/terminal.cpp)
target_link_libraries(sorvel_keys PUBLIC sorvel_screen sorvel_loop sorvel_platform)

sorvel_add_tests(keys_tests LINK sorvel_keys SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/key_decoder_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/line_input_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/terminal_test.cpp)
