# The receive path of a serial port on a pty, against a plain read() loop.
find_package(Threads REQUIRED)
add_executable(serial_receive_bench ${CMAKE_CURRENT_LIST_DIR}/serial_receive_bench.cpp)
target_link_libraries(serial_receive_bench PRIVATE sorvel_serial Threads::Threads)
add_dependencies(benchmarks serial_receive_bench)
