# The ingest protocol's pure reader and writer: shared by the server, the ingest
# client and the test equipment. Included from app/server (or, until that folder has
# its own CMakeLists, by whoever needs the library first).
if(NOT TARGET rv_ingest)
  add_library(rv_ingest STATIC
    ${CMAKE_SOURCE_DIR}/app/server/IngestReader.cpp
    ${CMAKE_SOURCE_DIR}/app/server/IngestWriter.cpp
    ${CMAKE_SOURCE_DIR}/app/server/IngestPeer.cpp)
  target_include_directories(rv_ingest PUBLIC ${CMAKE_SOURCE_DIR}/app/server)
  rv_ubsan(rv_ingest)
endif()
