# The listener side's pure pieces: sound block packing, listener message helpers, file
# exchange helpers and picture pacing. No I/O, buildable by clang for the fuzz targets.
add_library(rv_listener_parse STATIC
  ${CMAKE_CURRENT_LIST_DIR}/PicturePacer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SoundBlock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ListenerMessages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FileRules.cpp)
target_include_directories(rv_listener_parse PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(rv_listener_parse PUBLIC rv_server_parse)
rv_ubsan(rv_listener_parse)
target_link_libraries(rv_server PUBLIC rv_listener_parse)
