# writeString of one byte to an Append file against a bare one-byte write(2).
add_executable(write_bench ${CMAKE_CURRENT_LIST_DIR}/write_bench.cpp)
target_link_libraries(write_bench PRIVATE sorvel_channels)
add_dependencies(benchmarks write_bench)
