# The screen model, its renderer, the CP437 glyph table, the bell and the strings.
add_library(sorvel_screen STATIC
  ${CMAKE_CURRENT_LIST_DIR}/screen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cp437.cpp
  ${CMAKE_CURRENT_LIST_DIR}/renderer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bell.cpp)
target_link_libraries(sorvel_screen PUBLIC sorvel_loop sorvel_platform)

sorvel_add_tests(screen_tests LINK sorvel_screen SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/screen_model_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/strings_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/cp437_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/renderer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/bell_test.cpp)
