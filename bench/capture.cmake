# The capture benchmark's helpers: a pty line simulator that plays the far end
# of the serial line, and the one-byte write(2) loop that is the throughput
# floor.  bench/run_capture_bench.py drives them; nothing here runs in ctest.
add_executable(line_sim ${CMAKE_CURRENT_LIST_DIR}/line_sim.cpp)
target_link_libraries(line_sim PRIVATE sorvel_bench_support sorvel_platform)

add_executable(one_byte_write ${CMAKE_CURRENT_LIST_DIR}/one_byte_write.cpp)
target_link_libraries(one_byte_write PRIVATE sorvel_bench_support sorvel_platform)

add_dependencies(benchmarks line_sim one_byte_write)
