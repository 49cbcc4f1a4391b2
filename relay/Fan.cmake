# The fan-out's pure parts (queues, feed state, quality, listener messages): no Asio, so
# they are unit-tested, sanitized and fuzzable on their own.
add_library(rv_relay_fan STATIC FanOut.cpp FanFeed.cpp FanQuality.cpp RelayListenerMessage.cpp)
target_include_directories(rv_relay_fan PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(rv_relay_fan PUBLIC rv_relay_text nlohmann_json::nlohmann_json Threads::Threads)
rv_ubsan(rv_relay_fan)
