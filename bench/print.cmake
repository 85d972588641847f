# print_bench: 1 MB of echo bytes printed into the screen model with the renderer on a pty.
add_executable(print_bench ${CMAKE_CURRENT_LIST_DIR}/print_bench.cpp)
target_link_libraries(print_bench PRIVATE sorvel_screen)
find_package(Threads REQUIRED)
target_link_libraries(print_bench PRIVATE Threads::Threads)
add_dependencies(benchmarks print_bench)
